// "qsvenc_h264" and "qsvenc_h264_hw": H.264 encoders over the Media SDK that take NV12 or I420
// and give the "avc" stream format, one access unit per buffer, with its configuration record.

#include "Server/Transcoding/Plugins/QuickSync/QuickSyncVideoEncoder.h"

#include "Server/Transcoding/Plugins/QuickSync/MediaSdk.h"
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncCommon.h"
#include "Server/Transcoding/Plugins/QuickSync/SysMemFrameAllocator.h"

#include <gst/video/gstvideoencoder.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <set>

// Feeds raw pictures to a Media SDK H.264 session and hands the coded pictures back to the
// GStreamer video encoder base class. The order is start, which opens the session, then
// set_format, which builds the parameters and opens the encoder, then handle_frame per picture,
// drain at the end, and stop. A picture is copied into a pooled surface and submitted, its bit
// stream waits in a queue of tasks, and push_task later pairs the finished stream with a waiting
// frame. Frames stay referenced in a list until they are finished, so that recovery after a lost
// device can encode them again.
#define GST_CAT_DEFAULT (Ombrik::Talveen::Transcoding::QuickSync::encoder_debug_category())

namespace QS = Ombrik::Talveen::Transcoding::QuickSync;

namespace {

// One element type to register. The class keeps a pointer to its row, so rows need static storage,
// which kEncoders gives them.
struct QuickSyncEncoderEntry
{
    // Appended to "qsvenc_" to form the element's factory name.
    const char* name;
    // Caps of the source pad template, and also the caps that set_output_state publishes.
    const char* caps;
    // A row with codec 0 is skipped at registration.
    mfxU32 codec;
    // Makes the availability probe ask for a hardware implementation and reject partial
    // acceleration.
    bool hardware;
};

const QuickSyncEncoderEntry kEncoders[] = {
    {"h264", "video/x-h264,stream-format=avc,alignment=au", MFX_CODEC_AVC, false},
    {"h264_hw", "video/x-h264,stream-format=avc,alignment=au", MFX_CODEC_AVC, true},
};

// Length of the window of PTS distances. check_framerate waits until it is full and divides by
// fixed counts of 10 and 20, so this value and those divisors must change together.
const std::size_t kMaxDurations = 20;
// With 200 ms between attempts, five failed attempts mean four pauses, about 800 ms, since the
// last failure returns without sleeping.
const int kRecoveryAttempts = 5;
// Size in bytes of each stack buffer that receives an SPS or a PPS. It is an mfxU16 because the
// size fields of the SDK structure are.
const mfxU16 kParameterSetBufferSize = 4096;
// How often one submission is repeated after warnings without output or a short buffer.
const unsigned kMaxResubmissions = 1000;
const char* const kPartialAcceleration =
    "Ignoring Partial Acceleration Warning - This is not good, try updating Intel graphics driver";

// In microseconds, as g_usleep takes it: 200000 is 200 ms.
gulong recoveryDelay = 200000;

// Sends a time through the SDK's coarser units and back. A PTS that has travelled through the
// encoder has lost the same precision, so times must be rounded this way before they can be
// compared for equality with an output PTS.
GstClockTime round_to_mfx_grid(GstClockTime time)
{
    return QS::from_mfx_time(QS::to_mfx_time(time));
}

// GObject reserves property id 0, hence the placeholder before the real ids.
enum
{
    PROP_0,
    PROP_TARGET_USAGE,
    PROP_RATE_CONTROL,
    PROP_BITRATE,
    PROP_CQP,
    PROP_ICQ,
    PROP_KEY_INT,
    PROP_NUM_REF_FRAMES,
    PROP_GOP_REF_DIST,
};

GType quick_sync_target_usage_get_type()
{
    // Zero until registered. g_once_init_enter lets one thread register the type while others wait
    // for the result.
    static GType type = 0;
    // GLib keeps a pointer to this table instead of copying it, so it must be static, and the row
    // of nulls ends it. The numbers go into the SDK's TargetUsage field as they are.
    static const GEnumValue values[] = {{0, "Unknown", "unknown"},
                                        {1, "Best Quality", "best-quality"},
                                        {4, "Balanced", "balanced"},
                                        {7, "Best Speed", "best-speed"},
                                        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("QuickSyncTargetUsageType", values));
    return type;
}

GType quick_sync_rate_control_get_type()
{
    static GType type = 0;
    // The numbers are the SDK's own MFX_RATECONTROL values, which lets update_video_param compare
    // the property with those constants and cast it straight into the parameters.
    static const GEnumValue values[] = {{1, "Constant Bitrate", "cbr"},
                                        {2, "Variable Bitrate", "vbr"},
                                        {3, "Constant Quantization Parameter", "cqp"},
                                        {4, "Average Variable Bitrate", "avbr"},
                                        {8, "VBR with Look Ahead", "la"},
                                        {9, "Intelligent Constant Quality", "icq"},
                                        {10, "Video Conferencing Mode", "vcm"},
                                        {11, "Intelligent Constant Quality with Look Ahead", "la-icq"},
                                        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("QuickSyncRateControlType", values));
    return type;
}

// The constructor's test: whether an encoder of the row can be had on this machine.
bool encoder_available(const QuickSyncEncoderEntry* entry)
{
    const QS::MediaSdk& sdk = QS::mediaSdk();
    // Version 1.0 is the least that is asked for, so that old runtimes still open. The real
    // version is read afterwards, which makes it possible to log it.
    mfxVersion requested;
    requested.Major = 1;
    requested.Minor = 0;
    mfxSession session = nullptr;
    if (sdk.init(entry->hardware ? MFX_IMPL_HARDWARE_ANY : MFX_IMPL_AUTO_ANY, &requested, &session) != MFX_ERR_NONE)
    {
        if (entry->hardware)
            GST_WARNING("QuickSync hardware acceleration requested but not available.");
        return false;
    }
    mfxVersion version;
    std::memset(&version, 0, sizeof version);
    // Runtimes below 1.4 are refused: 1.3 fails here, 1.4 passes. The session is already open at
    // this point, so this exit has to close it.
    if (sdk.queryVersion(session, &version) != MFX_ERR_NONE || (version.Major == 1 && version.Minor < 4))
    {
        GST_WARNING("Intel QuickSync is present, but old version (%i.%i). Please update Intel Graphics Drivers.",
                    int(version.Major), int(version.Minor));
        sdk.close(session);
        return false;
    }
    // A small, ordinary 640x480 stream at 25 frames per second. It serves only to ask whether
    // encoding works at all and has no link to the element's properties.
    mfxVideoParam param;
    std::memset(&param, 0, sizeof param);
    param.AsyncDepth = 4;
    param.mfx.CodecId = MFX_CODEC_AVC;
    param.mfx.TargetUsage = 4;
    param.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
    param.mfx.InitialDelayInKB = 1;
    param.mfx.TargetKbps = 2000;
    param.mfx.MaxKbps = 1;
    param.mfx.BRCParamMultiplier = 1;
    mfxFrameInfo& info = param.mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    info.Width = 640;
    info.Height = 480;
    info.CropW = 640;
    info.CropH = 480;
    info.FrameRateExtN = 25;
    info.FrameRateExtD = 1;
    info.AspectRatioW = 1;
    info.AspectRatioH = 1;
    info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    param.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    // The query checks the parameters and writes its corrections into the same structure. The
    // session is closed before the answer is judged, so the returns below have nothing left to
    // release.
    const mfxStatus sts = sdk.encodeQuery(session, &param, &param);
    sdk.encodeClose(session);
    sdk.close(session);
    // Partial acceleration means that the work would not run fully on the hardware. That defeats a
    // hardware-only row, while the other row accepts it, as it does other warnings, because
    // warnings are positive and errors negative.
    if (sts == MFX_WRN_PARTIAL_ACCELERATION && entry->hardware)
    {
        GST_WARNING("QuickSync Hardware encoder present but not available. Maybe the video adapter doesn't support "
                    "DirectX 11?");
        return false;
    }
    return sts >= MFX_ERR_NONE;
}

// One submitted picture whose coded data may still be in the making. The encoder writes into the
// bit stream until the sync point completes, so the stream is held by pointer: its address stays
// the same when the task is moved into the queue.
struct Task
{
    mfxSyncPoint sync;
    std::unique_ptr<QS::Bitstream> bitstream;
};

} // namespace

struct QuickSyncVideoEncoderImpl;

// The instance structure that GObject allocates. GObject zero-fills this memory and runs no C++
// constructors, so the state with real C++ members lives in a separate object, created in instance
// init and deleted in finalize.
struct QuickSyncVideoEncoder
{
    // Must stay the first member, since GObject treats a pointer to the instance as a pointer to
    // its parent.
    GstVideoEncoder parent;
    QuickSyncVideoEncoderImpl* impl;
};

// Class structure with the table row added, so that element types sharing the same functions can
// still tell which row they stand for.
struct QuickSyncVideoEncoderClass
{
    GstVideoEncoderClass parent_class;
    const QuickSyncEncoderEntry* entry;
};

// Written by each class_init. The element types derive directly from GstVideoEncoder, so each of
// them stores the same pointer.
static GstVideoEncoderClass* quick_sync_video_encoder_parent_class = nullptr;

// These are plain casts without GObject's runtime type check, so the argument must already be one
// of these elements.
#define QUICK_SYNC_VIDEO_ENCODER(obj) (reinterpret_cast<QuickSyncVideoEncoder*>(obj))
#define QUICK_SYNC_VIDEO_ENCODER_GET_CLASS(obj) (reinterpret_cast<QuickSyncVideoEncoderClass*>(G_OBJECT_GET_CLASS(obj)))

// The encoder's state beside the GObject instance: the Media SDK session, its surfaces and the
// frames between submission and output.
struct QuickSyncVideoEncoderImpl
{
    explicit QuickSyncVideoEncoderImpl(QuickSyncVideoEncoder* owner);
    ~QuickSyncVideoEncoderImpl();

    bool start(bool restart);
    bool stop();
    bool set_format(GstVideoCodecState* state);
    GstFlowReturn handle_frame(GstVideoCodecFrame* frame);
    GstFlowReturn drain();
    bool reset();

    int target_usage = 4;
    int rate_control = 9;
    int bitrate = 2000;
    int cqp = 25;
    int icq = 25;
    int key_int = 120;
    int num_ref_frames = 4;
    int gop_ref_dist = 4;

private:
    const QS::MediaSdk& sdk() const { return QS::mediaSdk(); }
    GstVideoEncoder* encoder() const { return GST_VIDEO_ENCODER(element); }

    bool update_video_param();
    bool init(bool restart);
    void set_output_state();
    void check_framerate();
    GstFlowReturn encode_frame(GstVideoCodecFrame* frame);
    mfxStatus encode_surface(mfxFrameSurface1* surface, bool force_key_frame);
    GstFlowReturn push_task();
    GstFlowReturn push_tasks(bool recover);
    GstFlowReturn finish_frames(GstVideoCodecFrame* frame);
    GstVideoCodecFrame* next_frame_for_output();
    GstFlowReturn recover_if_necessary(GstFlowReturn result);
    void close_encoder();
    void free_tasks();
    mfxStatus alloc_surfaces();
    void free_surfaces();
    void take_input_info(const GstVideoInfo& info);
    void clear_frames();
    mfxVersion api_version();
    void log_device_lost(mfxStatus status);

    QuickSyncVideoEncoder* element;
    const QuickSyncEncoderEntry* entry;
    GstVideoInfo input_info;
    // Set when an encoder is opened outside of recovery, and cleared once set_output_state has
    // published caps and configuration record.
    bool output_state_dirty = false;
    // True when the runtime is older than API 1.6 and its bit streams carry no decode time.
    // push_task then takes the DTS from dts_queue.
    bool use_dts_queue = false;
    // Tells whether the extra first entry has been put in dts_queue. stop clears it, so a
    // recovered encoder seeds its queue anew.
    bool dts_queue_made = false;
    // Input PTS values in order of arrival, headed by one earlier time. Handing them out in that
    // order gives rising decode times even though the pictures come out reordered.
    std::deque<GstClockTime> dts_queue;
    // The parameters as last built by update_video_param and corrected by the SDK's query. init
    // and reset pass them on unchanged.
    mfxVideoParam video_param;
    // The room every output bit stream gets, in units of 1000 bytes, as the encoder last said.
    // Kept apart from the parameters, where it shares its storage with the quantisers.
    mfxU16 buffer_size_kb = 0;
    // Member rather than local, because video_param keeps a pointer to it through the extensions
    // array after update_video_param has returned.
    mfxExtCodingOption2 coding_option2;
    mfxExtBuffer* extensions[1];
    mfxSession session = nullptr;
    // True from the moment an encoder is about to be opened until close_encoder. It decides
    // whether encodeClose is due, and whether set_format and reset have an encoder to work on.
    bool encode = false;
    std::unique_ptr<QS::SysMemFrameAllocator> allocator;
    QS::SurfacePool pool;
    // Separates an error worth a recovery from any other. It is set where the SDK reports a lost
    // or failed device, and recover_if_necessary clears it once a new encoder is open.
    bool device_lost = false;
    // PTS of the previous input, or none after an encoder was closed, so that no distance is
    // measured across a restart.
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;
    std::deque<GstClockTime> durations;
    // Frames taken in and not finished yet, in input order, with one reference each. This is the
    // list that recovery encodes again, so a frame must stay here until finish_frames hands it on.
    std::list<GstVideoCodecFrame*> submitted;
    // Frames that already have an output buffer but are held back by finish_frames. Each is
    // normally in the submitted list as well and has a second reference here.
    std::list<GstVideoCodecFrame*> pending;
    // Submissions with a sync point, oldest first. push_task takes from the front, which keeps the
    // coded pictures in decoding order.
    std::deque<Task> tasks;
};

// Reads the table row through the instance's class pointer, so the owner must already have its
// final class. GObject guarantees that during the instance init of the registered type.
QuickSyncVideoEncoderImpl::QuickSyncVideoEncoderImpl(QuickSyncVideoEncoder* owner)
    : element(owner), entry(QUICK_SYNC_VIDEO_ENCODER_GET_CLASS(owner)->entry)
{
    gst_video_info_init(&input_info);
    std::memset(&video_param, 0, sizeof video_param);
    std::memset(&coding_option2, 0, sizeof coding_option2);
    extensions[0] = &coding_option2.Header;
}

// stop copes with an element that was stopped before: the encoder and the session are closed only
// if they are still open.
QuickSyncVideoEncoderImpl::~QuickSyncVideoEncoderImpl()
{
    stop();
}

void QuickSyncVideoEncoderImpl::log_device_lost(mfxStatus status)
{
    GST_ERROR_OBJECT(element,
                     "QuickSync device lost or failed (%i). If external GPU is active this may be bug in Intel drives.",
                     int(status));
}

// Gives version 0.0 without a session, which the comparisons in update_video_param take for an old
// runtime.
mfxVersion QuickSyncVideoEncoderImpl::api_version()
{
    mfxVersion version;
    std::memset(&version, 0, sizeof version);
    if (session)
        sdk().queryVersion(session, &version);
    return version;
}

// Opens the session and gives it the system memory allocator. The encoder itself waits for
// set_format, since its parameters depend on the picture size. With restart true the call comes
// from recovery, in the middle of a stream.
bool QuickSyncVideoEncoderImpl::start(bool restart)
{
    // Shifts the stream so that its first PTS is at least one second. Reordered pictures need a
    // DTS before their PTS, and without this room the first ones would fall below zero.
    if (!restart)
        gst_video_encoder_set_min_pts(encoder(), GST_SECOND);
    mfxVersion requested;
    requested.Major = 1;
    requested.Minor = 0;
    const mfxStatus sts = sdk().init(MFX_IMPL_AUTO_ANY, &requested, &session);
    if (sts != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Error creating mfxSession: %i", int(sts));
        session = nullptr;
        return false;
    }
    const mfxVersion version = api_version();
    // For example, 1.5 uses the queue and 1.6 reads the decode time from the bit stream.
    use_dts_queue = version.Major == 1 && version.Minor < 6;
    allocator = std::make_unique<QS::SysMemFrameAllocator>();
    mfxStatus status = allocator->init(nullptr);
    if (status != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Could not init frame allocator: %i", int(status));
        stop();
        return false;
    }
    // The allocator has to be in place before the encoder is opened. The session keeps using it,
    // which is why stop closes the session before it destroys the allocator.
    status = sdk().setFrameAllocator(session, allocator->sdk());
    if (status != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Could not set frame allocator: %i", int(status));
        stop();
        return false;
    }
    return true;
}

// Drops the references of both lists. A frame that is in both holds two, so releasing it twice is
// right.
void QuickSyncVideoEncoderImpl::clear_frames()
{
    for (GstVideoCodecFrame* frame : submitted)
        gst_video_codec_frame_unref(frame);
    submitted.clear();
    for (GstVideoCodecFrame* frame : pending)
        gst_video_codec_frame_unref(frame);
    pending.clear();
}

// Tears down in dependency order: the encoder and its surfaces first, while session and allocator
// still exist, then the session, then the allocator. The frames are released too, so recovery has
// to take its own references before it calls this.
bool QuickSyncVideoEncoderImpl::stop()
{
    close_encoder();
    if (session)
        sdk().close(session);
    session = nullptr;
    allocator.reset();
    free_tasks();
    dts_queue.clear();
    dts_queue_made = false;
    clear_frames();
    return true;
}

void QuickSyncVideoEncoderImpl::free_tasks()
{
    tasks.clear();
}

// Closes the encoder but keeps session, allocator and frame lists, so that a new encoder can be
// opened in the same session. Queued tasks are discarded with their output: a caller that wants it
// must drain first.
void QuickSyncVideoEncoderImpl::close_encoder()
{
    if (encode && session)
        sdk().encodeClose(session);
    encode = false;
    free_tasks();
    free_surfaces();
    last_pts = GST_CLOCK_TIME_NONE;
    durations.clear();
}

// Adopts the input format and replaces an unknown rate such as 0/1 by 25/1. Later code divides by
// this rate to get a frame duration, so neither part may be zero. check_framerate can correct the
// guess from the real timestamps.
void QuickSyncVideoEncoderImpl::take_input_info(const GstVideoInfo& info)
{
    input_info = info;
    if (GST_VIDEO_INFO_FPS_N(&input_info) == 0 || GST_VIDEO_INFO_FPS_D(&input_info) == 0)
    {
        GST_VIDEO_INFO_FPS_N(&input_info) = 25;
        GST_VIDEO_INFO_FPS_D(&input_info) = 1;
    }
}

bool QuickSyncVideoEncoderImpl::set_format(GstVideoCodecState* state)
{
    const GstVideoInfo& info = state->info;
    // A new picture size or pixel aspect ratio needs a new encoder. The old one is drained first,
    // while input_info still describes the pictures inside it.
    if (encode && (GST_VIDEO_INFO_WIDTH(&info) != GST_VIDEO_INFO_WIDTH(&input_info) ||
                   GST_VIDEO_INFO_HEIGHT(&info) != GST_VIDEO_INFO_HEIGHT(&input_info) ||
                   GST_VIDEO_INFO_PAR_N(&info) != GST_VIDEO_INFO_PAR_N(&input_info) ||
                   GST_VIDEO_INFO_PAR_D(&info) != GST_VIDEO_INFO_PAR_D(&input_info)))
    {
        drain();
        close_encoder();
    }
    if (encode)
    {
        // The new rate gets the same 25/1 substitute as in take_input_info before it is compared.
        // Otherwise a stream with rate 0/1 would look changed at each call and reset the encoder
        // for nothing.
        GstVideoInfo wanted;
        wanted = info;
        if (GST_VIDEO_INFO_FPS_N(&wanted) == 0 || GST_VIDEO_INFO_FPS_D(&wanted) == 0)
        {
            GST_VIDEO_INFO_FPS_N(&wanted) = 25;
            GST_VIDEO_INFO_FPS_D(&wanted) = 1;
        }
        if (GST_VIDEO_INFO_FPS_N(&wanted) != GST_VIDEO_INFO_FPS_N(&input_info) ||
            GST_VIDEO_INFO_FPS_D(&wanted) != GST_VIDEO_INFO_FPS_D(&input_info))
        {
            // Distances measured at the old rate would mislead check_framerate. The new info must
            // be stored before update_video_param, which reads the rate from it.
            durations.clear();
            take_input_info(info);
            if (!update_video_param() || !reset())
                return false;
        }
    }
    // Reached with an open encoder too: a change between NV12 and I420 needs no reset, because
    // encode_frame converts both to the NV12 surface and merely has to know the current layout.
    take_input_info(info);
    if (encode)
        return true;
    if (!session)
        return false;
    encode = true;
    durations.clear();
    return update_video_param() && init(false);
}

// Builds video_param from the properties and input_info, then lets the SDK check and correct it.
// It does not touch a running encoder: a following init or reset passes the result on. It needs an
// open session, both for the version and for the query.
bool QuickSyncVideoEncoderImpl::update_video_param()
{
    std::memset(&video_param, 0, sizeof video_param);
    const mfxVersion api = api_version();
    const bool api_1_4_or_older = api.Major < 1 || (api.Major == 1 && api.Minor <= 4);
    const bool api_1x_before_1_8 = api.Major == 1 && api.Minor < 8;

    // Works on copies, so the properties keep what the user chose even when an old runtime forces
    // another method.
    int method = rate_control;
    int quantiser = cqp;
    if (method == MFX_RATECONTROL_AVBR && api_1_4_or_older)
        method = MFX_RATECONTROL_VBR;
    // Intelligent constant quality needs API 1.8. On an older 1.x runtime the nearest method is a
    // constant quantiser: with the defaults on 1.7, method 9 becomes CQP and the icq value 25, not
    // cqp, goes into QPI, QPP and QPB.
    if (method == MFX_RATECONTROL_ICQ && api_1x_before_1_8)
    {
        method = MFX_RATECONTROL_CQP;
        quantiser = icq;
    }
    video_param.mfx.RateControlMethod = mfxU16(method);
    video_param.AsyncDepth = 4;
    video_param.mfx.CodecId = MFX_CODEC_AVC;
    video_param.mfx.TargetUsage = mfxU16(target_usage);
    // The fields filled here share storage inside the SDK structure, so just those that belong to
    // the chosen method may be written. Setting a bitrate for CQP, for instance, would overwrite a
    // quantiser.
    switch (method)
    {
    case MFX_RATECONTROL_CBR:
    case MFX_RATECONTROL_VBR:
    case MFX_RATECONTROL_AVBR:
    case MFX_RATECONTROL_LA:
        video_param.mfx.TargetKbps = mfxU16(bitrate);
        break;
    case MFX_RATECONTROL_CQP:
        video_param.mfx.QPI = video_param.mfx.QPP = video_param.mfx.QPB = mfxU16(quantiser);
        break;
    case MFX_RATECONTROL_ICQ:
    case MFX_RATECONTROL_LA_ICQ:
        video_param.mfx.ICQQuality = mfxU16(icq);
        break;
    default:
        break;
    }
    video_param.mfx.GopPicSize = mfxU16(key_int);
    video_param.mfx.NumRefFrame = mfxU16(num_ref_frames);
    video_param.mfx.GopRefDist = mfxU16(gop_ref_dist);
    mfxFrameInfo& info = video_param.mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    // The coded size is padded to whole blocks and the crop rectangle keeps the true size. A
    // picture of 1080 rows, for example, needs 1088 coded rows (68 times 16), while CropH stays
    // 1080 and is what the output caps announce.
    info.Width = QS::align(GST_VIDEO_INFO_WIDTH(&input_info), 32);
    info.Height = QS::align(GST_VIDEO_INFO_HEIGHT(&input_info), 16);
    info.CropX = 0;
    info.CropY = 0;
    info.CropW = mfxU16(GST_VIDEO_INFO_WIDTH(&input_info));
    info.CropH = mfxU16(GST_VIDEO_INFO_HEIGHT(&input_info));
    info.FrameRateExtN = mfxU32(GST_VIDEO_INFO_FPS_N(&input_info));
    info.FrameRateExtD = mfxU32(GST_VIDEO_INFO_FPS_D(&input_info));
    info.AspectRatioW = mfxU16(GST_VIDEO_INFO_PAR_N(&input_info));
    info.AspectRatioH = mfxU16(GST_VIDEO_INFO_PAR_D(&input_info));
    info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    video_param.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;

    // The extended options are attached from API 1.8 on. BufferId and BufferSz identify the
    // structure to the SDK and must be set again after the memset.
    if (api.Major > 1 || (api.Major == 1 && api.Minor > 7))
    {
        std::memset(&coding_option2, 0, sizeof coding_option2);
        coding_option2.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
        coding_option2.Header.BufferSz = sizeof coding_option2;
        coding_option2.Trellis = MFX_TRELLIS_I | MFX_TRELLIS_P | MFX_TRELLIS_B;
        coding_option2.BRefType = MFX_B_REF_PYRAMID;
        coding_option2.MBBRC = MFX_CODINGOPTION_ON;
        coding_option2.ExtBRC = MFX_CODINGOPTION_ON;
        video_param.ExtParam = extensions;
        video_param.NumExtParam = 1;
    }

    // Two tries: the first with the extended options, the second without them, for runtimes or
    // hardware that reject them. A corrected parameter set (incompatible-parameter warning) or
    // partial acceleration counts as success.
    for (int round = 0; round < 2; ++round)
    {
        const mfxStatus sts = sdk().encodeQuery(session, &video_param, &video_param);
        if (sts == MFX_ERR_NONE || sts == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM)
            return true;
        if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        {
            GST_WARNING_OBJECT(element, "%s", kPartialAcceleration);
            return true;
        }
        if (round == 1)
        {
            GST_ERROR_OBJECT(element, "Could not query encode parameters %i", int(sts));
            return false;
        }
        video_param.NumExtParam = 0;
        video_param.ExtParam = nullptr;
    }
    return false;
}

mfxStatus QuickSyncVideoEncoderImpl::alloc_surfaces()
{
    return pool.alloc(allocator.get(), video_param.mfx.FrameInfo);
}

void QuickSyncVideoEncoderImpl::free_surfaces()
{
    pool.free(allocator.get());
}

// Opens the encoder with video_param: ask how many surfaces it needs, allocate them, initialise,
// and read back the output buffer size it settled on. On failure, surfaces already allocated stay
// in the pool until close_encoder frees them.
bool QuickSyncVideoEncoderImpl::init(bool restart)
{
    pool.request = mfxFrameAllocRequest{};
    mfxStatus sts = sdk().encodeQueryIOSurf(session, &video_param, &pool.request);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        GST_WARNING_OBJECT(element, "%s", kPartialAcceleration);
    else if (sts < MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Could not query UI Surface: %i", int(sts));
        return false;
    }
    // Adds one surface for each operation that may be in flight, as pictures still being encoded
    // keep theirs occupied. A suggestion of 6 with AsyncDepth 4 gives 10.
    pool.request.NumFrameSuggested = mfxU16(pool.request.NumFrameSuggested + video_param.AsyncDepth);
    sts = alloc_surfaces();
    if (sts != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Could not query allocate working surfaces: %i", int(sts));
        return false;
    }
    sts = sdk().encodeInit(session, &video_param);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        GST_WARNING_OBJECT(element, "%s", kPartialAcceleration);
    else if (sts != MFX_ERR_NONE && sts != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM)
    {
        GST_ERROR_OBJECT(element, "Could not init encoder: %i", int(sts));
        return false;
    }
    mfxVideoParam current;
    std::memset(&current, 0, sizeof current);
    sts = sdk().encodeGetVideoParam(session, &current);
    if (sts != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Could not get output video parameter: %i", int(sts));
        return false;
    }
    // Read after initialisation because the encoder may choose the size itself. encode_surface
    // multiplies it by 1000 to get bytes.
    buffer_size_kb = current.mfx.BufferSizeInKB;
    // A recovery reopens the encoder with the same settings, so the caps already sent downstream
    // stand. If they had not been sent yet, the flag is still set from before.
    if (!restart)
        output_state_dirty = true;
    return true;
}

// Passes video_param, as last built, to the open encoder. The drain comes first because a reset
// discards pictures still inside the encoder. Without an encoder there is nothing to do, which is
// the case while the construct properties are set.
bool QuickSyncVideoEncoderImpl::reset()
{
    if (!encode)
        return true;
    drain();
    const mfxStatus sts = sdk().encodeReset(session, &video_param);
    if (sts == MFX_ERR_NONE || sts == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM)
        return true;
    // The encoder cannot take these parameters in place, for instance when they need more memory
    // than it reserved. It is then closed and opened again. close_encoder clears the encode flag,
    // so it must be set again before init.
    if (sts == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM)
    {
        drain();
        close_encoder();
        encode = true;
        return init(false);
    }
    if (sts < MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "Could not reset video encoder: %i", int(sts));
        return false;
    }
    GST_WARNING_OBJECT(element, "Warning during video encoder reset: %i", int(sts));
    return true;
}

// Publishes the caps and the avcC record once per newly opened encoder. encode_frame calls it
// after a submission and before it pushes tasks, so that downstream knows the format before the
// first buffer reaches it.
void QuickSyncVideoEncoderImpl::set_output_state()
{
    if (!output_state_dirty)
        return;
    GstCaps* caps = gst_caps_from_string(entry->caps);
    // The base class takes over the caps and returns a reference to the state, which is released
    // at the end.
    GstVideoCodecState* state = gst_video_encoder_set_output_state(encoder(), caps, nullptr);
    if (entry->codec == MFX_CODEC_AVC)
    {
        mfxU8 sps[kParameterSetBufferSize];
        mfxU8 pps[kParameterSetBufferSize];
        mfxExtCodingOptionSPSPPS parameterSets;
        // The SDK fills SPS and PPS into the buffers given here and changes the two sizes from
        // capacity to bytes written.
        std::memset(&parameterSets, 0, sizeof parameterSets);
        parameterSets.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
        parameterSets.Header.BufferSz = sizeof parameterSets;
        parameterSets.SPSBuffer = sps;
        parameterSets.PPSBuffer = pps;
        parameterSets.SPSBufSize = kParameterSetBufferSize;
        parameterSets.PPSBufSize = kParameterSetBufferSize;
        mfxExtBuffer* attached[] = {&parameterSets.Header};
        mfxVideoParam current;
        std::memset(&current, 0, sizeof current);
        current.ExtParam = attached;
        current.NumExtParam = 1;
        const mfxStatus sts = sdk().encodeGetVideoParam(session, &current);
        // The sizes and pointers come back from the driver, so they are checked before the record
        // is built: a size above 4096 would make the copy read past the stack buffers.
        if (sts != MFX_ERR_NONE)
            GST_ERROR_OBJECT(element, "Could not get video parameters from encoder: %i", int(sts));
        else if (parameterSets.SPSBufSize > kParameterSetBufferSize ||
                 parameterSets.PPSBufSize > kParameterSetBufferSize || parameterSets.SPSBuffer != sps ||
                 parameterSets.PPSBuffer != pps)
            GST_ERROR_OBJECT(element, "Encoder returned SPS or PPS beyond their buffers (%u, %u bytes)",
                             unsigned(parameterSets.SPSBufSize), unsigned(parameterSets.PPSBufSize));
        else if (GstBuffer* codec_data =
                     QS::create_h264_codec_data(sps, parameterSets.SPSBufSize, pps, parameterSets.PPSBufSize))
        {
            if (state->codec_data)
                gst_buffer_unref(state->codec_data);
            state->codec_data = codec_data;
        }
    }
    // The visible size, not the padded one. Readers of the output state would otherwise see 1088
    // rows for a picture of 1080.
    state->info.width = video_param.mfx.FrameInfo.CropW;
    state->info.height = video_param.mfx.FrameInfo.CropH;
    state->info.fps_n = GST_VIDEO_INFO_FPS_N(&input_info);
    state->info.fps_d = GST_VIDEO_INFO_FPS_D(&input_info);
    state->info.par_n = GST_VIDEO_INFO_PAR_N(&input_info);
    state->info.par_d = GST_VIDEO_INFO_PAR_D(&input_info);
    gst_video_codec_state_unref(state);
    output_state_dirty = false;
}

// Corrects a wrong or missing frame rate from the last 20 PTS distances, since rate control relies
// on it. With 60/1 in the caps and pictures 40 ms apart, both averages are 40000000 ns against
// 16666666 expected, and the rate becomes 25/1.
void QuickSyncVideoEncoderImpl::check_framerate()
{
    if (durations.size() < kMaxDurations)
        return;
    const gint fps_n = GST_VIDEO_INFO_FPS_N(&input_info);
    const gint fps_d = GST_VIDEO_INFO_FPS_D(&input_info);
    const gint64 expected = gint64(gst_util_uint64_scale(GST_SECOND, fps_d, fps_n));
    guint64 sum10 = 0, sum20 = 0;
    // One pass gives the sum of the 20 distances and that of the newest 10. The window is full
    // here, so size minus 10 cannot wrap.
    for (std::size_t i = 0; i < durations.size(); ++i)
    {
        sum20 += durations[i];
        if (i >= durations.size() - 10)
            sum10 += durations[i];
    }
    const gint64 a10 = gint64(sum10 / 10);
    const gint64 a20 = gint64(sum20 / 20);
    // Leaves the rate alone if the two averages differ by 1 ms or more, as the pace is then still
    // changing, or if the measured duration is already within 1 ms of the expected one.
    if (std::abs(a10 - a20) >= 1000000 || std::abs(a20 - expected) < 1000000 || a20 <= 0)
        return;
    static const struct
    {
        gint n, d;
    } rates[] = {{24000, 1001}, {30000, 1001}, {60000, 1001}, {25, 1}, {50, 1}};
    // Fallback in thousandths of a frame per second: an average of 100000000 ns gives 10000/1000,
    // which is 10 frames per second. A standard rate whose duration lies within 1 ms replaces it.
    gint n = gint(1000000000000LL / a20);
    gint d = 1000;
    for (const auto& rate : rates)
    {
        const gint64 duration = gint64(gst_util_uint64_scale(GST_SECOND, rate.d, rate.n));
        if (std::abs(duration - a20) <= 999999)
        {
            n = rate.n;
            d = rate.d;
            break;
        }
    }
    GST_WARNING_OBJECT(element, "Adjusting framerate from %i/%i to %i/%i", fps_n, fps_d, n, d);
    // The new rate goes into input_info first because update_video_param reads it from there. The
    // reset then drains the encoder and may even reopen it, with a new set of surfaces.
    GST_VIDEO_INFO_FPS_N(&input_info) = n;
    GST_VIDEO_INFO_FPS_D(&input_info) = d;
    if (update_video_param())
        reset();
}

GstFlowReturn QuickSyncVideoEncoderImpl::handle_frame(GstVideoCodecFrame* frame)
{
    // The list takes its own reference, as encode_frame consumes the one passed in. The frame must
    // be listed before it is encoded, so that a device lost during this very call still finds it
    // for the replay.
    submitted.push_back(gst_video_codec_frame_ref(frame));
    return recover_if_necessary(encode_frame(frame));
}

// Copies one picture into a free surface, submits it, and pushes finished tasks once enough are
// queued. It consumes the reference to the frame on each path, including the errors, and
// recover_if_necessary relies on that when it replays frames.
GstFlowReturn QuickSyncVideoEncoderImpl::encode_frame(GstVideoCodecFrame* frame)
{
    const GstClockTime pts = frame->pts;
    // GstClockTime is unsigned, so the test for a later PTS also keeps a step backwards from
    // wrapping into a huge distance.
    if (GST_CLOCK_TIME_IS_VALID(last_pts) && GST_CLOCK_TIME_IS_VALID(pts) && pts > last_pts)
    {
        durations.push_back(pts - last_pts);
        while (durations.size() > kMaxDurations)
            durations.pop_front();
    }
    last_pts = pts;
    if (!GST_CLOCK_TIME_IS_VALID(pts))
    {
        GST_ERROR_OBJECT(element, "Incoming frame has no PTS. This is very wrong.");
        gst_video_codec_frame_unref(frame);
        return GST_FLOW_ERROR;
    }
    if (use_dts_queue)
    {
        // Starts the queue one frame duration, at most 100 ms, before the first PTS. At 25 frames
        // per second and a first PTS of 1 s, the queue begins 0.96 s, 1 s, 1.04 s, so each output
        // gets a DTS one frame early, which leaves room for reordered pictures.
        if (!dts_queue_made)
        {
            dts_queue_made = true;
            const GstClockTime d = std::min<GstClockTime>(
                gst_util_uint64_scale(GST_SECOND, GST_VIDEO_INFO_FPS_D(&input_info), GST_VIDEO_INFO_FPS_N(&input_info)),
                100 * GST_MSECOND);
            dts_queue.push_back(pts > d ? pts - d : 0);
        }
        dts_queue.push_back(pts);
    }
    // Must come before a surface is picked: it can reset the encoder, which may free the whole
    // pool and allocate a new one.
    check_framerate();

    mfxFrameSurface1* surface = pool.get_free();
    if (!surface)
    {
        GST_ERROR_OBJECT(element, "No available surface");
        gst_video_codec_frame_unref(frame);
        return GST_FLOW_ERROR;
    }
    mfxFrameData data;
    std::memset(&data, 0, sizeof data);
    if (allocator->Lock(allocator->pthis, surface->Data.MemId, &data) != MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "No available surface");
        gst_video_codec_frame_unref(frame);
        return GST_FLOW_ERROR;
    }
    // A buffer with exactly the padded NV12 size is copied in one go. For a surface of 1920x1088
    // that is 1920 * 1088 * 12 / 8 = 3133440 bytes. Any other buffer is mapped and copied row by
    // row.
    const gsize W = QS::align(surface->Info.Width, 32);
    const gsize H = QS::align(surface->Info.Height, 32);
    const gsize pitch = data.Pitch;
    GstBuffer* input = frame->input_buffer;
    const bool nv12 = GST_VIDEO_INFO_FORMAT(&input_info) == GST_VIDEO_FORMAT_NV12;
    if (nv12 && gst_buffer_get_size(input) == W * H * 12 / 8)
        gst_buffer_extract(input, 0, data.Y, W * H * 12 / 8);
    else
    {
        GstVideoFrame in;
        if (gst_video_frame_map(&in, &input_info, input, GST_MAP_READ))
        {
            // Rows that both the picture and the surface have.
            const guint rows = std::min<guint>(surface->Info.CropH, GST_VIDEO_FRAME_HEIGHT(&in));
            // Chroma has half the rows, rounded up, so an odd last luma row keeps its colour: 5
            // rows need 3 chroma rows.
            const guint chroma_rows = std::min<guint>((rows + 1) / 2, GST_VIDEO_FRAME_COMP_HEIGHT(&in, 1));
            // The smaller of both strides, so that a row neither reads past the source nor runs
            // over the next surface row.
            const gsize luma = std::min<gsize>(pitch, GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0));
            const auto* y = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 0));
            for (guint row = 0; row < rows; ++row)
                std::memcpy(data.Y + row * pitch, y + gsize(row) * GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0), luma);
            if (nv12)
            {
                const gsize chroma = std::min<gsize>(pitch, GST_VIDEO_FRAME_PLANE_STRIDE(&in, 1));
                const auto* uv = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 1));
                for (guint row = 0; row < chroma_rows; ++row)
                    std::memcpy(data.UV + row * pitch, uv + gsize(row) * GST_VIDEO_FRAME_PLANE_STRIDE(&in, 1),
                                chroma);
            }
            else
            {
                // The limit is half the pitch, because each U and V sample pair takes two bytes in
                // the interleaved surface row.
                const gsize samples = std::min<gsize>(
                    pitch / 2, std::min(GST_VIDEO_FRAME_PLANE_STRIDE(&in, 1), GST_VIDEO_FRAME_PLANE_STRIDE(&in, 2)));
                const auto* u = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 1));
                const auto* v = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 2));
                for (guint row = 0; row < chroma_rows; ++row)
                    QS::interleave_uv(u + gsize(row) * GST_VIDEO_FRAME_PLANE_STRIDE(&in, 1),
                                      v + gsize(row) * GST_VIDEO_FRAME_PLANE_STRIDE(&in, 2), data.UV + row * pitch,
                                      samples);
            }
            gst_video_frame_unmap(&in);
        }
    }
    allocator->Unlock(allocator->pthis, surface->Data.MemId, &data);
    // The encoder carries this time along to the bit stream. push_task gets the PTS of the coded
    // picture back from there, which is how it copes with reordering.
    surface->Data.TimeStamp = QS::to_mfx_time(pts);

    const bool force = GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame);
    const mfxStatus sts = encode_surface(surface, force);
    // The pixels now live in the surface, so this reference can go. The submitted list still holds
    // the frame.
    gst_video_codec_frame_unref(frame);
    if (sts == MFX_ERR_DEVICE_LOST || sts == MFX_ERR_DEVICE_FAILED)
    {
        log_device_lost(sts);
        device_lost = true;
        return GST_FLOW_ERROR;
    }
    // "More data" is normal here: the encoder has kept the picture, for instance to reorder
    // B-frames, and gives no output for it yet.
    if (sts < MFX_ERR_NONE && sts != MFX_ERR_MORE_DATA)
    {
        GST_ERROR_OBJECT(element, "EncodeFrameAsync returned with error %i", int(sts));
        return GST_FLOW_ERROR;
    }
    set_output_state();
    // Up to AsyncDepth - 1 tasks stay queued so the encoder can work in parallel. With a depth of
    // 4, the fourth task makes this call wait for the oldest. A depth of 0 is taken as 1.
    const std::size_t depth = video_param.AsyncDepth ? video_param.AsyncDepth : 1;
    GstFlowReturn result = GST_FLOW_OK;
    while (tasks.size() >= depth)
    {
        const std::size_t before = tasks.size();
        result = push_task();
        // A task that is not ready yet stays; the next frame asks again.
        if (result != GST_FLOW_OK || tasks.size() == before)
            break;
    }
    return result;
}

// Submits one surface, or asks for a buffered picture when surface is null, and repeats the call
// while the SDK wants a retry. A task is queued whenever a sync point comes back. The last status
// is returned: positive values are warnings, and "more data" means that no output was due.
mfxStatus QuickSyncVideoEncoderImpl::encode_surface(mfxFrameSurface1* surface, bool force_key_frame)
{
    auto bitstream = std::make_unique<QS::Bitstream>();
    bitstream->reserve(std::size_t(buffer_size_kb) * 1000);
    mfxStatus sts = MFX_ERR_NONE;
    mfxSyncPoint sync = nullptr;
    // Ends through a break. The limit is tested after the call, so a submission runs at most 1001
    // times.
    for (unsigned round = 0;; ++round)
    {
        mfxEncodeCtrl control;
        std::memset(&control, 0, sizeof control);
        if (force_key_frame)
            control.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
        sync = nullptr;
        sts = sdk().encodeFrameAsync(session, &control, surface, bitstream.get(), &sync);
        if (round >= kMaxResubmissions)
            break;
        if (sts == MFX_ERR_NOT_ENOUGH_BUFFER)
        {
            mfxVideoParam current;
            std::memset(&current, 0, sizeof current);
            const mfxStatus got = sdk().encodeGetVideoParam(session, &current);
            if (got != MFX_ERR_NONE)
            {
                GST_ERROR_OBJECT(element, "Could not get output video parameter: %i", int(got));
                break;
            }
            buffer_size_kb = current.mfx.BufferSizeInKB;
            // The new room is the old free room plus one full buffer, so each retry gets more than
            // the last. With 500000 bytes free and a reported size of 500, 1000000 are requested.
            // The new size is also kept for later submissions.
            const std::size_t free_bytes = bitstream->MaxLength - bitstream->DataLength;
            if (!bitstream->reserve(free_bytes + std::size_t(current.mfx.BufferSizeInKB) * 1000))
                break;
            continue;
        }
        // A warning that comes with a sync point has accepted the picture. Submitting again would
        // encode it twice.
        if (sts > MFX_ERR_NONE && sync)
        {
            GST_WARNING_OBJECT(element, "EncodeFrameAsync warning: %i (have output)", int(sts));
            break;
        }
        // The device has no capacity at the moment. The pause of 1 ms keeps the retries from
        // spinning and stretches 1000 of them to about a second.
        if (sts == MFX_WRN_DEVICE_BUSY)
        {
            g_usleep(1000);
            continue;
        }
        if (sts > MFX_ERR_NONE)
        {
            GST_WARNING_OBJECT(element, "EncodeFrameAsync warning: %i", int(sts));
            continue;
        }
        break;
    }
    // The bit stream moves into the task because the encoder may still be writing to it. Without a
    // sync point it has no further use and is freed on return.
    if (sync)
        tasks.push_back({sync, std::move(bitstream)});
    return sts;
}

// Gives the oldest submitted frame that has no bit stream yet, with a new reference for the
// caller, or null. The choice ignores timestamps: finish_frames puts the times right afterwards.
GstVideoCodecFrame* QuickSyncVideoEncoderImpl::next_frame_for_output()
{
    for (GstVideoCodecFrame* frame : submitted)
        if (std::find(pending.begin(), pending.end(), frame) == pending.end())
            return gst_video_codec_frame_ref(frame);
    return nullptr;
}

// Waits for the oldest task and attaches its data to a frame. On success the task is removed. If
// it is not ready, the result is still OK and the task stays, so callers compare the queue's size
// before and after to notice that. On an error the task also stays in front.
GstFlowReturn QuickSyncVideoEncoderImpl::push_task()
{
    Task& task = tasks.front();
    // Waits up to 60 seconds. A positive status means that the operation is still running.
    const mfxStatus sts = sdk().syncOperation(session, task.sync, 60000);
    if (sts > MFX_ERR_NONE)
        return GST_FLOW_OK;
    if (sts == MFX_ERR_DEVICE_LOST || sts == MFX_ERR_DEVICE_FAILED)
    {
        log_device_lost(sts);
        device_lost = true;
        return GST_FLOW_ERROR;
    }
    if (sts < MFX_ERR_NONE)
    {
        GST_ERROR_OBJECT(element, "SyncOperation failed with %i", int(sts));
        return GST_FLOW_ERROR;
    }
    const QS::Bitstream& bitstream = *task.bitstream;
    // The offset is checked before it is subtracted, since the fields are unsigned and the
    // difference could wrap to a huge value that passes the length test.
    if (!bitstream.Data || bitstream.DataOffset > bitstream.MaxLength ||
        bitstream.DataLength > bitstream.MaxLength - bitstream.DataOffset)
    {
        GST_ERROR_OBJECT(element, "Encoded bit stream runs past its buffer (offset %u, length %u, size %u)",
                         bitstream.DataOffset, bitstream.DataLength, bitstream.MaxLength);
        return GST_FLOW_ERROR;
    }
    GstVideoCodecFrame* frame = next_frame_for_output();
    if (!frame)
    {
        GST_ERROR_OBJECT(element, "No available frame for output");
        return GST_FLOW_ERROR;
    }
    GstBuffer* out = QS::convert_byte_stream_to_avc(bitstream.Data + bitstream.DataOffset, bitstream.DataLength);
    // The PTS of the picture that was coded, which with B-frames is often not that of the frame it
    // is attached to.
    GST_BUFFER_PTS(out) = QS::from_mfx_time(bitstream.TimeStamp);
    if (use_dts_queue)
    {
        if (!dts_queue.empty())
        {
            const GstClockTime dts = round_to_mfx_grid(dts_queue.front());
            GST_BUFFER_DTS(out) = dts;
            // A PTS may not lie before its DTS. When the assumed lead of one frame is too short,
            // the PTS is raised to the DTS and the queue entry stays, so that the next picture
            // gets it as well.
            if (GST_BUFFER_PTS(out) < dts)
            {
                GST_WARNING_OBJECT(element, "Assumed wrong b-pyramid level, will have to output same DTS twice");
                GST_BUFFER_PTS(out) = dts;
            }
            else
                dts_queue.pop_front();
        }
        else
            GST_WARNING_OBJECT(element, "No entries in DTS queue, can not generate DTS");
    }
    else
        GST_BUFFER_DTS(out) = QS::from_mfx_time(mfxU64(bitstream.DecodeTimeStamp));
    if (bitstream.FrameType & MFX_FRAMETYPE_IDR)
        GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
    if (frame->output_buffer)
        gst_buffer_unref(frame->output_buffer);
    frame->output_buffer = out;
    // Must come last: task and bitstream refer into the front element, which is destroyed here.
    tasks.pop_front();
    return finish_frames(frame);
}

// Hands frames to the base class in groups whose input times and output times are the same set. It
// takes over the reference to the frame. A null frame means the end of a drain and finishes
// whatever is held back.
GstFlowReturn QuickSyncVideoEncoderImpl::finish_frames(GstVideoCodecFrame* frame)
{
    if (frame)
        pending.push_back(frame);
    // What remains in this set are pending frames whose own picture has not come out. Take frames
    // with PTS 1, 2, 3 and coded pictures in the order 3, 1, 2: after the first {1} waits, after
    // the second {2}, and after the third the set is empty and the three frames go out together.
    std::multiset<GstClockTime> waiting;
    for (GstVideoCodecFrame* f : pending)
        waiting.insert(round_to_mfx_grid(f->pts));
    for (GstVideoCodecFrame* f : pending)
        waiting.erase(GST_BUFFER_PTS(f->output_buffer));
    if (!waiting.empty() && frame)
        return GST_FLOW_OK;

    GstFlowReturn result = GST_FLOW_OK;
    std::list<GstVideoCodecFrame*> finishing;
    // The pending list is emptied before frames are passed on, so it never names a frame whose
    // reference has been given away.
    finishing.swap(pending);
    for (GstVideoCodecFrame* f : finishing)
    {
        auto it = std::find(submitted.begin(), submitted.end(), f);
        if (it != submitted.end())
        {
            // Releases the reference of the submitted list. From here on, a recovery will not
            // encode this frame again.
            gst_video_codec_frame_unref(*it);
            submitted.erase(it);
        }
        // The base class stamps the output buffer with the frame's times, so the frame must take
        // over those of the picture it carries.
        f->pts = GST_BUFFER_PTS(f->output_buffer);
        f->dts = GST_BUFFER_DTS(f->output_buffer);
        result = gst_video_encoder_finish_frame(encoder(), f);
    }
    return result;
}

// Pushes tasks until the queue is empty, one fails, or one is not ready in time. With recover set,
// a lost device is repaired on the way and the frames are encoded again. Tasks left over at the
// end are discarded.
GstFlowReturn QuickSyncVideoEncoderImpl::push_tasks(bool recover)
{
    GstFlowReturn result = GST_FLOW_OK;
    while (!tasks.empty() && result == GST_FLOW_OK)
    {
        const std::size_t before = tasks.size();
        result = recover ? recover_if_necessary(push_task()) : push_task();
        if (tasks.size() == before && result == GST_FLOW_OK)
            break;
    }
    free_tasks();
    return result;
}

// Gets each buffered picture out of the encoder: first the queued tasks, then those the encoder
// held back. The encoder stays open, so reset and set_format use this before they change it.
GstFlowReturn QuickSyncVideoEncoderImpl::drain()
{
    if (!encode || !session)
        return finish_frames(nullptr);
    push_tasks(true);
    for (unsigned round = 0; round < kMaxResubmissions; ++round)
    {
        // A null surface tells the encoder that no input follows. It then returns one held picture
        // per call and finally "more data", which is negative and ends the loop.
        const mfxStatus sts = encode_surface(nullptr, false);
        if (sts < MFX_ERR_NONE && sts != MFX_ERR_MORE_DATA)
            GST_ERROR_OBJECT(element, "EncodeFrameAsync returned with error %i during drain", int(sts));
        push_tasks(true);
        if (sts < MFX_ERR_NONE)
            break;
    }
    return finish_frames(nullptr);
}

// Passes results through unless they are an error caused by a lost device. In that case it
// rebuilds session and encoder, encodes the submitted frames again, and repeats this up to five
// times while the device keeps getting lost.
GstFlowReturn QuickSyncVideoEncoderImpl::recover_if_necessary(GstFlowReturn result)
{
    for (int attempt = 1; result == GST_FLOW_ERROR; ++attempt)
    {
        if (!device_lost)
            return GST_FLOW_ERROR;
        GST_WARNING_OBJECT(element, "Something went wrong: Recovery attempt %i, %i frame(s) will be reencoded",
                           attempt, int(submitted.size()));
        // Output made by the lost encoder is dropped, because these frames are encoded again and
        // get new buffers. The frames themselves live on through the submitted list.
        for (GstVideoCodecFrame* frame : pending)
        {
            if (frame->output_buffer)
                gst_buffer_unref(frame->output_buffer);
            frame->output_buffer = nullptr;
        }
        std::list<GstVideoCodecFrame*> copy;
        // stop releases the references of the submitted list, so the frames are kept alive by
        // references of this copy.
        for (GstVideoCodecFrame* frame : submitted)
            copy.push_back(gst_video_codec_frame_ref(frame));
        stop();
        if (!start(true))
        {
            GST_ERROR_OBJECT(element, "Starting encoder has failed, giving up");
            for (GstVideoCodecFrame* frame : copy)
                gst_video_codec_frame_unref(frame);
            return GST_FLOW_ERROR;
        }
        encode = true;
        last_pts = GST_CLOCK_TIME_NONE;
        durations.clear();
        if (!update_video_param() || !init(true))
        {
            GST_ERROR_OBJECT(element, "Re-initialising the encoder has failed, giving up");
            for (GstVideoCodecFrame* frame : copy)
                gst_video_codec_frame_unref(frame);
            return GST_FLOW_ERROR;
        }
        // stop left the submitted list empty, so the swap restores the frames together with the
        // references of the copy, and nothing is left over to release.
        submitted.swap(copy);
        device_lost = false;
        result = GST_FLOW_OK;
        // encode_frame takes the reference it is given.
        std::list<GstVideoCodecFrame*> again;
        // The replay walks over a separate list, because encode_frame may finish frames and erase
        // them from the submitted list while the loop is running.
        for (GstVideoCodecFrame* frame : submitted)
            again.push_back(gst_video_codec_frame_ref(frame));
        for (auto it = again.begin(); it != again.end(); ++it)
        {
            // After a failure the remaining frames are not encoded, but their extra references
            // still have to be released. They stay in the submitted list for the next attempt.
            if (result != GST_FLOW_OK)
            {
                gst_video_codec_frame_unref(*it);
                continue;
            }
            result = encode_frame(*it);
        }
        // Either the replay worked or it failed for another reason than the device. Trying again
        // would not help in the second case.
        if (!device_lost)
            return result;
        if (attempt == kRecoveryAttempts)
        {
            GST_ERROR_OBJECT(element, "%i Recovery attempts have failed; Giving up", attempt);
            return GST_FLOW_ERROR;
        }
        g_usleep(recoveryDelay);
    }
    return result;
}

// The element.

static GObject* quick_sync_video_encoder_constructor(GType type, guint n, GObjectConstructParam* properties)
{
    // The probe runs before the parent constructor, so on an unsuitable machine no instance is
    // created and neither instance init nor finalize runs.
    auto* klass = static_cast<QuickSyncVideoEncoderClass*>(g_type_class_peek(type));
    if (!encoder_available(klass->entry))
        return nullptr;
    return G_OBJECT_CLASS(quick_sync_video_encoder_parent_class)->constructor(type, n, properties);
}

static void quick_sync_video_encoder_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    QuickSyncVideoEncoderImpl* impl = QUICK_SYNC_VIDEO_ENCODER(object)->impl;
    int* field = nullptr;
    switch (id)
    {
    case PROP_TARGET_USAGE:
        // The enum properties are just stored. update_video_param reads them when it next builds
        // the parameters.
        impl->target_usage = g_value_get_enum(value);
        return;
    case PROP_RATE_CONTROL:
        impl->rate_control = g_value_get_enum(value);
        return;
    case PROP_BITRATE:
        field = &impl->bitrate;
        break;
    case PROP_CQP:
        field = &impl->cqp;
        break;
    case PROP_ICQ:
        field = &impl->icq;
        break;
    case PROP_KEY_INT:
        field = &impl->key_int;
        break;
    case PROP_NUM_REF_FRAMES:
        field = &impl->num_ref_frames;
        break;
    case PROP_GOP_REF_DIST:
        field = &impl->gop_ref_dist;
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    // The streaming thread uses the same encoder state.
    GST_VIDEO_ENCODER_STREAM_LOCK(object);
    *field = g_value_get_int(value);
    impl->reset();
    GST_VIDEO_ENCODER_STREAM_UNLOCK(object);
}

static void quick_sync_video_encoder_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    const QuickSyncVideoEncoderImpl* impl = QUICK_SYNC_VIDEO_ENCODER(object)->impl;
    switch (id)
    {
    case PROP_TARGET_USAGE:
        g_value_set_enum(value, impl->target_usage);
        break;
    case PROP_RATE_CONTROL:
        g_value_set_enum(value, impl->rate_control);
        break;
    case PROP_BITRATE:
        g_value_set_int(value, impl->bitrate);
        break;
    case PROP_CQP:
        g_value_set_int(value, impl->cqp);
        break;
    case PROP_ICQ:
        g_value_set_int(value, impl->icq);
        break;
    case PROP_KEY_INT:
        g_value_set_int(value, impl->key_int);
        break;
    case PROP_NUM_REF_FRAMES:
        g_value_set_int(value, impl->num_ref_frames);
        break;
    case PROP_GOP_REF_DIST:
        g_value_set_int(value, impl->gop_ref_dist);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void quick_sync_video_encoder_finalize(GObject* object)
{
    QuickSyncVideoEncoder* self = QUICK_SYNC_VIDEO_ENCODER(object);
    // Deleted before the parent's finalize, because the destructor stops the encoder and still
    // uses the element.
    delete self->impl;
    self->impl = nullptr;
    G_OBJECT_CLASS(quick_sync_video_encoder_parent_class)->finalize(object);
}

static gboolean quick_sync_video_encoder_start(GstVideoEncoder* encoder)
{
    return QUICK_SYNC_VIDEO_ENCODER(encoder)->impl->start(false);
}

static gboolean quick_sync_video_encoder_stop(GstVideoEncoder* encoder)
{
    return QUICK_SYNC_VIDEO_ENCODER(encoder)->impl->stop();
}

static gboolean quick_sync_video_encoder_set_format(GstVideoEncoder* encoder, GstVideoCodecState* state)
{
    return QUICK_SYNC_VIDEO_ENCODER(encoder)->impl->set_format(state);
}

static GstFlowReturn quick_sync_video_encoder_handle_frame(GstVideoEncoder* encoder, GstVideoCodecFrame* frame)
{
    return QUICK_SYNC_VIDEO_ENCODER(encoder)->impl->handle_frame(frame);
}

static GstFlowReturn quick_sync_video_encoder_finish(GstVideoEncoder* encoder)
{
    return QUICK_SYNC_VIDEO_ENCODER(encoder)->impl->drain();
}

static void quick_sync_video_encoder_init(GTypeInstance* instance, gpointer)
{
    QuickSyncVideoEncoder* self = QUICK_SYNC_VIDEO_ENCODER(instance);
    // Instance init runs before GObject sets the construct properties, so the setter already finds
    // this object.
    self->impl = new QuickSyncVideoEncoderImpl(self);
}

static void quick_sync_video_encoder_class_init(gpointer klass, gpointer data)
{
    auto* self = static_cast<QuickSyncVideoEncoderClass*>(klass);
    const auto* entry = static_cast<const QuickSyncEncoderEntry*>(data);
    // The class data given at registration is the table row. Constructor and implementation read
    // it back through the class.
    self->entry = entry;
    quick_sync_video_encoder_parent_class = static_cast<GstVideoEncoderClass*>(g_type_class_peek_parent(klass));

    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstVideoEncoderClass* encoder = GST_VIDEO_ENCODER_CLASS(klass);
    object->constructor = quick_sync_video_encoder_constructor;
    object->set_property = quick_sync_video_encoder_set_property;
    object->get_property = quick_sync_video_encoder_get_property;
    object->finalize = quick_sync_video_encoder_finalize;
    encoder->start = GST_DEBUG_FUNCPTR(quick_sync_video_encoder_start);
    encoder->stop = GST_DEBUG_FUNCPTR(quick_sync_video_encoder_stop);
    encoder->set_format = GST_DEBUG_FUNCPTR(quick_sync_video_encoder_set_format);
    encoder->handle_frame = GST_DEBUG_FUNCPTR(quick_sync_video_encoder_handle_frame);
    encoder->finish = GST_DEBUG_FUNCPTR(quick_sync_video_encoder_finish);

    // G_PARAM_CONSTRUCT makes GObject set each default through the setter when an element is
    // created. The defaults below therefore win over the initial values in the implementation and
    // should be kept equal to them. The names are literals, so GLib need not copy them.
    const GParamFlags flags =
        GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object, PROP_TARGET_USAGE,
                                    g_param_spec_enum("target-usage", "Target Usage",
                                                      "Whether to priorize speed or quality",
                                                      quick_sync_target_usage_get_type(), 4, flags));
    g_object_class_install_property(object, PROP_RATE_CONTROL,
                                    g_param_spec_enum("rate-control-method", "Rate Control Method", nullptr,
                                                      quick_sync_rate_control_get_type(), 9, flags));
    // The upper limit of 61440 fits the 16-bit TargetKbps field, into which the value is cast.
    g_object_class_install_property(object, PROP_BITRATE,
                                    g_param_spec_int("bitrate", "Average Bitrate", "Encoding bitrate in kbps", 0,
                                                     61440, 2000, flags));
    g_object_class_install_property(
        object, PROP_CQP,
        g_param_spec_int("cqp", "Constant Quantization Parameter",
                         "Constant Quantization Parameter (1 - best ... 51 - worst)", 1, 51, 25, flags));
    g_object_class_install_property(
        object, PROP_ICQ,
        g_param_spec_int("icq", "Intelligent Constant Quality",
                         "Intelligent Constant Quality (1 - best ... 51 - worst)", 1, 51, 25, flags));
    g_object_class_install_property(object, PROP_KEY_INT,
                                    g_param_spec_int("key-int", "Keyframe Interval", "Keyframe Interval in frames", 0,
                                                     10000, 120, flags));
    g_object_class_install_property(
        object, PROP_NUM_REF_FRAMES,
        g_param_spec_int("num-ref-frames", "Number of B-Frames", nullptr, 0, 16, 4, flags));
    g_object_class_install_property(
        object, PROP_GOP_REF_DIST,
        g_param_spec_int("gop-ref-dist", "Distance between I- or P- key frames", nullptr, 0, 16, 4, flags));

    gst_element_class_set_metadata(element, "QuickSyncVideoEncoder", "Encoder", "QuickSync based video encoder",
                                   "Ombrik");
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                      gst_caps_from_string("video/x-raw, format = (string) { NV12, I420 }, "
                                                           "width = (int) [ 1, max ], height = (int) [ 1, max ], "
                                                           "framerate = (fraction) [ 0, max ]")));
    // The template comes from the table row, so it matches the caps that set_output_state
    // announces later.
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                                     gst_caps_from_string(entry->caps)));
}

// Registers one element type per table row, passing the row as class data. Rank NONE keeps
// automatic plugging from choosing these encoders, so an application has to ask for them by name.
gboolean quick_sync_video_encoders_init(GstPlugin* plugin)
{
    QS::encoder_debug_category();
    for (const QuickSyncEncoderEntry& entry : kEncoders)
    {
        if (entry.codec == 0)
            continue;
        gchar* name = g_strdup_printf("qsvenc_%s", entry.name);
        QS::register_element_type(plugin, name, GST_TYPE_VIDEO_ENCODER, sizeof(QuickSyncVideoEncoderClass),
                                  quick_sync_video_encoder_class_init, &entry, sizeof(QuickSyncVideoEncoder),
                                  quick_sync_video_encoder_init, GST_RANK_NONE);
        g_free(name);
    }
    return TRUE;
}

// Runs the same probe as the element's constructor, so an application can ask before it creates
// one. Each matching call opens and closes a session, and an unknown name gives FALSE without
// touching the SDK.
gboolean quick_sync_video_encoder_is_available(const gchar* factory_name)
{
    for (const QuickSyncEncoderEntry& entry : kEncoders)
    {
        gchar* name = g_strdup_printf("qsvenc_%s", entry.name);
        const bool match = g_strcmp0(name, factory_name) == 0;
        g_free(name);
        if (match)
            return encoder_available(&entry);
    }
    return FALSE;
}

void quick_sync_video_encoder_set_recovery_delay_for_testing(gulong microseconds)
{
    recoveryDelay = microseconds;
}
