// "dshowvideodec_%s": video decoders over the DirectShow decoder graph, one type per codec-table
// row with DirectShow subtypes. A format is accepted exactly when a graph for it can be built.

#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowVideoDecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

// Turns compressed video into raw GStreamer frames by driving a DirectShow decoder graph held in a
// state object. Caps become a DirectShow media type when a state builds its graph, and the same
// state later turns the decoder's output type into GStreamer output caps. handle_frame pushes each
// input buffer into the graph, decoded samples come back through handle_output_sample, and that
// method matches them to pending frames and leaves the flow result in the element for handle_frame
// to return. An accept-caps query builds a pending state that set_format can take over, so the
// element's lock covers both state pointers there.
#define GST_CAT_DEFAULT (DirectShowDecoder::debugCategory())

namespace DirectShowVideoDecoder {

using namespace DirectShow;

namespace {

// Bounds both coded and decoded sizes, which keeps later arithmetic in range: 16384 * 16384 * 3 is
// 805306368 and still fits the 32-bit biSizeImage.
constexpr int max_dimension = 16384;
constexpr gsize max_codec_data = 1024 * 1024;

struct SubtypeFormat
{
    const Guid* subtype;
    GstVideoFormat format;
};
// The output formats this decoder can copy; a subtype without a row here is refused during
// negotiation. RGB32 maps to BGRx because its bytes lie in memory as blue, green, red and one
// unused byte.
const SubtypeFormat subtype_formats[] = {{&MEDIASUBTYPE_I420, GST_VIDEO_FORMAT_I420},
                                         {&MEDIASUBTYPE_YV12, GST_VIDEO_FORMAT_YV12},
                                         {&MEDIASUBTYPE_YUY2, GST_VIDEO_FORMAT_YUY2},
                                         {&MEDIASUBTYPE_RGB32, GST_VIDEO_FORMAT_BGRx}};

// Divides both terms by their greatest common divisor in place, so 11520 and 8640 become 4 and 3.
// If either term is zero both stay as they are, and the return value carries no information.
uint32_t reduce(uint64_t* x, uint64_t* y)
{
    if (*x && *y)
    {
        const uint64_t divisor = std::gcd(*x, *y);
        *x /= divisor;
        *y /= divisor;
    }
    return 0;
}

// Set in class_init and needed by finalize to chain up. One variable serves all registered types
// because they are derived from the same GStreamer base class.
GstVideoDecoderClass* parent_class = nullptr;

// The base class structure must stay the first member, since GObject hands out one pointer that is
// read as either structure. The row is stored per class, so every instance of an element type
// shares it.
struct DShowVideoDecoderClass
{
    GstVideoDecoderClass parent_class;
    const CodecEntry* entry;
};

DShowVideoDecoder* cast(gpointer object)
{
    return reinterpret_cast<DShowVideoDecoder*>(object);
}

const CodecEntry* entry_of(gpointer object)
{
    return reinterpret_cast<DShowVideoDecoderClass*>(G_OBJECT_GET_CLASS(object))->entry;
}

// A missing state, a state without caps and null caps all count as different, so callers need no
// null checks before reading the state after a match.
bool same_caps(const DShowVideoDecoderState* state, GstCaps* caps)
{
    return state && state->caps && caps && gst_caps_is_equal(state->caps, caps);
}

} // namespace

// Reduces an avcC record to its parameter sets, each still preceded by its 2-byte big-endian
// length, and reports the size of the NAL length field used in the stream. The output never
// outgrows the input, because only length-prefixed sets from further along are copied, so out
// needs size bytes.
void transform_h264_codec_data(uint8_t* out, const uint8_t* codec_data, gsize size, gsize* out_size,
                               int* nal_length_size)
{
    *nal_length_size = 4;
    gsize start = 0;
    // Looks for the byte whose upper six bits are all set; its low two bits hold the NAL length
    // size minus one. For 01 64 00 28 FF E1 it stops at index 4 and gives a length size of 4, and
    // the E1 after it announces one SPS.
    while (start < size && (codec_data[start] & 0xFC) != 0xFC)
        ++start;
    // Without that byte and three more after it there is nothing to parse, so the data is passed
    // on unchanged with the default length size of 4.
    if (size - start < 4)
    {
        GST_WARNING("H264 codec data is in unexpected format, doing full copy and hoping for the best");
        std::memcpy(out, codec_data, size);
        *out_size = size;
        return;
    }
    *nal_length_size = (codec_data[start] & 3) + 1;
    gsize read = start + 1;
    gsize written = 0;
    // Copies count sets of a 2-byte length and its bytes; false when one runs past the end.
    auto copy_sets = [&](int count, const char* what) {
        for (int i = 0; i < count; ++i)
        {
            // read never exceeds size here, so the unsigned subtraction can't wrap. This check
            // must also come before the next one, which subtracts 2 more.
            if (size - read < 2)
                return false;
            const gsize length = static_cast<gsize>(codec_data[read]) << 8 | codec_data[read + 1];
            if (size - read - 2 < length)
                return false;
            GST_DEBUG("copy %s %d", what, i);
            std::memcpy(out + written, codec_data + read, length + 2);
            written += length + 2;
            read += length + 2;
        }
        return true;
    };
    const int sps = codec_data[read++] & 0x1F;
    // A truncated SPS list ends the parsing, since the position of the PPS count is then unknown.
    // Sets copied up to that point are kept and counted in out_size.
    if (copy_sets(sps, "SPS") && read < size)
    {
        const int pps = codec_data[read++];
        copy_sets(pps, "PPS");
    }
    *out_size = written;
}

// Builds the format block in a vector first, then writes the common video header over its front
// and copies the whole into a new media type that the caller owns. Returns null for unusable caps,
// sizes out of range or oversized codec data. kept_codec_data is written only for MPEG-1 and
// receives a new reference without releasing an old one, so it must not own a buffer on entry.
MediaType* media_type_from_video_caps(GstCaps* caps, const Guid& subtype, uint32_t format_code,
                                      GstBuffer** kept_codec_data)
{
    GstVideoInfo info;
    if (!caps || gst_caps_get_size(caps) == 0 || !gst_video_info_from_caps(&info, caps))
    {
        gchar* text = caps ? gst_caps_to_string(caps) : g_strdup("(null)");
        GST_WARNING("Could not get video info from caps: %s", text);
        g_free(text);
        return nullptr;
    }
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    const int height = GST_VIDEO_INFO_HEIGHT(&info);
    if (width < 1 || height < 1 || width > max_dimension || height > max_dimension)
        return nullptr;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    int mpegversion = 0;
    const bool mpeg = gst_structure_has_name(structure, "video/mpeg");
    if (mpeg)
        gst_structure_get_int(structure, "mpegversion", &mpegversion);
    GstBuffer* codec_data = nullptr;
    if (const GValue* value = gst_structure_get_value(structure, "codec_data"); value && GST_VALUE_HOLDS_BUFFER(value))
        codec_data = gst_value_get_buffer(value);
    GstMapInfo map = {};
    // Codec data that can't be mapped is treated as absent, and the type is then built without it.
    if (codec_data && !gst_buffer_map(codec_data, &map, GST_MAP_READ))
        codec_data = nullptr;
    if (codec_data && map.size > max_codec_data)
    {
        gst_buffer_unmap(codec_data, &map);
        return nullptr;
    }
    const uint8_t* data = codec_data ? map.data : nullptr;
    const gsize size = codec_data ? map.size : 0;

    // The defaults describe a VideoInfoHeader2 block; the branches below change format_type where
    // the codec needs another layout, and the header code further down relies on that choice.
    std::vector<uint8_t> block;
    Guid format_type = FORMAT_VideoInfo2;
    gsize header_offset = 0;
    // Lays out an MPEG2VIDEOINFO block with the given bytes as its trailing sequence header. Even
    // with no bytes the block is as large as the full structure. Only the fields between the
    // leading VideoInfoHeader2 and the sequence header are filled here, as the leading part is
    // written once the bitmap header is known.
    auto mpeg2_block = [&](const uint8_t* sets, gsize length, uint32_t flags) {
        format_type = FORMAT_MPEG2Video;
        block.assign(std::max<gsize>(sizeof(Mpeg2VideoInfo), mpeg2_video_info_header_offset + length), 0);
        if (length)
            std::memcpy(block.data() + mpeg2_video_info_header_offset, sets, length);
        Mpeg2VideoInfo fixed{};
        fixed.cbSequenceHeader = static_cast<uint32_t>(length);
        fixed.dwFlags = flags;
        std::memcpy(block.data() + sizeof(VideoInfoHeader2), reinterpret_cast<uint8_t*>(&fixed) + sizeof(VideoInfoHeader2),
                    mpeg2_video_info_header_offset - sizeof(VideoInfoHeader2));
    };

    if (gst_structure_has_name(structure, "video/x-h264"))
    {
        // The same size as the codec data is enough, because the transformation only leaves bytes
        // out. Without codec data the type carries no parameter sets and a length size of 4.
        std::vector<uint8_t> sets(size);
        gsize written = 0;
        int nal_length_size = 4;
        if (data)
            transform_h264_codec_data(sets.data(), data, size, &written, &nal_length_size);
        mpeg2_block(sets.data(), written, static_cast<uint32_t>(nal_length_size));
    }
    else if (gst_structure_has_name(structure, "video/x-h265"))
    {
        uint32_t nal_length_size = 4;
        // Reads the length size from byte 21 of an hvcC record, where 0x0F gives 4. Data that is
        // too short or begins like a start code, such as 00 00 00 01, keeps the default of 4.
        if (size >= 22 && (data[0] != 0 || data[1] != 0 || (data[2] > 1 && size > 25)))
            nal_length_size = (data[21] & 3) + 1;
        mpeg2_block(data, size, nal_length_size);
    }
    else if (mpeg && mpegversion == 1)
    {
        // The MPEG-1 format block gets no codec data; the buffer is kept instead, and push_input
        // puts it in front of the input.
        if (codec_data)
            *kept_codec_data = gst_buffer_ref(codec_data);
        format_type = FORMAT_MPEGVideo;
        block.assign(sizeof(Mpeg1VideoInfo), 0);
    }
    else if (mpeg && mpegversion == 2)
    {
        // Must run before the profile and level are stored, because it recreates the block and
        // would reset them to zero.
        mpeg2_block(data, size, 0);
        static const char* const profiles[] = {"simple", "main", "snr", "spatial", "high"};
        static const char* const levels[] = {"low", "main", "high-1440", "high"};
        uint32_t profile = 0, level = 0;
        const char* text = gst_structure_get_string(structure, "profile");
        // Values are the table index plus one, so "main" gives profile 2 and "high-1440" gives
        // level 3. A missing or unknown string leaves 0.
        for (uint32_t i = 0; text && i < G_N_ELEMENTS(profiles); ++i)
            profile = g_str_equal(text, profiles[i]) ? i + 1 : profile;
        text = gst_structure_get_string(structure, "level");
        for (uint32_t i = 0; text && i < G_N_ELEMENTS(levels); ++i)
            level = g_str_equal(text, levels[i]) ? i + 1 : level;
        std::memcpy(block.data() + offsetof(Mpeg2VideoInfo, dwProfile), &profile, 4);
        std::memcpy(block.data() + offsetof(Mpeg2VideoInfo, dwLevel), &level, 4);
    }
    else if ((mpeg && mpegversion == 4) || gst_structure_has_name(structure, "video/x-divx"))
    {
        mpeg2_block(data, size, 0);
    }
    else
    {
        // Remaining codecs carry their codec data directly behind the VideoInfoHeader2. For VC-1
        // data starting with 00 00 01 one zero byte goes in front, which turns the prefix into the
        // four-byte form 00 00 00 01.
        const bool vc1 = format_code == fourccLowFirst("WVC1") || format_code == fourccLowFirst("wvc1");
        const bool pad = vc1 && size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1;
        header_offset = pad ? 1 : 0;
        block.assign(sizeof(VideoInfoHeader2) + header_offset + size, 0);
        if (size)
            std::memcpy(block.data() + sizeof(VideoInfoHeader2) + header_offset, data, size);
    }
    // From here on only the copy in block is used, so the mapping can end.
    if (codec_data)
        gst_buffer_unmap(codec_data, &map);

    BitmapInfoHeader bitmap{};
    // biSize also covers codec data that follows the header: with 36 bytes and the VC-1 padding
    // byte it is 40 + 37 = 77. The MPEG layouts describe their extra data elsewhere, so they keep
    // the plain header size.
    bitmap.biSize = static_cast<uint32_t>(sizeof(BitmapInfoHeader) +
                                          (format_type == FORMAT_VideoInfo2 ? block.size() - sizeof(VideoInfoHeader2) : 0));
    bitmap.biWidth = width;
    bitmap.biHeight = height;
    bitmap.biPlanes = 1;
    bitmap.biBitCount = 24;
    bitmap.biCompression = format_code;
    bitmap.biSizeImage = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3;
    const Rect rect{0, 0, width, height};
    if (format_type == FORMAT_MPEGVideo)
    {
        VideoInfoHeader header{};
        header.rcSource = header.rcTarget = rect;
        header.bmiHeader = bitmap;
        std::memcpy(block.data(), &header, sizeof header);
    }
    else
    {
        VideoInfoHeader2 header{};
        header.rcSource = header.rcTarget = rect;
        header.bmiHeader = bitmap;
        // The picture aspect ratio is the frame size scaled by the pixel aspect ratio: 720x576
        // with 16/15 gives 11520:8640, reduced to 4:3. A zero numerator leaves plain width to
        // height.
        uint64_t x = static_cast<uint64_t>(width), y = static_cast<uint64_t>(height);
        if (GST_VIDEO_INFO_PAR_N(&info) != 0)
        {
            x *= static_cast<uint64_t>(GST_VIDEO_INFO_PAR_N(&info));
            y *= static_cast<uint64_t>(GST_VIDEO_INFO_PAR_D(&info));
        }
        reduce(&x, &y);
        header.dwPictAspectRatioX = static_cast<uint32_t>(x);
        header.dwPictAspectRatioY = static_cast<uint32_t>(y);
        std::memcpy(block.data(), &header, sizeof header);
    }

    MediaType* type = media_type_new(static_cast<uint32_t>(block.size()));
    type->majortype = MEDIATYPE_Video;
    type->subtype = subtype;
    type->bFixedSizeSamples = 0;
    type->bTemporalCompression = 1;
    type->lSampleSize = 1;
    type->formattype = format_type;
    std::memcpy(type->pbFormat, block.data(), block.size());
    return type;
}

// Decides which decoder output can be used, for negotiation as well as for setting up the output.
// The outputs are written only on success, and height keeps its sign, which tells the row
// direction: negative means top-down.
bool video_info_from_media_type(const MediaType* type, GstVideoFormat* format, int* width, int* height)
{
    if (!type || !(type->majortype == MEDIATYPE_Video))
        return false;
    const SubtypeFormat* found = nullptr;
    for (const SubtypeFormat& row : subtype_formats)
    {
        if (*row.subtype == type->subtype)
            found = &row;
    }
    if (!found)
        return false;
    BitmapInfoHeader bitmap{};
    if (type->formattype == FORMAT_VideoInfo)
    {
        VideoInfoHeader header{};
        if (!read_format(type, &header))
            return false;
        bitmap = header.bmiHeader;
    }
    else if (type->formattype == FORMAT_VideoInfo2)
    {
        VideoInfoHeader2 header{};
        if (!read_format(type, &header))
            return false;
        bitmap = header.bmiHeader;
    }
    else
    {
        return false;
    }
    // A picture needs a size; rows may run either way.
    const int64_t rows = std::abs(static_cast<int64_t>(bitmap.biHeight));
    // The row count was taken in 64 bits, so even the smallest 32-bit height has an absolute
    // value. Callers can therefore negate an accepted height without overflow.
    if (bitmap.biWidth < 1 || bitmap.biWidth > max_dimension || rows < 1 || rows > max_dimension)
        return false;
    *format = found->format;
    *width = bitmap.biWidth;
    *height = bitmap.biHeight;
    return true;
}

// Copies one decoded picture into a mapped frame, picking the cheapest way that respects both row
// layouts. A sample shorter than the picture ends the copy early and leaves the rest of the frame
// untouched.
void copy_picture(const uint8_t* data, gsize size, const PictureLayout& layout, GstVideoFrame* frame)
{
    const int width = GST_VIDEO_FRAME_WIDTH(frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(frame);
    if (layout.rgb && (layout.source_stride > 0 || layout.bottom_up))
    {
        // Source rows may be padded or run upwards, so they are copied singly. A source stride of
        // 0 means rows without padding, and only bytes present in both a source row and a pixel
        // row are taken.
        const gsize row = static_cast<gsize>(GST_VIDEO_FRAME_COMP_PSTRIDE(frame, 0)) * width;
        const gsize step = layout.source_stride > 0 ? static_cast<gsize>(layout.source_stride) : row;
        const gsize copied = std::min(row, step);
        auto* out = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
        const gsize out_stride = static_cast<gsize>(GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0));
        for (int i = 0; i < height; ++i)
        {
            if (static_cast<gsize>(i) * step + copied > size)
                break;
            // In a bottom-up picture the first source row is the lowest one: with 480 rows, source
            // row 0 goes to frame row 479.
            const int target = layout.bottom_up ? height - 1 - i : i;
            std::memcpy(out + static_cast<gsize>(target) * out_stride, data + static_cast<gsize>(i) * step, copied);
        }
        return;
    }
    // Source luma rows are taken as even in width, so that half of it is the chroma width: a width
    // of 5 gives rows of 6 and 3 bytes.
    const gsize w = static_cast<gsize>((width + 1) & ~1);
    const GstVideoFormat format = GST_VIDEO_FRAME_FORMAT(frame);
    const bool planar420 = format == GST_VIDEO_FORMAT_I420 || format == GST_VIDEO_FORMAT_YV12;
    // A 4:2:0 picture can be copied in one piece only if the frame's strides equal the packed
    // source rows. A width of 1366 in a frame with a stride of 1368 fails this and goes plane by
    // plane below.
    if (!planar420 || (static_cast<gsize>(GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0)) == w &&
                       GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0) == 2 * GST_VIDEO_FRAME_PLANE_STRIDE(frame, 1)))
    {
        // One plane after the other, as the frame's memory holds them.
        const gsize total = GST_VIDEO_FRAME_SIZE(frame);
        std::memcpy(GST_VIDEO_FRAME_PLANE_DATA(frame, 0), data, std::min(total, size));
        return;
    }
    gsize offset = 0;
    const int chroma_rows = (height + 1) / 2;
    // GStreamer numbers the planes of I420 and YV12 in memory order, so YV12 needs no swap of its
    // chroma planes here. offset runs on across planes by the source row size, whatever the
    // frame's stride is.
    for (int plane = 0; plane < 3; ++plane)
    {
        const gsize row = plane == 0 ? w : w / 2;
        const int rows = plane == 0 ? height : chroma_rows;
        auto* out = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane));
        const gsize out_stride = static_cast<gsize>(GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane));
        const gsize copied = std::min(row, out_stride);
        for (int i = 0; i < rows; ++i, offset += row)
        {
            if (offset + copied > size)
                return;
            std::memcpy(out + static_cast<gsize>(i) * out_stride, data + offset, copied);
        }
    }
}

// The graph has to be torn down here and not left to the base destructor, because by then the
// overridden handle_output_sample and the members it uses are gone.
DShowVideoDecoderState::~DShowVideoDecoderState()
{
    // The graph goes first: a decoder may still deliver into this state while it stops.
    destroy_filter_graph();
    if (input_state)
        gst_video_codec_state_unref(input_state);
    release_queued_frames();
    gst_buffer_replace(&kept_codec_data, nullptr);
}

// Each queued frame holds one reference, taken in handle_output_sample, which is given back here
// without finishing the frame.
void DShowVideoDecoderState::release_queued_frames()
{
    for (GstVideoCodecFrame* frame : queued_frames)
        gst_video_codec_frame_unref(frame);
    queued_frames.clear();
}

// Takes its own reference to the codec state and rebuilds the graph only if the caps differ. A
// state prepared by an accept-caps query already has its graph but no input state until this call,
// and set_output_format reads that input state for the output caps.
void DShowVideoDecoderState::set_input_state(GstVideoCodecState* codec_state)
{
    if (input_state)
        gst_video_codec_state_unref(input_state);
    input_state = gst_video_codec_state_ref(codec_state);
    if (!caps || !gst_caps_is_equal(caps, codec_state->caps))
        set_caps(codec_state->caps);
    const GstStructure* structure = gst_caps_get_size(codec_state->caps) ? gst_caps_get_structure(codec_state->caps, 0) : nullptr;
    if (structure && gst_structure_has_name(structure, "video/x-pn-realvideo"))
        realvideo = true;
}

// Puts the kept MPEG-1 codec data in front of every input buffer, so 12 header bytes and 1000 data
// bytes reach the decoder as one block of 1012. Other formats pass straight through.
HRESULT DShowVideoDecoderState::push_input(const uint8_t* data, ReferenceTime start, ReferenceTime stop,
                                           std::size_t size, bool discontinuity)
{
    if (!kept_codec_data)
        return BaseDShowState::push_input(data, start, stop, size, discontinuity);
    const gsize header = gst_buffer_get_size(kept_codec_data);
    std::vector<uint8_t> joined(header + size);
    gst_buffer_extract(kept_codec_data, 0, joined.data(), header);
    if (size)
        std::memcpy(joined.data() + header, data, size);
    return BaseDShowState::push_input(joined.data(), start, stop, joined.size(), discontinuity);
}

void DShowVideoDecoderState::flush()
{
    // The graph is flushed first, so that anything it still delivers and queues meanwhile is
    // dropped by the resets below as well.
    BaseDShowState::flush();
    last_output_pts = GST_CLOCK_TIME_NONE;
    last_interpolated_pts = GST_CLOCK_TIME_NONE;
    release_queued_frames();
}

MediaType* DShowVideoDecoderState::create_media_type(const Guid& subtype, uint32_t format_code)
{
    // Each call starts without kept data. Otherwise the reference from an earlier call would be
    // overwritten and leaked, or an old header would be joined to input of a type that doesn't
    // want it.
    gst_buffer_replace(&kept_codec_data, nullptr);
    return media_type_from_video_caps(caps, subtype, format_code, &kept_codec_data);
}

// Uses the same test as set_output_format, so a type the sink accepted doesn't fail on its format
// there.
bool DShowVideoDecoderState::accepts_output_type(const MediaType* media_type)
{
    GstVideoFormat format;
    int width, height;
    return video_info_from_media_type(media_type, &format, &width, &height);
}

// Translates the decoder's chosen type into the GStreamer output state and into the layout that
// copy_picture needs. The state starts from the input state's values, and the fields are then
// adjusted in place, before negotiation turns them into caps.
bool DShowVideoDecoderState::set_output_format(const MediaType* media_type)
{
    GstVideoFormat format;
    int width, signed_height;
    if (!video_info_from_media_type(media_type, &format, &width, &signed_height))
        return false;
    const int height = std::abs(signed_height);
    GstVideoDecoder* decoder = GST_VIDEO_DECODER(element());
    GstVideoCodecState* output = gst_video_decoder_set_output_state(decoder, format, static_cast<guint>(width),
                                                                    static_cast<guint>(height), input_state);
    if (!output)
        return false;
    GstVideoInfo* info = &output->info;
    picture = PictureLayout();
    picture.format = format;
    picture.rgb = GST_VIDEO_FORMAT_INFO_IS_RGB(gst_video_format_get_info(format));

    ReferenceTime frame_time = 0;
    BitmapInfoHeader bitmap{};
    // Converts an average frame time in 100 ns units into a frame rate: 400000 is 40 ms, which
    // reduces to 25/1.
    auto apply_frame_rate = [info](ReferenceTime average) {
        const GstClockTime duration = static_cast<GstClockTime>(average) * 100;
        const int n = GST_VIDEO_INFO_FPS_N(info), m = GST_VIDEO_INFO_FPS_D(info);
        if (n != 0 && m != 0)
        {
            const int64_t current = static_cast<int64_t>(gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(m), static_cast<guint64>(n)));
            // A rate already known from the input stays if its frame time is within 10 ms of the
            // decoder's. With 40 ms from the decoder, 30/1 (about 33.3 ms) is therefore kept too.
            if (std::llabs(current - static_cast<int64_t>(duration)) < 10000000)
                return;
        }
        gint fps_n = 0, fps_d = 1;
        gst_util_double_to_fraction(1e9 / static_cast<double>(duration), &fps_n, &fps_d);
        uint64_t num = 1000000000, den = duration;
        reduce(&num, &den);
        // The exact fraction is preferred; the approximation from the double above remains only
        // when a term doesn't fit a gint.
        if (num <= G_MAXINT && den <= G_MAXINT)
        {
            fps_n = static_cast<gint>(num);
            fps_d = static_cast<gint>(den);
        }
        GST_VIDEO_INFO_FPS_N(info) = fps_n;
        GST_VIDEO_INFO_FPS_D(info) = fps_d;
    };
    if (media_type->formattype == FORMAT_VideoInfo)
    {
        VideoInfoHeader header{};
        read_format(media_type, &header);
        bitmap = header.bmiHeader;
        frame_time = header.AvgTimePerFrame;
        // This header has no aspect ratio fields, so square pixels are assumed unless the input
        // caps say otherwise below.
        GST_VIDEO_INFO_PAR_N(info) = 1;
        GST_VIDEO_INFO_PAR_D(info) = 1;
        if (frame_time > 0)
            apply_frame_rate(frame_time);
    }
    else
    {
        VideoInfoHeader2 header{};
        read_format(media_type, &header);
        bitmap = header.bmiHeader;
        frame_time = header.AvgTimePerFrame;
        if (frame_time > 0)
            apply_frame_rate(frame_time);
        // The whole flag word is compared, not single bits, so any combination not listed is
        // treated as progressive.
        switch (header.dwInterlaceFlags)
        {
        case 1: GST_VIDEO_INFO_INTERLACE_MODE(info) = GST_VIDEO_INTERLACE_MODE_INTERLEAVED; break;
        case 3: GST_VIDEO_INFO_INTERLACE_MODE(info) = GST_VIDEO_INTERLACE_MODE_FIELDS; break;
        case 0x81: GST_VIDEO_INFO_INTERLACE_MODE(info) = GST_VIDEO_INTERLACE_MODE_MIXED; break;
        default: GST_VIDEO_INFO_INTERLACE_MODE(info) = GST_VIDEO_INTERLACE_MODE_PROGRESSIVE; break;
        }
        // Top-down pictures have a negative height; the ratio uses the row count.
        const uint64_t rows = static_cast<uint64_t>(height);
        uint64_t par_n = 0, par_d = 0;
        if (header.dwPictAspectRatioX && header.dwPictAspectRatioY)
        {
            // Derives the pixel aspect ratio from the picture's; the factor 10000 preserves
            // fractions in the integer division. For 720x576 at 4:3 this gives 1920000 and
            // 1800000, reduced to 16/15. Missing ratios or a zero result fall back to 1/1.
            par_n = rows * 10000 / header.dwPictAspectRatioY;
            par_d = static_cast<uint64_t>(bitmap.biWidth) * 10000 / header.dwPictAspectRatioX;
        }
        if (!par_n || !par_d)
            par_n = par_d = 1;
        reduce(&par_n, &par_d);
        while (par_n > G_MAXINT || par_d > G_MAXINT)
        {
            par_n >>= 1;
            par_d = std::max<uint64_t>(par_d >> 1, 1);
        }
        GST_VIDEO_INFO_PAR_N(info) = static_cast<gint>(std::max<uint64_t>(par_n, 1));
        GST_VIDEO_INFO_PAR_D(info) = static_cast<gint>(par_d);
    }
    if (picture.rgb)
    {
        // RGB rows are padded to multiples of four bytes: 5 pixels of 24 bits need 15 bytes and
        // get a stride of 16. A bit count of 0 yields stride 0, which copy_picture reads as
        // unpadded rows.
        picture.source_stride = static_cast<int>(((static_cast<int64_t>(bitmap.biBitCount) * bitmap.biWidth + 31) >> 3) & ~3);
        picture.bottom_up = bitmap.biHeight > 0;
    }
    // The ratio from the input caps takes precedence over the one from the decoder, so this must
    // come after both branches above.
    if (input_state && GST_VIDEO_INFO_PAR_N(&input_state->info) > 0 && GST_VIDEO_INFO_PAR_D(&input_state->info) > 0)
    {
        GST_VIDEO_INFO_PAR_N(info) = GST_VIDEO_INFO_PAR_N(&input_state->info);
        GST_VIDEO_INFO_PAR_D(info) = GST_VIDEO_INFO_PAR_D(&input_state->info);
    }
    gst_video_codec_state_unref(output);
    return true;
}

// Receives each decoded picture, possibly on a thread of the decoder, and finishes the pending
// input frame it belongs to. DirectShow samples carry no link to GStreamer frames, so the match is
// made by timestamp. It takes the stream lock itself, which is why callers release theirs before
// they enter the graph.
void DShowVideoDecoderState::handle_output_sample(MediaSample& sample)
{
    const gsize size = sample.actualDataLength();
    const uint8_t* data = sample.pointer();
    ReferenceTime start = 0, stop = 0;
    const HRESULT timed = sample.getTime(&start, &stop);
    if (!data)
        return;
    GstVideoDecoder* decoder = GST_VIDEO_DECODER(element());
    DShowVideoDecoder* self = cast(element());
    GST_VIDEO_DECODER_STREAM_LOCK(decoder);
    GstVideoCodecState* output = gst_video_decoder_get_output_state(decoder);

    GList* frames = gst_video_decoder_get_frames(decoder);
    GstVideoCodecFrame* chosen = nullptr;
    // A sample without a time, or with a negative one, is matched to the pending frame with the
    // lowest timestamp instead of the nearest.
    const bool by_time = timed >= 0 && start >= 0;
    const GstClockTime t = by_time ? static_cast<GstClockTime>(start) * 100 : 0;
    auto distance = [t](GstClockTime pts) { return pts > t ? pts - t : t - pts; };
    for (GList* item = frames; item; item = item->next)
    {
        auto* frame = static_cast<GstVideoCodecFrame*>(item->data);
        // Frames waiting for interpolation are still pending for the base class but already have
        // their picture, so they must not be chosen twice.
        if (std::find(queued_frames.begin(), queued_frames.end(), frame) != queued_frames.end())
            continue;
        // With a sample at 40 ms and frames at 0, 33 and 66 ms, the one at 33 ms wins. On equal
        // distance the earlier list entry stays, and in timed matching a frame with a valid
        // timestamp beats one without.
        if (!chosen)
            chosen = frame;
        else if (by_time && GST_CLOCK_TIME_IS_VALID(frame->pts) &&
                 (!GST_CLOCK_TIME_IS_VALID(chosen->pts) || distance(frame->pts) < distance(chosen->pts)))
            chosen = frame;
        else if (!by_time && GST_CLOCK_TIME_IS_VALID(frame->pts) && GST_CLOCK_TIME_IS_VALID(chosen->pts) &&
                 frame->pts < chosen->pts)
            chosen = frame;
    }
    // The list's references are released next, so the chosen frame needs its own. That reference
    // is later passed to finish_frame, held in the queue or dropped.
    if (chosen)
        gst_video_codec_frame_ref(chosen);
    g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));

    if (chosen && output)
    {
        chosen->output_buffer = gst_video_decoder_allocate_output_buffer(decoder);
        // A frame that gets no buffer is still finished below, and the base class then skips it
        // instead of leaving it pending.
        if (chosen->output_buffer)
        {
            GstBuffer* buffer = chosen->output_buffer;
            uint32_t flags = 0;
            if (sample.typeSpecificFlags(&flags))
            {
                if (GST_VIDEO_INFO_INTERLACE_MODE(&output->info) != GST_VIDEO_INTERLACE_MODE_FIELDS)
                {
                    // Outside field mode a sample counts as interlaced unless it is marked as
                    // weave. In field mode each buffer holds one field, and the top-field-first
                    // flag together with the one-field flag marks the top field.
                    if (!(flags & SAMPLE_WEAVE))
                        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED);
                    if (flags & SAMPLE_FIELD1_FIRST)
                        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_TFF);
                }
                else if (flags & SAMPLE_FIELD1)
                {
                    GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED);
                    GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_TFF);
                    GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_ONEFIELD);
                }
                else if (flags & SAMPLE_FIELD2)
                {
                    GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED);
                    GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_ONEFIELD);
                }
                if (flags & SAMPLE_REPEAT_FIELD)
                    GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_RFF);
            }
            GstVideoFrame frame;
            if (gst_video_frame_map(&frame, &output->info, buffer, GST_MAP_WRITE))
            {
                copy_picture(data, size, picture, &frame);
                gst_video_frame_unmap(&frame);
            }
        }
        if (!realvideo)
        {
            self->flow = gst_video_decoder_finish_frame(decoder, chosen);
        }
        else
        {
            // RealVideo timestamps that don't advance by more than 2 ms are discarded and
            // interpolated later: after 100 ms, a frame at 101 ms loses its time. last_output_pts
            // takes the original value first, so the next comparison uses 101 ms.
            const bool repair = GST_CLOCK_TIME_IS_VALID(last_output_pts) && GST_CLOCK_TIME_IS_VALID(chosen->pts) &&
                                chosen->pts <= last_output_pts + 2000000;
            last_output_pts = chosen->pts;
            if (repair)
                chosen->pts = GST_CLOCK_TIME_NONE;
            self->flow = finish_interpolated_frames(chosen);
        }
    }
    else if (chosen)
    {
        gst_video_codec_frame_unref(chosen);
    }
    if (output)
        gst_video_codec_state_unref(output);
    GST_VIDEO_DECODER_STREAM_UNLOCK(decoder);
}

// Holds back frames without a timestamp until one with a valid timestamp arrives, then spreads
// them evenly between the last finished time and that one. Takes over the caller's reference to
// the frame.
GstFlowReturn DShowVideoDecoderState::finish_interpolated_frames(GstVideoCodecFrame* frame)
{
    GstVideoDecoder* decoder = GST_VIDEO_DECODER(element());
    frame->duration = GST_CLOCK_TIME_NONE;
    queued_frames.push_back(frame);
    // Before the first finished frame the start of the output segment serves as the lower end of
    // the interval.
    const GstClockTime base =
        GST_CLOCK_TIME_IS_VALID(last_interpolated_pts) ? last_interpolated_pts : decoder->output_segment.start;
    const GstClockTime last = queued_frames.back()->pts;
    if (!GST_CLOCK_TIME_IS_VALID(last))
        return GST_FLOW_OK;
    const std::size_t n = queued_frames.size();
    GstFlowReturn result = GST_FLOW_OK;
    std::vector<GstVideoCodecFrame*> frames;
    // The queue is emptied before finishing, because finish_frame consumes the references and the
    // queue must not keep pointers to frames that may be gone.
    frames.swap(queued_frames);
    for (std::size_t i = 0; i < n; ++i)
    {
        // With a base of 100 ms and three frames, the last at 160 ms, the first two get 120 and
        // 140 ms. If the last timestamp isn't after the base, all of them take it.
        if (i + 1 < n)
            frames[i]->pts = last > base ? base + gst_util_uint64_scale(last - base, i + 1, n) : last;
        last_interpolated_pts = frames[i]->pts;
        result = gst_video_decoder_finish_frame(decoder, frames[i]);
    }
    return result;
}

namespace {

DShowVideoDecoderState* new_state(DShowVideoDecoder* self)
{
    return new DShowVideoDecoderState(GST_ELEMENT(self), entry_of(self));
}

// Answers accept-caps by really building a graph for the caps and leaves other queries to the base
// class handler. The result is cached in pending_state, even when it is a refusal, so asking again
// with the same caps costs no second build.
gboolean dshow_video_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    DShowVideoDecoder* self = cast(parent);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS)
        return self->parent_sink_query(pad, parent, query);
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    g_mutex_lock(&self->lock);
    bool ready = false;
    if (same_caps(self->pending_state, caps))
        ready = self->pending_state->ready;
    else if (same_caps(self->current_state, caps))
        ready = self->current_state->ready;
    else
    {
        delete self->pending_state;
        self->pending_state = new_state(self);
        self->pending_state->set_caps(caps);
        ready = self->pending_state->ready;
    }
    g_mutex_unlock(&self->lock);
    gst_query_set_accept_caps_result(query, ready);
    return TRUE;
}

gboolean dshow_video_decoder_set_format(GstVideoDecoder* decoder, GstVideoCodecState* codec_state)
{
    DShowVideoDecoder* self = cast(decoder);
    g_mutex_lock(&self->lock);
    gboolean result = FALSE;
    // Unchanged caps keep the running graph, so the decoder's internal state survives a repeated
    // caps event.
    if (same_caps(self->current_state, codec_state->caps))
    {
        result = self->current_state->ready;
    }
    else
    {
        delete self->current_state;
        if (same_caps(self->pending_state, codec_state->caps))
        {
            // Ownership moves from pending to current, and the pointer is cleared so that the
            // state isn't deleted twice.
            self->current_state = self->pending_state;
            self->pending_state = nullptr;
        }
        else
        {
            self->current_state = new_state(self);
        }
        self->current_state->set_input_state(codec_state);
        // Output is started only after the input state is in place and only on a graph that was
        // built.
        result = self->current_state->ready && self->current_state->start_output();
    }
    g_mutex_unlock(&self->lock);
    return result;
}

// Feeds one input frame to the graph. The frame reference passed in is always given up, either by
// dropping it or by the unref before the push; the base class keeps its own in the pending list,
// where handle_output_sample finds it.
GstFlowReturn dshow_video_decoder_handle_frame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    DShowVideoDecoder* self = cast(decoder);
    // After creation or a flush the decoder has no reference pictures, so delta frames are dropped
    // until a keyframe arrives.
    if (!self->seen_keyframe && GST_BUFFER_FLAG_IS_SET(frame->input_buffer, GST_BUFFER_FLAG_DELTA_UNIT))
    {
        GST_INFO_OBJECT(self, "Haven't seen keyframe key, dropping current frame.");
        return gst_video_decoder_drop_frame(decoder, frame);
    }
    DShowVideoDecoderState* state = self->current_state;
    if (!state || !state->ready)
    {
        gst_video_decoder_drop_frame(decoder, frame);
        return GST_FLOW_ERROR;
    }
    self->seen_keyframe = TRUE;
    self->flow = GST_FLOW_OK;
    const bool wmv = state->caps && gst_caps_get_size(state->caps) &&
                     gst_structure_has_name(gst_caps_get_structure(state->caps, 0), "video/x-wmv");
    // WMV input uses the decode timestamp whenever there is one; other formats use it only if the
    // presentation timestamp is missing.
    if ((!GST_CLOCK_TIME_IS_VALID(frame->pts) || wmv) && GST_CLOCK_TIME_IS_VALID(frame->dts))
        frame->pts = frame->dts;
    if (!GST_CLOCK_TIME_IS_VALID(frame->pts))
        GST_WARNING_OBJECT(self, "Incoming sample has no timestamp!.");
    const GstClockTime duration = GST_BUFFER_DURATION(frame->input_buffer);
    GstClockTime end = GST_CLOCK_TIME_NONE;
    // Without a duration the end is 1 ns later, which vanishes in the division by 100, so start
    // and stop become equal. A frame at 40 ms lasting 40 ms gives 400000 and 800000, and an
    // unknown time becomes -1.
    if (GST_CLOCK_TIME_IS_VALID(frame->pts))
        end = frame->pts + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : 1);
    const ReferenceTime start = GST_CLOCK_TIME_IS_VALID(frame->pts) ? static_cast<ReferenceTime>(frame->pts / 100) : -1;
    const ReferenceTime stop = GST_CLOCK_TIME_IS_VALID(end) ? static_cast<ReferenceTime>(end / 100) : -1;

    // The frame may be finished and freed while the push is still running, so this copy keeps the
    // input data alive until it is unmapped.
    GstBuffer* copy = gst_buffer_copy(frame->input_buffer);
    const bool discontinuity = GST_BUFFER_FLAG_IS_SET(copy, GST_BUFFER_FLAG_DISCONT) || self->discont_pending;
    GstMapInfo map;
    if (gst_buffer_map(copy, &map, GST_MAP_READ))
    {
        gst_video_codec_frame_unref(frame);
        // The decoder may deliver from another thread, and handle_output_sample needs this lock;
        // holding it during the push could block both sides.
        GST_VIDEO_DECODER_STREAM_UNLOCK(decoder);
        state->push_input(map.data, start, stop, map.size, discontinuity);
        self->discont_pending = FALSE;
        GST_VIDEO_DECODER_STREAM_LOCK(decoder);
        gst_buffer_unmap(copy, &map);
    }
    else
    {
        gst_video_codec_frame_unref(frame);
    }
    gst_buffer_unref(copy);
    // A few bad inputs are tolerated, and only an unbroken run up to the limit posts an error and
    // ends the stream.
    if (state->decode_errors >= DirectShowDecoder::max_decode_errors)
    {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("Could not decode the stream."),
                          ("%d input frames in a row could not be decoded", state->decode_errors));
        return GST_FLOW_ERROR;
    }
    // Set by handle_output_sample during the push; it stays GST_FLOW_OK if the decoder needed more
    // input and delivered nothing.
    return self->flow;
}

// End of stream: what the decoder still holds is finished before the event goes on.
GstFlowReturn dshow_video_decoder_finish(GstVideoDecoder* decoder)
{
    DShowVideoDecoder* self = cast(decoder);
    DShowVideoDecoderState* state = self->current_state;
    self->flow = GST_FLOW_OK;
    if (state && state->ready)
    {
        // Draining renders samples just as a push does, so the lock is released here for the same
        // reason, and their flow result is returned below.
        GST_VIDEO_DECODER_STREAM_UNLOCK(decoder);
        state->drain();
        GST_VIDEO_DECODER_STREAM_LOCK(decoder);
    }
    return self->flow;
}

// Makes the next input start afresh: it must be a keyframe and is marked as a discontinuity. The
// flow result is reset after the graph flush, since samples delivered during it may have left an
// old result behind.
gboolean dshow_video_decoder_flush(GstVideoDecoder* decoder)
{
    DShowVideoDecoder* self = cast(decoder);
    self->seen_keyframe = FALSE;
    self->discont_pending = TRUE;
    if (self->current_state && self->current_state->ready)
    {
        GST_VIDEO_DECODER_STREAM_UNLOCK(decoder);
        self->current_state->flush();
        GST_VIDEO_DECODER_STREAM_LOCK(decoder);
        self->flow = GST_FLOW_OK;
    }
    return TRUE;
}

// There is nothing to open here, because graphs are built once caps are known, in the sink query
// or in set_format.
gboolean dshow_video_decoder_start(GstVideoDecoder*)
{
    return TRUE;
}

// Shared by stop and finalize. The pointers are cleared after deletion, so the second call finds
// nothing left to release.
void dshow_video_decoder_release(DShowVideoDecoder* self)
{
    g_mutex_lock(&self->lock);
    if (self->current_state)
        self->current_state->flush();
    delete self->current_state;
    self->current_state = nullptr;
    delete self->pending_state;
    self->pending_state = nullptr;
    g_mutex_unlock(&self->lock);
}

gboolean dshow_video_decoder_stop(GstVideoDecoder* decoder)
{
    dshow_video_decoder_release(cast(decoder));
    return TRUE;
}

void dshow_video_decoder_finalize(GObject* object)
{
    DShowVideoDecoder* self = cast(object);
    dshow_video_decoder_release(self);
    // The mutex can go only after the release above, which still locks it; chaining up comes last
    // because it ends the object's life.
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

void dshow_video_decoder_init(GTypeInstance* instance, gpointer)
{
    DShowVideoDecoder* self = cast(instance);
    self->current_state = nullptr;
    self->pending_state = nullptr;
    self->flow = GST_FLOW_OK;
    self->seen_keyframe = FALSE;
    self->discont_pending = FALSE;
    g_mutex_init(&self->lock);
    // Tells the base class that each input buffer is one complete frame, so it doesn't call for
    // parsing.
    gst_video_decoder_set_packetized(GST_VIDEO_DECODER(self), TRUE);
    GstPad* sink = GST_VIDEO_DECODER_SINK_PAD(self);
    // The base class handler has to be saved before it is replaced, as the new handler forwards
    // the other queries to it.
    self->parent_sink_query = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, dshow_video_decoder_sink_query);
}

void dshow_video_decoder_class_init(gpointer klass, gpointer data)
{
    auto* decoderClass = static_cast<DShowVideoDecoderClass*>(klass);
    // The class data is the codec-table row given at registration. It is stored first because the
    // description below reads the sink caps from it.
    decoderClass->entry = static_cast<const CodecEntry*>(data);
    parent_class = static_cast<GstVideoDecoderClass*>(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = dshow_video_decoder_finalize;

    DirectShowDecoder::describe_decoder_class(GST_ELEMENT_CLASS(klass), "Direct Show Video Decoder",
                                              "Codec/Decoder/Video", decoderClass->entry, "video/x-raw");

    GstVideoDecoderClass* videoClass = &decoderClass->parent_class;
    videoClass->start = dshow_video_decoder_start;
    videoClass->stop = dshow_video_decoder_stop;
    videoClass->set_format = dshow_video_decoder_set_format;
    videoClass->handle_frame = dshow_video_decoder_handle_frame;
    videoClass->finish = dshow_video_decoder_finish;
    videoClass->flush = dshow_video_decoder_flush;
    GST_DEBUG_REGISTER_FUNCPTR(dshow_video_decoder_sink_query);
}

} // namespace

// The sizes passed are those of the extended class and instance structures, so GObject reserves
// room for the row and the element's own fields. False means that a type could not be registered.
bool dshow_video_decoders_register(GstPlugin* plugin)
{
    return DirectShowDecoder::register_codec_rows(plugin, CODEC_KIND_VIDEO, "dshowvideodec_", GST_TYPE_VIDEO_DECODER,
                                                  sizeof(DShowVideoDecoderClass), dshow_video_decoder_class_init,
                                                  sizeof(DShowVideoDecoder), dshow_video_decoder_init);
}

} // namespace DirectShowVideoDecoder
