// The "qsvdec_" family: decoders over the Media SDK that hand NV12 pictures in system memory to
// the pipeline. Each element owns at most two sessions (QuickSyncVideoDecoderImpl): the one in
// use and one that an accept-caps query opened and set_format can adopt.

#include "Server/Transcoding/Plugins/QuickSync/QuickSyncVideoDecoder.h"

#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/QuickSync/MediaSdk.h"
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncCommon.h"
#include "Server/Transcoding/Plugins/QuickSync/SysMemFrameAllocator.h"

#include <gst/codecparsers/gstvc1parser.h>
#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

// The GStreamer logging macros read GST_CAT_DEFAULT where they are used, so the messages below go
// to the category that this call returns.
#define GST_CAT_DEFAULT (Ombrik::Talveen::Transcoding::QuickSync::decoder_debug_category())

namespace QS = Ombrik::Talveen::Transcoding::QuickSync;

namespace {

// What the history keeps at most for a recovery: entries and bytes.
const unsigned kHistoryMaxEntries = 999;
// 100 * 1024 * 1024 bytes, that is 100 MiB of encoded input.
const gsize kHistoryMaxBytes = 104857600;
// With the default pause of 0.2 s after each of the first four failures, a device that stays lost
// holds up the caller for at least 0.8 s before recovery gives up.
const int kRecoveryAttempts = 5;
// A decode call that neither consumes nor outputs is repeated at most this often in a row.
const unsigned kMaxIdleRounds = 10000;

// Microseconds, as g_usleep takes them. It is not const because the setter at the end of the file
// changes it, and then for every element in the process.
gulong recoveryDelay = 200000;

// Writes little-endian bytes whatever the host's own order is: 0xC5000000 enters the bitstream as
// 00 00 00 C5.
void append_le32(QS::Bitstream& bitstream, guint32 value)
{
    guint8 bytes[4];
    GST_WRITE_UINT32_LE(bytes, value);
    bitstream.append(bytes, 4);
}

} // namespace

struct QuickSyncVideoDecoderImpl;

// The GObject instance. GObject allocates it by size and runs no C++ constructor, so the sessions
// are raw pointers that the init function clears and quick_sync_video_decoder_destroy_sessions
// deletes.
struct QuickSyncVideoDecoder
{
    // Has to stay the first member, because GObject casts between the instance and its parent by
    // address.
    GstVideoDecoder parent;
    // The session of the last accept-caps query that needed a new one. It may be a failed one,
    // which still answers a repeated query for the same caps. The pointer changes only under the
    // object lock.
    QuickSyncVideoDecoderImpl* probe_impl;
    // The session that frames are decoded with. It can be null before the first caps and after
    // stop, and it can be present but not open.
    QuickSyncVideoDecoderImpl* impl;
    // The sink pad's query function before this element replaced it; queries other than
    // accept-caps still go there.
    GstPadQueryFunction parent_sink_query;
};

struct QuickSyncVideoDecoderClass
{
    GstVideoDecoderClass parent_class;
    // The codec table row of this element type. The class keeps only the pointer, so the table has
    // to outlive the type.
    const CodecEntry* entry;
};

// One variable serves the classes of the whole family: they all derive directly from
// GstVideoDecoder, so each class_init stores the same parent.
static GstVideoDecoderClass* quick_sync_video_decoder_parent_class = nullptr;

// A plain cast without the usual GObject type check, so the caller must pass an instance of this
// family.
#define QUICK_SYNC_VIDEO_DECODER(obj) (reinterpret_cast<QuickSyncVideoDecoder*>(obj))
#define QUICK_SYNC_VIDEO_DECODER_GET_CLASS(obj) (reinterpret_cast<QuickSyncVideoDecoderClass*>(G_OBJECT_GET_CLASS(obj)))

// One Media SDK decode session with its surfaces and the input kept for a recovery.
struct QuickSyncVideoDecoderImpl
{
    // Opens the session at once. A failure does not throw; it leaves an object whose is_open() is
    // false, and callers have to ask.
    QuickSyncVideoDecoderImpl(QuickSyncVideoDecoder* element, GstCaps* caps);
    ~QuickSyncVideoDecoderImpl();
    QuickSyncVideoDecoderImpl(const QuickSyncVideoDecoderImpl&) = delete;
    QuickSyncVideoDecoderImpl& operator=(const QuickSyncVideoDecoderImpl&) = delete;

    // start() and close() set session to null whenever they leave no usable session, so this one
    // pointer tells whether decoding is possible.
    bool is_open() const { return session != nullptr; }

    GstFlowReturn handle_frame(GstVideoCodecFrame* frame);
    GstFlowReturn decode_loop(bool drain);
    void flush();
    void get_video_alignment(GstVideoAlignment* alignment) const;

    QuickSyncVideoDecoder* element;
    GstCaps* caps;

private:
    const QS::MediaSdk& sdk() const { return QS::mediaSdk(); }
    GstVideoDecoder* decoder() const { return GST_VIDEO_DECODER(element); }
    mfxU32 codec() const { return row->mfx_codec_id; }
    // These profiles carry no start codes, so their sequence header and frames are wrapped in
    // explicit size fields, and handle_frame parses the picture type itself.
    bool vc1_simple_or_main() const
    {
        return codec() == MFX_CODEC_VC1 && video_param.mfx.CodecProfile != MFX_PROFILE_VC1_ADVANCED;
    }
    // Streams for which the first two pictures after a new output state or a flush are decoded but
    // not shown; see frames_to_drop.
    bool drops_after_flush() const
    {
        return codec() == MFX_CODEC_MPEG2 ||
               (codec() == MFX_CODEC_VC1 && video_param.mfx.CodecProfile == MFX_PROFILE_VC1_ADVANCED);
    }

    void start();
    void close();
    void destroy_decoder();
    bool init_video_param();
    bool process_codec_data();
    bool try_reinit();
    GstFlowReturn decode_buffer(GstBuffer* buffer);
    GstFlowReturn push_frame(mfxFrameSurface1* surface, mfxSyncPoint sync);
    GstFlowReturn recover_if_necessary(GstFlowReturn result);
    mfxStatus alloc_surfaces();
    mfxStatus free_surfaces();
    GstVideoCodecFrame* find_frame(const mfxFrameSurface1* surface);
    void set_output_state();
    void trim_history(bool key_frame);
    void clear_history();
    void log_device_lost(mfxStatus status);

    const CodecEntry* row;
    // Input collected for the SDK. What a decode call leaves unconsumed stays here and is
    // continued by the next buffer.
    QS::Bitstream bitstream;
    mfxVideoParam video_param;
    mfxSession session = nullptr;
    // Set once the session is ready for decoder calls, so that destroy_decoder() closes the
    // decoder no more than once.
    bool decode = false;
    std::unique_ptr<QS::SysMemFrameAllocator> allocator;
    QS::SurfacePool pool;
    // Size in bytes of the length field before each NAL unit. It is handed to the codec_data
    // parsers and then to the calls that append access units.
    unsigned nal_length_size = 4;
    // False makes the next picture set the output state again. Recovery leaves it alone, so a lost
    // device alone does not cause new output caps.
    bool output_state_set = false;
    // After a flush the codec data has to precede the next buffer again; decode_buffer() looks at
    // this before it appends input.
    bool codec_data_pending = false;
    // Counts down in push_frame(): while it is above 0, a decoded picture goes to
    // gst_video_decoder_drop_frame instead of downstream.
    unsigned frames_to_drop = 0;
    // Time of the last picture that push_frame() accepted. It survives close() and start(),
    // because a recovery compares the repeated pictures with it.
    GstClockTime last_timestamp = GST_CLOCK_TIME_NONE;
    // Tells recover_if_necessary() that a GST_FLOW_ERROR came from the device and is worth a new
    // session; other errors are passed on.
    bool device_lost = false;
    // True only while the history is being decoded again.
    bool drop_late_frames = false;
    // Owns one reference per buffer, oldest first. Replaying it in this order gives a new session
    // the reference pictures that the lost one had.
    std::deque<GstBuffer*> history;
    // Needed to parse VC-1 simple and main frame headers. A profile of -1 marks a sequence header
    // that could not be parsed and turns that parsing off.
    GstVC1SeqHdr vc1_seq_hdr;
    // Non-null while the HEVC plug-in is loaded in the session, so that close() knows it has to
    // unload it.
    const mfxPluginUID* hevc_plugin = nullptr;
};

// The caps are copied so that later queries and set_format can compare against them. start() comes
// last because it reads the caps and the table row.
QuickSyncVideoDecoderImpl::QuickSyncVideoDecoderImpl(QuickSyncVideoDecoder* owner, GstCaps* sinkCaps)
    : element(owner), caps(gst_caps_copy(sinkCaps)), row(QUICK_SYNC_VIDEO_DECODER_GET_CLASS(owner)->entry)
{
    std::memset(&video_param, 0, sizeof video_param);
    std::memset(&vc1_seq_hdr, 0, sizeof vc1_seq_hdr);
    start();
}

QuickSyncVideoDecoderImpl::~QuickSyncVideoDecoderImpl()
{
    close();
    gst_caps_unref(caps);
    clear_history();
}

void QuickSyncVideoDecoderImpl::log_device_lost(mfxStatus status)
{
    GST_ERROR_OBJECT(element,
                     "QuickSync device lost or failed (%i). If external GPU is active this may be bug in Intel drives.",
                     int(status));
}

// Opens a session in a fixed order: version check, HEVC plug-in, allocator, codec data, decoder.
// It runs from the constructor and again for each recovery attempt, after close(). It returns
// nothing; is_open() gives the outcome.
void QuickSyncVideoDecoderImpl::start()
{
    const bool hw = codec_table_entry_is_hw(row);
    // Version 1.0 is the least demanding request, so an old runtime still opens and the check
    // below can report its real version.
    mfxVersion requested;
    requested.Major = 1;
    requested.Minor = 0;
    mfxVersion version;
    // Gives the warning below defined numbers to print even when the version query fails.
    std::memset(&version, 0, sizeof version);
    mfxStatus sts = MFX_ERR_NONE;

    if (!init_video_param())
        goto failed;
    // Only table rows marked as hardware insist on a hardware implementation; for the others the
    // SDK may choose a software one.
    sts = sdk().init(hw ? MFX_IMPL_HARDWARE_ANY : MFX_IMPL_AUTO_ANY, &requested, &session);
    if (sts != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Error creating mfxSession: %i", int(sts));
        session = nullptr;
        goto failed;
    }
    // A session whose version is unknown is treated as too old.
    if (sdk().queryVersion(session, &version) != MFX_ERR_NONE || (version.Major == 1 && version.Minor <= 3))
    {
        // Version 1.3 ends here, while 1.4 goes on.
        GST_WARNING_OBJECT(element,
                           "Intel QuickSync is present, but old version (%i.%i). Please update Intel Graphics Drivers.",
                           int(version.Major), int(version.Minor));
        goto failed;
    }
    if (codec() == MFX_CODEC_HEVC)
    {
        // HEVC sets a higher bar than the check above: 1.10 is refused, 1.11 and any 2.x are
        // accepted.
        if (version.Major == 1 && version.Minor < 11)
            goto failed;
        // Static because hevc_plugin keeps pointing to it after this block, until close() unloads
        // the plug-in.
        static const mfxPluginUID hevcDecoder = {
            {0x33, 0xa6, 0x1c, 0x0b, 0x4c, 0x27, 0x45, 0x4c, 0xa8, 0xd8, 0x5d, 0xde, 0x75, 0x7c, 0x6f, 0x8e}};
        sts = sdk().userLoad(session, &hevcDecoder, 0);
        if (sts != MFX_ERR_NONE)
        {
            GST_WARNING_OBJECT(element, "Could not load HEVC plugin: %i", int(sts));
            hevc_plugin = nullptr;
            goto failed;
        }
        hevc_plugin = &hevcDecoder;
    }
    if (!allocator)
        allocator = std::make_unique<QS::SysMemFrameAllocator>();
    sts = allocator->init(nullptr);
    if (sts != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Could not init frame allocator: %i", int(sts));
        goto failed;
    }
    // Has to come before the decoder is initialized, because the decoder reaches the surfaces'
    // memory through these callbacks.
    sts = sdk().setFrameAllocator(session, allocator->sdk());
    if (sts != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Could not set frame allocator: %i", int(sts));
        goto failed;
    }
    // Set before any decoder call, so that a set-up failing halfway is also undone by
    // destroy_decoder().
    decode = true;
    // The codec data has to be in the bitstream first, since try_reinit() reads the stream
    // parameters from there. Caps without codec_data therefore do not give an open session.
    if (process_codec_data())
    {
        codec_data_pending = false;
        if (try_reinit())
            return;
    }

failed:
    // Every failure above ends here, as does a try_reinit() that returned false. Surfaces and
    // allocator may still exist at this point; close() releases them.
    destroy_decoder();
    if (session)
        sdk().close(session);
    session = nullptr;
    hevc_plugin = nullptr;
}

void QuickSyncVideoDecoderImpl::destroy_decoder()
{
    if (decode && session)
        sdk().decodeClose(session);
    decode = false;
}

// Releases things in the reverse order of their use: the decoder before the surfaces it works on,
// the plug-in before its session, and the allocator last, because freeing the surfaces needs it.
// Caps, history and last_timestamp stay, as a recovery continues with them.
void QuickSyncVideoDecoderImpl::close()
{
    destroy_decoder();
    free_surfaces();
    if (hevc_plugin && session)
        sdk().userUnload(session, hevc_plugin);
    hevc_plugin = nullptr;
    if (session)
        sdk().close(session);
    session = nullptr;
    allocator.reset();
}

// Puts the parameters back to what the caps alone tell. try_reinit() calls it again so that
// nothing from an earlier stream header remains when the next one is read.
bool QuickSyncVideoDecoderImpl::init_video_param()
{
    std::memset(&video_param, 0, sizeof video_param);
    pool.request = mfxFrameAllocRequest{};
    video_param.mfx.CodecId = codec();
    video_param.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    if (codec() == MFX_CODEC_VC1)
    {
        // VC-1 needs its profile before the header is read, since it decides how the codec data is
        // wrapped. "WMV3" stands for simple and main alike and is set to main; a missing format is
        // refused.
        const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
        if (g_strcmp0(format, "WMV3") == 0)
            video_param.mfx.CodecProfile = MFX_PROFILE_VC1_MAIN;
        else if (g_strcmp0(format, "WVC1") == 0)
            video_param.mfx.CodecProfile = MFX_PROFILE_VC1_ADVANCED;
        else
        {
            GST_WARNING_OBJECT(element, "Unsupported VC-1 format %s", format ? format : "(null)");
            return false;
        }
    }
    return true;
}

// Appends the stream headers from the caps to the bitstream in the form the SDK reads. It is used
// when a session starts and again for the first buffer after a flush.
bool QuickSyncVideoDecoderImpl::process_codec_data()
{
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const GValue* value = gst_structure_get_value(structure, "codec_data");
    if (!value || !GST_VALUE_HOLDS_BUFFER(value) || !gst_value_get_buffer(value))
    {
        GST_ERROR_OBJECT(element, "Caps does not contain codec_data");
        return false;
    }
    GstMapInfo map;
    if (!gst_buffer_map(gst_value_get_buffer(value), &map, GST_MAP_READ))
        return false;
    bool ok = true;
    if (codec() == MFX_CODEC_AVC)
    {
        ok = QS::process_h264_codec_data(bitstream, map.data, map.size, nal_length_size);
        if (!ok)
            GST_ERROR_OBJECT(element, "Could not parse H.264 codec data");
    }
    else if (codec() == MFX_CODEC_HEVC)
    {
        ok = QS::process_hevc_codec_data(bitstream, map.data, map.size, nal_length_size);
        if (!ok)
            GST_ERROR_OBJECT(element, "Could not parse HEVC codec data");
    }
    else if (vc1_simple_or_main())
    {
        // Width and height stay 0 if the caps lack them.
        gint width = 0, height = 0;
        gst_structure_get_int(structure, "width", &width);
        gst_structure_get_int(structure, "height", &height);
        // The header is wrapped in little-endian words: a fixed word, the size, the codec data
        // itself, height, width and a zero. Height comes before width. With 4 bytes of codec data
        // this makes 24 bytes.
        append_le32(bitstream, 0xC5000000u);
        append_le32(bitstream, guint32(map.size));
        bitstream.append(map.data, map.size);
        std::memset(&vc1_seq_hdr, 0, sizeof vc1_seq_hdr);
        if (gst_vc1_parse_sequence_header(map.data, map.size, &vc1_seq_hdr) != GST_VC1_PARSER_OK)
        {
            GST_WARNING_OBJECT(element, "Failed to parse VC1 main / simple sequence header");
            std::memset(&vc1_seq_hdr, 0, sizeof vc1_seq_hdr);
            // A header the parser rejects does not fail the session: the bytes are already in the
            // bitstream for the SDK, and only the picture type detection in handle_frame() is
            // lost.
            vc1_seq_hdr.profile = GstVC1Profile(-1);
        }
        append_le32(bitstream, guint32(height));
        append_le32(bitstream, guint32(width));
        append_le32(bitstream, 0);
    }
    else
        bitstream.append(map.data, map.size);
    // Reached with a failed parse too, so the mapping is released on every path.
    gst_buffer_unmap(gst_value_get_buffer(value), &map);
    return ok;
}

// Reads the stream header and builds surfaces and decoder from it. The order matters: the header
// gives the parameters, these give the surface request, and the surfaces have to exist before the
// decoder is initialized. A false result makes start() give up the session, while decode_loop()
// tries again with the next buffer.
bool QuickSyncVideoDecoderImpl::try_reinit()
{
    // The error macro needs a variable for its flow result. It is not used, because the callers
    // only learn true or false.
    [[maybe_unused]] GstFlowReturn ignored = GST_FLOW_OK;
    if (!init_video_param())
        return false;
    bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    mfxStatus sts = sdk().decodeHeader(session, &bitstream, &video_param);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
    {
        // With no session in use yet, partial acceleration counts as a missing decoder, so the
        // accept-caps query can answer no and leave the stream to another element. Once a session
        // is in use, slow decoding is preferred to ending the stream.
        if (codec_table_entry_is_hw(row) && !element->impl)
        {
            GST_WARNING_OBJECT(element, "Hardware decoder is present but not available.");
            return false;
        }
        GST_WARNING_OBJECT(element,
                           "Ignoring Partial Acceleration Warning - This is not good, try updating Intel graphics driver");
    }
    else if (sts == MFX_ERR_MORE_DATA)
        return false;
    else if (sts < MFX_ERR_NONE)
    {
        GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("DecodeHeader failed with: %i", int(sts)), (nullptr),
                                ignored);
        return false;
    }
    else if (sts > MFX_ERR_NONE)
        GST_WARNING_OBJECT(element, "DecodeHeader returned warning: %i", int(sts));

    // Fills pool.request with the number and size of surfaces wanted. push_frame() later checks
    // decoded surfaces against the same request.
    sts = sdk().decodeQueryIOSurf(session, &video_param, &pool.request);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        GST_WARNING_OBJECT(element,
                           "Ignoring Partial Acceleration Warning - This is not good, try updating Intel graphics driver");
    else if (sts != MFX_ERR_NONE)
    {
        GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("Error querying IO Surface: %i", int(sts)), (nullptr),
                                ignored);
        return false;
    }
    sts = alloc_surfaces();
    if (sts != MFX_ERR_NONE)
    {
        GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("Error allocate working surfaces: %i", int(sts)),
                                (nullptr), ignored);
        return false;
    }
    sts = sdk().decodeInit(session, &video_param);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        GST_WARNING_OBJECT(element,
                           "Ignoring Partial Acceleration Warning - This is not good, try updating Intel graphics driver");
    else if (sts != MFX_ERR_NONE)
    {
        GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("Error initializing decoder: %i", int(sts)), (nullptr),
                                ignored);
        return false;
    }
    return true;
}

mfxStatus QuickSyncVideoDecoderImpl::alloc_surfaces()
{
    return pool.alloc(allocator.get(), video_param.mfx.FrameInfo);
}

mfxStatus QuickSyncVideoDecoderImpl::free_surfaces()
{
    return pool.free(allocator.get());
}

void QuickSyncVideoDecoderImpl::clear_history()
{
    for (GstBuffer* buffer : history)
        gst_buffer_unref(buffer);
    history.clear();
}

// Drops old input that a recovery no longer needs, by counting from the newest buffer backwards.
// handle_frame() calls it before it adds the new buffer, so that buffer is never the one removed.
void QuickSyncVideoDecoderImpl::trim_history(bool key_frame)
{
    std::size_t keep = 0;
    gsize bytes = 0;
    for (auto it = history.rbegin(); it != history.rend(); ++it)
    {
        ++keep;
        bytes += gst_buffer_get_size(*it);
        if (keep > kHistoryMaxEntries || bytes > kHistoryMaxBytes)
            break;
    }
    // A new key frame also drops what lies before the previous key frame. With K1 d d K2 d d in
    // the history and K3 arriving, since_key becomes 3, so K2 d d stays and K3 is added behind it.
    // One full group remains for pictures that are not output yet.
    if (key_frame)
    {
        std::size_t since_key = 0;
        for (auto it = history.rbegin(); it != history.rend(); ++it)
        {
            ++since_key;
            if (!GST_BUFFER_FLAG_IS_SET(*it, GST_BUFFER_FLAG_DELTA_UNIT))
                break;
        }
        keep = std::min(keep, since_key);
    }
    // Removes from the front only, so the history stays an unbroken run up to the newest buffer.
    while (history.size() > keep)
    {
        gst_buffer_unref(history.front());
        history.pop_front();
    }
}

// Takes over the caller's reference to the frame. It settles timestamps and the key frame flag
// first, because the buffer kept in the history has to carry them for a replay, and then decodes
// with recovery around it.
GstFlowReturn QuickSyncVideoDecoderImpl::handle_frame(GstVideoCodecFrame* frame)
{
    if (!GST_CLOCK_TIME_IS_VALID(frame->pts) && GST_CLOCK_TIME_IS_VALID(frame->dts))
        frame->pts = frame->dts;
    // For VC-1 a valid decode time replaces the presentation time even when there is one, so
    // pictures are matched and ordered by it.
    if (codec() == MFX_CODEC_VC1 && GST_CLOCK_TIME_IS_VALID(frame->dts))
        frame->pts = frame->dts;

    // Flags and timestamps are written below, which needs an unshared buffer. The call may return
    // a copy, so input is read only afterwards.
    frame->input_buffer = gst_buffer_make_writable(frame->input_buffer);
    GstBuffer* input = frame->input_buffer;
    if (vc1_simple_or_main() && int(vc1_seq_hdr.profile) != -1)
    {
        GstMapInfo map;
        if (gst_buffer_map(input, &map, GST_MAP_READ))
        {
            GstVC1FrameHdr header;
            std::memset(&header, 0, sizeof header);
            const bool parsed =
                gst_vc1_parse_frame_header(map.data, map.size, &header, &vc1_seq_hdr, nullptr) == GST_VC1_PARSER_OK;
            gst_buffer_unmap(input, &map);
            if (parsed)
            {
                // The flag from upstream is replaced by the real picture type, since
                // trim_history() relies on it to find key frames. If the header cannot be parsed
                // the flag stays as it came.
                if (header.ptype == GST_VC1_PICTURE_TYPE_I)
                    GST_BUFFER_FLAG_UNSET(input, GST_BUFFER_FLAG_DELTA_UNIT);
                else
                    GST_BUFFER_FLAG_SET(input, GST_BUFFER_FLAG_DELTA_UNIT);
            }
        }
    }
    GST_BUFFER_PTS(input) = frame->pts;
    GST_BUFFER_DTS(input) = frame->dts;

    trim_history(!GST_BUFFER_FLAG_IS_SET(input, GST_BUFFER_FLAG_DELTA_UNIT));
    // This reference keeps input alive after the frame is given back on the next line. Adding it
    // before decoding also means that a replay includes the buffer during which the device was
    // lost.
    history.push_back(gst_buffer_ref(input));
    gst_video_codec_frame_unref(frame);
    return recover_if_necessary(decode_buffer(input));
}

// Appends one buffer to the bitstream in the codec's framing and decodes what that makes possible.
// Recovery calls it for each buffer of the history, so it must not change the history itself.
GstFlowReturn QuickSyncVideoDecoderImpl::decode_buffer(GstBuffer* buffer)
{
    // The SDK passes this time through to the decoded surface, where push_frame() and find_frame()
    // use it to identify the picture.
    bitstream.TimeStamp = QS::to_mfx_time(GST_BUFFER_PTS(buffer));
    bitstream.DecodeTimeStamp = mfxI64(QS::to_mfx_time(GST_BUFFER_DTS(buffer)));
    // Headers have to stand before the picture data, so this comes before anything of the buffer
    // is appended.
    if (codec_data_pending)
    {
        process_codec_data();
        codec_data_pending = false;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    if (codec() == MFX_CODEC_AVC)
        bitstream.append_avc_au(map.data, map.size, nal_length_size);
    else if (codec() == MFX_CODEC_HEVC)
        bitstream.append_hevc_au(map.data, map.size, nal_length_size);
    else if (vc1_simple_or_main())
    {
        // Simple and main profile frames have no start code; the size and a zero word precede them
        // instead. A frame of 1000 bytes adds 1008 bytes.
        append_le32(bitstream, guint32(map.size));
        append_le32(bitstream, 0);
        bitstream.append(map.data, map.size);
    }
    else if (codec() == MFX_CODEC_VC1)
    {
        static const guint8 frameStart[] = {0, 0, 1, 0x0D};
        // Advanced profile data has to begin with a start code. A buffer that begins with 00 00 01
        // is taken as it is; one that does not, or that is shorter than 4 bytes, gets the frame
        // start code in front.
        if (map.size < 4 || map.data[0] != 0 || map.data[1] != 0 || map.data[2] != 1)
            bitstream.append(frameStart, sizeof frameStart);
        bitstream.append(map.data, map.size);
    }
    else
        bitstream.append(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    // The element takes packetized input, so each buffer is a whole picture. The flag lets the SDK
    // decode it without waiting for the start of the next one.
    bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    return decode_loop(false);
}

// Calls the SDK until it asks for more input, and pushes each finished picture on the way. With
// drain set it passes no bitstream, which makes the SDK give out the pictures it still holds.
GstFlowReturn QuickSyncVideoDecoderImpl::decode_loop(bool drain)
{
    // No surfaces means that the decoder is not set up, for instance after a flush that freed
    // them. A header that is still incomplete is no error here: the next buffer tries again.
    if (pool.count == 0 && !try_reinit())
        return GST_FLOW_OK;
    GstFlowReturn result = GST_FLOW_OK;
    unsigned idle = 0;
    while (result == GST_FLOW_OK)
    {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        const mfxStatus sts =
            sdk().decodeFrameAsync(session, drain ? nullptr : &bitstream, pool.get_free(), &out, &sync);
        if (sts == MFX_WRN_VIDEO_PARAM_CHANGED || sts == MFX_ERR_MORE_SURFACE || sts == MFX_WRN_DEVICE_BUSY)
        {
            // Bounds a decoder that never moves on. With the device busy in each round, the error
            // comes after 10000 pauses of 1 ms, so after at least 10 s.
            if (++idle > kMaxIdleRounds)
            {
                // The macro sets result: GST_FLOW_OK as long as the element's error count is
                // within its max-errors limit, GST_FLOW_ERROR beyond it. The other uses that
                // return result work the same way.
                GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE,
                                        ("DecodeFrameAsync made no progress: %i", int(sts)), (nullptr), result);
                return result;
            }
            if (sts == MFX_WRN_DEVICE_BUSY)
                g_usleep(1000);
            continue;
        }
        idle = 0;
        if (sts == MFX_ERR_NONE)
            result = push_frame(out, sync);
        else if (sts == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM && !drain)
        {
            // The stream changed in a way the current decoder cannot follow. Pictures of the old
            // format are drained first, while their surfaces still exist; then decoder and
            // surfaces are rebuilt and the loop goes on with the same bitstream. The check for
            // !drain keeps this from recursing a second time.
            result = decode_loop(true);
            sdk().decodeClose(session);
            free_surfaces();
            // The next picture may have another size, so the output state has to be set again
            // before it is allocated.
            output_state_set = false;
            if (!try_reinit())
                return result;
        }
        else if (sts == MFX_ERR_MORE_DATA)
            return result;
        else if (sts > MFX_ERR_NONE)
        {
            GST_WARNING_OBJECT(element, "DecodeFrameAsync returned with warning: %i", int(sts));
            return result;
        }
        else if (sts == MFX_ERR_DEVICE_LOST || sts == MFX_ERR_DEVICE_FAILED)
        {
            // No element error is posted here, because recover_if_necessary() may still save the
            // stream.
            log_device_lost(sts);
            device_lost = true;
            return GST_FLOW_ERROR;
        }
        else
        {
            GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("DecodeFrameAsync failed with: %i", int(sts)),
                                    (nullptr), result);
            return result;
        }
    }
    return result;
}

// Finds the pending frame whose time is nearest to the surface's, since the SDK returns only a
// timestamp. For a surface at 100 with frames at 80 and 110 the differences are 20 and 10, so 110
// wins. On a tie the earlier list entry stays. Returns null if no frame is pending; otherwise the
// caller owns a reference.
GstVideoCodecFrame* QuickSyncVideoDecoderImpl::find_frame(const mfxFrameSurface1* surface)
{
    GstClockTime t = QS::from_mfx_time(surface->Data.TimeStamp);
    // An unknown time is searched as 0, which selects the frame with the smallest timestamp.
    if (!GST_CLOCK_TIME_IS_VALID(t))
        t = 0;
    GList* frames = gst_video_decoder_get_frames(decoder());
    GstVideoCodecFrame* best = nullptr;
    guint64 best_difference = 0;
    for (GList* l = frames; l; l = l->next)
    {
        auto* frame = static_cast<GstVideoCodecFrame*>(l->data);
        const guint64 pts = frame->pts;
        // The values are unsigned, so the smaller is always subtracted from the larger. A frame
        // without a timestamp holds the largest 64-bit value and so loses against frames with an
        // ordinary time.
        const guint64 difference = pts > t ? pts - t : t - pts;
        if (!best || difference < best_difference)
        {
            best = frame;
            best_difference = difference;
        }
    }
    // Has to happen before the list is freed, which gives up the list's reference to each frame.
    if (best)
        gst_video_codec_frame_ref(best);
    g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
    return best;
}

// Describes the output from the parsed stream header. The fields are changed before the first
// output frame is allocated, because that step negotiates the caps from them.
void QuickSyncVideoDecoderImpl::set_output_state()
{
    const mfxFrameInfo& info = video_param.mfx.FrameInfo;
    GstVideoCodecState* state =
        gst_video_decoder_set_output_state(decoder(), GST_VIDEO_FORMAT_NV12, info.CropW, info.CropH, nullptr);
    if (!state)
        return;
    // A stream without an aspect ratio gives zeros here; it is treated as having square pixels.
    if (info.AspectRatioW && info.AspectRatioH)
    {
        state->info.par_n = info.AspectRatioW;
        state->info.par_d = info.AspectRatioH;
    }
    else
    {
        state->info.par_n = 1;
        state->info.par_d = 1;
    }
    state->info.interlace_mode = (info.PicStruct & MFX_PICSTRUCT_PROGRESSIVE) ? GST_VIDEO_INTERLACE_MODE_PROGRESSIVE
                                                                              : GST_VIDEO_INTERLACE_MODE_MIXED;
    gint n = 0, d = 0;
    // The frame rate of the caps wins over the default, but only if neither part is 0.
    if (gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d) && n && d)
    {
        state->info.fps_n = n;
        state->info.fps_d = d;
    }
    if (drops_after_flush())
        frames_to_drop = 2;
    gst_video_codec_state_unref(state);
}

// Waits for one decoded surface, pairs it with its pending frame, copies the picture and hands it
// on. Once find_frame() has succeeded, this method owns a frame reference, which each later exit
// gives to release, drop or finish.
GstFlowReturn QuickSyncVideoDecoderImpl::push_frame(mfxFrameSurface1* surface, mfxSyncPoint sync)
{
    GstFlowReturn result = GST_FLOW_OK;
    // Decoding is asynchronous, so the surface must not be read before this returns. The limit is
    // in milliseconds, that is one minute; if it runs out, the status is not MFX_ERR_NONE and
    // counts as an error below.
    mfxStatus sts = sdk().syncOperation(session, sync, 60000);
    if (sts == MFX_ERR_DEVICE_LOST || sts == MFX_ERR_DEVICE_FAILED)
    {
        log_device_lost(sts);
        device_lost = true;
        return GST_FLOW_ERROR;
    }
    if (sts != MFX_ERR_NONE)
    {
        GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("SyncOperation failed with: %i", int(sts)), (nullptr),
                                result);
        return result;
    }
    // What the SDK hands back must be one of our surfaces and fit the frames allocated for them.
    if (!pool.owns(surface) || surface->Info.Width > pool.request.Info.Width ||
        surface->Info.Height > pool.request.Info.Height || surface->Info.CropW > surface->Info.Width ||
        surface->Info.CropH > surface->Info.Height)
    {
        GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("Decoded surface does not fit its frames"), (nullptr),
                                result);
        return result;
    }

    const GstClockTime t = QS::from_mfx_time(surface->Data.TimeStamp);
    // During a recovery the history yields pictures that were already delivered. If the last one
    // had time 80, repeated pictures at 0, 40 and 80 are skipped here and 120 is the first to go
    // on. With no known last time nothing is skipped.
    if (drop_late_frames && GST_CLOCK_TIME_IS_VALID(t) && GST_CLOCK_TIME_IS_VALID(last_timestamp) &&
        t <= last_timestamp)
        return GST_FLOW_OK;
    last_timestamp = t;

    GstVideoCodecFrame* frame = find_frame(surface);
    if (!frame)
    {
        GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("Could not get frame for surface"), (nullptr), result);
        return result;
    }
    // Dimensions of the memory behind the surface, as opposed to the visible picture.
    // get_video_alignment() uses the same multiple of 32, which is what lets the sizes below
    // agree.
    const gsize W = QS::align(surface->Info.Width, 32);
    const gsize H = QS::align(surface->Info.Height, 32);
    // Has to precede the allocation below, which needs the output format. It waits for the first
    // picture because the size comes from the stream header.
    if (!output_state_set)
    {
        set_output_state();
        output_state_set = true;
    }
    result = gst_video_decoder_allocate_output_frame(decoder(), frame);
    if (result != GST_FLOW_OK)
    {
        gst_video_decoder_release_frame(decoder(), frame);
        return result;
    }
    // Borrowed from the frame, so it is not released separately.
    GstBuffer* buffer = frame->output_buffer;
    mfxFrameData data;
    std::memset(&data, 0, sizeof data);
    // The surface's memory can only be read through the allocator. The lock is paired with the
    // Unlock after the copy.
    sts = allocator->Lock(allocator->pthis, surface->Data.MemId, &data);
    if (sts != MFX_ERR_NONE)
    {
        gst_video_decoder_release_frame(decoder(), frame);
        GST_VIDEO_DECODER_ERROR(element, 1, STREAM, DECODE, ("Could not lock surface: %i", int(sts)), (nullptr),
                                result);
        return result;
    }
    // NV12 takes 12 bits per pixel, so a 1920x1088 surface has 3133440 bytes. If the output buffer
    // has the same size, one copy moves both planes. This relies on the chroma lying directly
    // behind the luma and on rows of W bytes.
    if (gst_buffer_get_size(buffer) == W * H * 12 / 8)
        gst_buffer_fill(buffer, 0, data.Y, W * H * 12 / 8);
    else
    {
        GstVideoCodecState* state = gst_video_decoder_get_output_state(decoder());
        GstVideoFrame out;
        if (state && gst_video_frame_map(&out, &state->info, buffer, GST_MAP_WRITE))
        {
            // Rows that both the surface and the output picture have.
            const guint rows = std::min<guint>(surface->Info.CropH, GST_VIDEO_FRAME_HEIGHT(&out));
            // Surface and output can have different row lengths, so no more than the shorter one
            // is copied.
            const gsize luma = std::min<gsize>(data.Pitch, GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0));
            const gsize chroma = std::min<gsize>(data.Pitch, GST_VIDEO_FRAME_PLANE_STRIDE(&out, 1));
            auto* plane0 = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0));
            auto* plane1 = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 1));
            for (guint row = 0; row < rows; ++row)
                std::memcpy(plane0 + row * GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0), data.Y + gsize(row) * data.Pitch,
                            luma);
            // The chroma plane has half the rows, rounded up: 1081 luma rows need 541 chroma rows.
            for (guint row = 0; row < (rows + 1) / 2; ++row)
                std::memcpy(plane1 + row * GST_VIDEO_FRAME_PLANE_STRIDE(&out, 1), data.UV + gsize(row) * data.Pitch,
                            chroma);
            gst_video_frame_unmap(&out);
        }
        if (state)
            gst_video_codec_state_unref(state);
    }
    allocator->Unlock(allocator->pthis, surface->Data.MemId, &data);
    // Only fills a gap; a time that came with the input is kept.
    if (!GST_CLOCK_TIME_IS_VALID(frame->pts))
        frame->pts = t;
    if (!(surface->Info.PicStruct & MFX_PICSTRUCT_PROGRESSIVE))
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED);
    if (surface->Info.PicStruct & MFX_PICSTRUCT_FIELD_TFF)
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_TFF);
    if (surface->Info.PicStruct & MFX_PICSTRUCT_FIELD_REPEATED)
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_RFF);
    // The picture has passed through all steps above, so last_timestamp has moved on although
    // nothing is shown.
    if (frames_to_drop > 0)
    {
        --frames_to_drop;
        return gst_video_decoder_drop_frame(decoder(), frame);
    }
    return gst_video_decoder_finish_frame(decoder(), frame);
}

// Replaces a lost device by a new session and decodes the history again, the buffer that failed
// included. Only device losses are handled: another error is returned at once, and a session that
// cannot be opened ends the attempts early.
GstFlowReturn QuickSyncVideoDecoderImpl::recover_if_necessary(GstFlowReturn result)
{
    for (int attempt = 1; result == GST_FLOW_ERROR; ++attempt)
    {
        if (!device_lost)
            return GST_FLOW_ERROR;
        GST_WARNING_OBJECT(element, "Something went wrong: Recovery attempt %i, %i frame(s) will be decoded again",
                           attempt, int(history.size()));
        close();
        // The history brings every unconsumed byte again.
        bitstream.DataOffset = 0;
        bitstream.DataLength = 0;
        start();
        if (!is_open())
        {
            GST_ERROR_OBJECT(element, "Starting decoder has failed, giving up");
            return GST_FLOW_ERROR;
        }
        device_lost = false;
        drop_late_frames = true;
        result = GST_FLOW_OK;
        for (GstBuffer* buffer : history)
        {
            result = decode_buffer(buffer);
            if (result != GST_FLOW_OK)
                break;
        }
        drop_late_frames = false;
        // The replay ended without another loss, so its own result counts, be it success or an
        // ordinary error.
        if (!device_lost)
            return result;
        if (attempt == kRecoveryAttempts)
        {
            GST_ERROR_OBJECT(element, "%i Recovery attempts have failed; Giving up", attempt);
            return GST_FLOW_ERROR;
        }
        // Gives the device time before the next attempt. The fifth failure returns above, so there
        // are at most four pauses.
        g_usleep(recoveryDelay);
    }
    return result;
}

// Forgets the position in the stream but keeps the session open. The history goes too, since input
// from before a seek must not be decoded again by a later recovery.
void QuickSyncVideoDecoderImpl::flush()
{
    // If the decoder cannot be reset with the current parameters, the surfaces are given up, and
    // decode_loop() sets up new ones with the next input.
    if (is_open() && sdk().decodeReset(session, &video_param) == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM)
    {
        free_surfaces();
        output_state_set = false;
    }
    if (drops_after_flush())
        frames_to_drop = 2;
    codec_data_pending = true;
    clear_history();
    drop_late_frames = false;
    // Times may jump backwards after a seek, so the old one must not be compared with new
    // pictures.
    last_timestamp = GST_CLOCK_TIME_NONE;
}

// Gives the padding that makes an output buffer as large as the surface. A 1920x1088 surface
// showing 1920x1080 needs 0 columns on the right and 8 rows at the bottom, and push_frame() can
// then copy it in one piece. Before a header is read the sizes are 0, and so is the padding.
void QuickSyncVideoDecoderImpl::get_video_alignment(GstVideoAlignment* alignment) const
{
    gst_video_alignment_reset(alignment);
    const mfxFrameInfo& info = video_param.mfx.FrameInfo;
    alignment->padding_right = std::max(0, int(QS::align(info.Width, 32)) - int(info.CropW));
    alignment->padding_bottom = std::max(0, int(QS::align(info.Height, 32)) - int(info.CropH));
}

// The element.

static void quick_sync_video_decoder_destroy_sessions(QuickSyncVideoDecoder* self)
{
    GST_OBJECT_LOCK(self);
    QuickSyncVideoDecoderImpl* impl = self->impl;
    QuickSyncVideoDecoderImpl* probe = self->probe_impl;
    self->impl = nullptr;
    self->probe_impl = nullptr;
    GST_OBJECT_UNLOCK(self);
    // Both pointers are already cleared, so stop followed by finalize deletes nothing twice;
    // deleting null has no effect.
    delete impl;
    delete probe;
}

// Sessions are made and destroyed outside the object lock: a failing set-up posts its error on
// the bus, which takes that lock too.
static gboolean quick_sync_video_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    QuickSyncVideoDecoder* self = QUICK_SYNC_VIDEO_DECODER(parent);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS)
        return self->parent_sink_query(pad, parent, query);
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    if (!caps)
    {
        gst_query_set_accept_caps_result(query, FALSE);
        return TRUE;
    }
    GST_OBJECT_LOCK(self);
    // The answer is given under the lock, because set_format may take over or delete these
    // sessions. Failed sessions count too, so asking again for refused caps does not open the
    // device again.
    if (self->probe_impl && gst_caps_is_equal(self->probe_impl->caps, caps))
    {
        gst_query_set_accept_caps_result(query, self->probe_impl->is_open());
        GST_OBJECT_UNLOCK(self);
        return TRUE;
    }
    if (self->impl && gst_caps_is_equal(self->impl->caps, caps))
    {
        gst_query_set_accept_caps_result(query, self->impl->is_open());
        GST_OBJECT_UNLOCK(self);
        return TRUE;
    }
    GST_OBJECT_UNLOCK(self);

    auto* fresh = new QuickSyncVideoDecoderImpl(self, caps);
    // Read before the session is published; after that another thread may own it.
    const gboolean answer = fresh->is_open();
    GST_OBJECT_LOCK(self);
    QuickSyncVideoDecoderImpl* old = self->probe_impl;
    self->probe_impl = fresh;
    GST_OBJECT_UNLOCK(self);
    delete old;
    gst_query_set_accept_caps_result(query, answer);
    return TRUE;
}

// Makes the session for the new caps the one in use: it keeps the current one if the caps are
// equal, adopts the one from the accept-caps query if that fits, and otherwise opens a new one.
static gboolean quick_sync_video_decoder_set_format(GstVideoDecoder* decoder, GstVideoCodecState* state)
{
    QuickSyncVideoDecoder* self = QUICK_SYNC_VIDEO_DECODER(decoder);
    GST_OBJECT_LOCK(self);
    if (self->impl && gst_caps_is_equal(self->impl->caps, state->caps))
    {
        const gboolean open = self->impl->is_open();
        GST_OBJECT_UNLOCK(self);
        return open;
    }
    QuickSyncVideoDecoderImpl* old = self->impl;
    // Cleared before a new session is opened, so that try_reinit() sees no session in use and
    // applies its strict hardware check.
    self->impl = nullptr;
    QuickSyncVideoDecoderImpl* adopted = nullptr;
    if (self->probe_impl && gst_caps_is_equal(self->probe_impl->caps, state->caps))
    {
        adopted = self->probe_impl;
        self->probe_impl = nullptr;
    }
    GST_OBJECT_UNLOCK(self);
    // The old session is closed before a new one is opened, so the two do not hold surfaces at the
    // same time.
    delete old;

    QuickSyncVideoDecoderImpl* impl = adopted ? adopted : new QuickSyncVideoDecoderImpl(self, state->caps);
    const gboolean open = impl->is_open();
    GST_OBJECT_LOCK(self);
    // A session that failed to open is stored as well; handle_frame and finish then report an
    // error.
    self->impl = impl;
    GST_OBJECT_UNLOCK(self);
    return open;
}

static GstFlowReturn quick_sync_video_decoder_handle_frame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    QuickSyncVideoDecoder* self = QUICK_SYNC_VIDEO_DECODER(decoder);
    if (!self->impl || !self->impl->is_open())
    {
        // The handler owns the frame reference it is given, so it has to release it even if it
        // cannot decode.
        gst_video_codec_frame_unref(frame);
        return GST_FLOW_ERROR;
    }
    return self->impl->handle_frame(frame);
}

static GstFlowReturn quick_sync_video_decoder_finish(GstVideoDecoder* decoder)
{
    QuickSyncVideoDecoder* self = QUICK_SYNC_VIDEO_DECODER(decoder);
    // A stream that ends before its caps came has nothing to drain.
    if (!self->impl)
        return GST_FLOW_OK;
    if (!self->impl->is_open())
        return GST_FLOW_ERROR;
    // Pushes the pictures that the SDK still holds back for reordering.
    return self->impl->decode_loop(true);
}

static gboolean quick_sync_video_decoder_flush(GstVideoDecoder* decoder)
{
    QuickSyncVideoDecoder* self = QUICK_SYNC_VIDEO_DECODER(decoder);
    if (self->impl)
        self->impl->flush();
    return TRUE;
}

static gboolean quick_sync_video_decoder_stop(GstVideoDecoder* decoder)
{
    quick_sync_video_decoder_destroy_sessions(QUICK_SYNC_VIDEO_DECODER(decoder));
    return TRUE;
}

static void quick_sync_video_decoder_finalize(GObject* object)
{
    quick_sync_video_decoder_destroy_sessions(QUICK_SYNC_VIDEO_DECODER(object));
    G_OBJECT_CLASS(quick_sync_video_decoder_parent_class)->finalize(object);
}

static gboolean quick_sync_video_decoder_propose_allocation(GstVideoDecoder* decoder, GstQuery* query)
{
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    params.flags = GST_MEMORY_FLAG_ZERO_PADDED;
    // GStreamer alignments are masks: 63 asks upstream for memory on 64-byte boundaries.
    params.align = 63;
    gst_query_add_allocation_param(query, nullptr, &params);
    return GST_VIDEO_DECODER_CLASS(quick_sync_video_decoder_parent_class)->propose_allocation(decoder, query);
}

// Settles which pool the output buffers come from and asks it for padding that matches the
// surfaces. The parent class runs first and leaves its choice in the query, which is then
// adjusted.
static gboolean quick_sync_video_decoder_decide_allocation(GstVideoDecoder* decoder, GstQuery* query)
{
    QuickSyncVideoDecoder* self = QUICK_SYNC_VIDEO_DECODER(decoder);
    if (!GST_VIDEO_DECODER_CLASS(quick_sync_video_decoder_parent_class)->decide_allocation(decoder, query))
        return FALSE;

    GstAllocator* allocator = nullptr;
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    params.align = 15;
    if (gst_query_get_n_allocation_params(query) > 0)
    {
        gst_query_parse_nth_allocation_param(query, 0, &allocator, &params);
        // Again a mask, so at least 16-byte alignment; a stricter wish from downstream is kept.
        params.align = std::max<gsize>(params.align, 15);
    }
    else
        gst_query_add_allocation_param(query, nullptr, &params);

    GstBufferPool* pool = nullptr;
    guint size = 0, min = 0, max = 0;
    bool replaced = false;
    if (gst_query_get_n_allocation_pools(query) > 0)
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    // A maximum of 0 means no limit. A pool limited to 16 buffers is replaced, while one with 0 or
    // 32 is kept.
    if (!pool || (max >= 1 && max <= 31))
    {
        if (pool)
            gst_object_unref(pool);
        if (allocator)
            gst_object_unref(allocator);
        // The allocator that came with the refused pool is not carried over; the new pool uses the
        // default one.
        allocator = nullptr;
        pool = gst_video_buffer_pool_new();
        max = 0;
        replaced = true;
    }
    GstVideoCodecState* state = gst_video_decoder_get_output_state(decoder);
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, state ? state->caps : nullptr, size, min, max);
    gst_buffer_pool_config_set_allocator(config, allocator, &params);
    const bool videoMeta = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    if (videoMeta)
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    // Padded rows can only be described to downstream through the video meta, so padding is
    // requested only together with it. Without padding the sizes in push_frame() may differ, and
    // it then copies row by row.
    if (videoMeta && gst_buffer_pool_has_option(pool, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT))
    {
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
        GstVideoAlignment alignment;
        gst_video_alignment_reset(&alignment);
        // A query on another thread may replace probe_impl, so the session is read under the lock.
        GST_OBJECT_LOCK(self);
        if (self->impl)
            self->impl->get_video_alignment(&alignment);
        else if (self->probe_impl)
            self->probe_impl->get_video_alignment(&alignment);
        GST_OBJECT_UNLOCK(self);
        gst_buffer_pool_config_set_video_alignment(config, &alignment);
    }
    // Takes ownership of config, so it must not be used or freed afterwards.
    gst_buffer_pool_set_config(pool, config);
    // A pool that was kept is already in the query; only a new one has to be entered, in place of
    // the first entry if there is one.
    if (replaced)
    {
        if (gst_query_get_n_allocation_pools(query) > 0)
            gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
        else
            gst_query_add_allocation_pool(query, pool, size, min, max);
    }
    gst_object_unref(pool);
    if (allocator)
        gst_object_unref(allocator);
    if (state)
        gst_video_codec_state_unref(state);
    return TRUE;
}

// Runs for each new element. It saves the pad's query function before replacing it, because the
// replacement forwards to the saved one.
static void quick_sync_video_decoder_init(GTypeInstance* instance, gpointer)
{
    QuickSyncVideoDecoder* self = QUICK_SYNC_VIDEO_DECODER(instance);
    self->impl = nullptr;
    self->probe_impl = nullptr;
    GstPad* sink = GST_VIDEO_DECODER_SINK_PAD(instance);
    self->parent_sink_query = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, quick_sync_video_decoder_sink_query);
    // Tells the base class that each input buffer is one complete frame, so no parse method is
    // needed.
    gst_video_decoder_set_packetized(GST_VIDEO_DECODER(instance), TRUE);
}

// Shared by the whole family: data is the codec table row given at registration and is what makes
// one element type differ from another, here in its sink caps and later in its codec.
static void quick_sync_video_decoder_class_init(gpointer klass, gpointer data)
{
    auto* self = static_cast<QuickSyncVideoDecoderClass*>(klass);
    const auto* entry = static_cast<const CodecEntry*>(data);
    self->entry = entry;
    quick_sync_video_decoder_parent_class = static_cast<GstVideoDecoderClass*>(g_type_class_peek_parent(klass));

    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstVideoDecoderClass* decoder = GST_VIDEO_DECODER_CLASS(klass);
    object->finalize = GST_DEBUG_FUNCPTR(quick_sync_video_decoder_finalize);
    decoder->set_format = GST_DEBUG_FUNCPTR(quick_sync_video_decoder_set_format);
    decoder->propose_allocation = GST_DEBUG_FUNCPTR(quick_sync_video_decoder_propose_allocation);
    decoder->decide_allocation = GST_DEBUG_FUNCPTR(quick_sync_video_decoder_decide_allocation);
    decoder->stop = GST_DEBUG_FUNCPTR(quick_sync_video_decoder_stop);
    decoder->finish = GST_DEBUG_FUNCPTR(quick_sync_video_decoder_finish);
    decoder->flush = GST_DEBUG_FUNCPTR(quick_sync_video_decoder_flush);
    decoder->handle_frame = GST_DEBUG_FUNCPTR(quick_sync_video_decoder_handle_frame);
    GST_DEBUG_REGISTER_FUNCPTR(quick_sync_video_decoder_sink_query);

    gst_element_class_set_metadata(element, "QuickSyncVideoDecoder", "Codec/Decoder/Video",
                                   "Decodes video on Intel graphics hardware through the Media SDK", "Ombrik");
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                                     gst_caps_from_string("video/x-raw")));
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                                     gst_caps_from_string(entry->caps)));
}

// Registers one element type for each table row that has a Media SDK codec; a row with codec id 0
// is skipped. No session is opened here, so missing hardware does not prevent registration.
gboolean quick_sync_video_decoders_init(GstPlugin* plugin)
{
    QS::decoder_debug_category();
    for (const CodecEntry* entry = codec_table_get(); entry->kind != CODEC_KIND_END; ++entry)
    {
        if (entry->mfx_codec_id == 0)
            continue;
        gchar* name = g_strdup_printf("qsvdec_%s", entry->name);
        QS::register_element_type(plugin, name, GST_TYPE_VIDEO_DECODER, sizeof(QuickSyncVideoDecoderClass),
                                  quick_sync_video_decoder_class_init, entry, sizeof(QuickSyncVideoDecoder),
                                  quick_sync_video_decoder_init, codec_table_entry_is_hw(entry) ? 65 : 64);
        g_free(name);
    }
    return TRUE;
}

// Lets a test shorten the pauses between recovery attempts. The value is shared, so it stays in
// force for later elements until it is set again.
void quick_sync_video_decoder_set_recovery_delay_for_testing(gulong microseconds)
{
    recoveryDelay = microseconds;
}
