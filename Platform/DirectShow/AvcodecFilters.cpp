// The decoder filters of this machine: one filter per libavcodec decoder that a DirectShow
// subtype names, reading the format blocks a graph's source offers and offering the PCM, YUV
// and RGB output types of a DirectShow decoder.

#include "Platform/DirectShow/Filters.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace DirectShow {

namespace {

// Packs four characters with the first one in the lowest byte, the order in which a FOURCC lies in
// a little-endian format block: "WMV3" gives 0x33564D57. The array reference takes exactly four
// characters and the terminator, so a shorter or longer literal does not compile.
constexpr uint32_t code(const char (&text)[5])
{
    // The step through uint8_t keeps a character above 0x7F from being sign-extended over the
    // higher bytes.
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// Evaluated at compile time where a constant is needed. Letter case counts, as "avc1" and "AVC1"
// give different identifiers, which is why the table lists both spellings for many codecs.
constexpr Guid sub(const char (&text)[5])
{
    return Guid::fromFourcc(code(text));
}

// These two subtypes do not follow the FOURCC pattern that sub() builds, so they are spelled out
// in full.
constexpr Guid MEDIASUBTYPE_MPEG1Payload = Guid::fromString("E436EB81-524F-11CE-9F53-0020AF0BA770");
constexpr Guid MEDIASUBTYPE_MPEG2_VIDEO = Guid::fromString("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");

// Bounds on what an input type may ask for.
constexpr int32_t max_dimension = 16384;
// Checked against input formats and again against decoded frames, since a stream may declare other
// values than its format block. It also keeps the block alignment of an output type far inside 16
// bits.
constexpr uint32_t max_channels = 8;
constexpr uint32_t max_rate = 384000;

// One row of the decoder table. Filters, monikers and the store hold references or pointers to
// rows, so a row must keep its address for as long as the process runs.
struct Family
{
    AVCodecID id;
    // Selects the major type, the format block parser, the output types offered and the render
    // path.
    bool video;
    // Compared exactly by hasSubtype. A subtype missing here is refused even if the decoder could
    // handle the data.
    std::vector<Guid> subtypes;
};

// Never destroyed: filters of streaming threads still running at exit refer to it.
const std::vector<Family>& families()
{
    // Built once, on first use. Most audio rows pass a numeric wave format tag to fromFourcc in
    // place of four characters, so MP3 is 0x0055. findMatching reports filters in the order of
    // this table.
    static const auto* table = new std::vector<Family>{
        {AV_CODEC_ID_H264, true, {sub("AVC1"), sub("avc1")}},
        {AV_CODEC_ID_HEVC, true, {sub("HVC1")}},
        {AV_CODEC_ID_H263, true, {sub("H263"), sub("h263")}},
        {AV_CODEC_ID_MPEG1VIDEO, true, {MEDIASUBTYPE_MPEG1Payload}},
        {AV_CODEC_ID_MPEG2VIDEO, true, {MEDIASUBTYPE_MPEG2_VIDEO}},
        {AV_CODEC_ID_MPEG4, true,
         {sub("XVID"), sub("MP4V"), sub("mp4v"), sub("DIVX"), sub("divx"), sub("DX50"), sub("dx50")}},
        {AV_CODEC_ID_MSMPEG4V3, true, {sub("DIV3"), sub("div3"), sub("MP43"), sub("mp43")}},
        {AV_CODEC_ID_MSMPEG4V2, true, {sub("MP42"), sub("mp42")}},
        {AV_CODEC_ID_MSMPEG4V1, true, {sub("MP41"), sub("mp41")}},
        {AV_CODEC_ID_CINEPAK, true, {sub("cvid")}},
        {AV_CODEC_ID_SVQ1, true, {sub("SVQ1")}},
        {AV_CODEC_ID_SVQ3, true, {sub("SVQ3")}},
        {AV_CODEC_ID_DVVIDEO, true, {sub("dvcp"), sub("dvc ")}},
        {AV_CODEC_ID_WMV1, true, {sub("WMV1"), sub("wmv1")}},
        {AV_CODEC_ID_WMV2, true, {sub("WMV2"), sub("wmv2")}},
        {AV_CODEC_ID_WMV3, true, {sub("WMV3"), sub("wmv3")}},
        {AV_CODEC_ID_VC1, true, {sub("WMVA"), sub("wmva"), sub("WVC1"), sub("wvc1")}},
        {AV_CODEC_ID_FLV1, true, {sub("FLV1"), sub("flv1")}},
        {AV_CODEC_ID_FLASHSV, true, {sub("FSV1")}},
        {AV_CODEC_ID_VP6, true, {sub("VP60"), sub("vp60"), sub("VP61"), sub("vp61"), sub("VP62"), sub("vp62")}},
        {AV_CODEC_ID_VP6F, true, {sub("FLV4"), sub("flv4"), sub("VP6F"), sub("vp6f")}},
        {AV_CODEC_ID_VP6A, true, {sub("VP6A"), sub("vp6a")}},
        {AV_CODEC_ID_VP8, true, {sub("VP80")}},
        {AV_CODEC_ID_FRAPS, true, {sub("FPS1")}},
        {AV_CODEC_ID_INDEO3, true, {sub("IV32")}},
        {AV_CODEC_ID_INDEO5, true, {sub("IV50")}},
        {AV_CODEC_ID_THEORA, true, {sub("THEO"), sub("theo")}},
        {AV_CODEC_ID_TSCC, true, {sub("tscc")}},
        {AV_CODEC_ID_RV10, true, {sub("RV10")}},
        {AV_CODEC_ID_RV20, true, {sub("RV20")}},
        {AV_CODEC_ID_RV30, true, {sub("RV30")}},
        {AV_CODEC_ID_RV40, true, {sub("RV40")}},
        {AV_CODEC_ID_MP3, false, {Guid::fromFourcc(0x0055)}},
        {AV_CODEC_ID_MP2, false, {Guid::fromFourcc(0x0050)}},
        {AV_CODEC_ID_AAC, false, {Guid::fromFourcc(0x00FF)}},
        {AV_CODEC_ID_WMAV1, false, {Guid::fromFourcc(0x0160)}},
        {AV_CODEC_ID_WMAV2, false, {Guid::fromFourcc(0x0161)}},
        {AV_CODEC_ID_WMAPRO, false, {Guid::fromFourcc(0x0162)}},
        {AV_CODEC_ID_WMAVOICE, false, {Guid::fromFourcc(0x000A)}},
        {AV_CODEC_ID_AC3, false, {Guid::fromFourcc(0x2000)}},
        {AV_CODEC_ID_EAC3, false, {sub("EAC3")}},
        {AV_CODEC_ID_DTS, false, {Guid::fromFourcc(0x2001)}},
        {AV_CODEC_ID_VORBIS, false, {MEDIASUBTYPE_Vorbis}},
        {AV_CODEC_ID_RA_144, false, {sub("14_4")}},
        {AV_CODEC_ID_RA_288, false, {sub("28_8")}},
        {AV_CODEC_ID_COOK, false, {sub("COOK"), sub("cook")}},
    };
    return *table;
}

// The class identifier of a family's filter: "lavc" and the codec id.
Guid familyClassId(const Family& family)
{
    // Only the low 16 bits of the codec id are kept. A new row must differ from the others in
    // those bits, or both filters get one class identifier and the store's create returns the
    // earlier row.
    return Guid{0x6376616C, 0x4453, static_cast<uint16_t>(family.id), {0x80, 0x6C, 0x61, 0x76, 0x63, 0x64, 0x65, 0x63}};
}

// The decoder of a family; the fixed-point MP3 decoder gives 16-bit samples as DirectShow's do.
const AVCodec* familyDecoder(const Family& family)
{
    if (family.id == AV_CODEC_ID_MP3)
    {
        if (const AVCodec* fixed = avcodec_find_decoder_by_name("mp3"))
            return fixed;
    }
    return avcodec_find_decoder(family.id);
}

// Exact comparison with no wildcard: a null or generic subtype matches nothing unless the row
// lists it.
bool hasSubtype(const Family& family, const Guid& subtype)
{
    return std::find(family.subtypes.begin(), family.subtypes.end(), subtype) != family.subtypes.end();
}

// Replaces the codec configuration of a context with a copy of the given bytes, so the format
// block may be freed afterwards. With size 0, or when the allocation fails, the pointer stays null
// and the size 0, so the two fields agree.
void setExtradata(AVCodecContext* context, const uint8_t* data, std::size_t size)
{
    av_freep(&context->extradata);
    context->extradata_size = 0;
    if (!size)
        return;
    // The buffer must come from libavutil's allocator, because avcodec_free_context frees it.
    // libavcodec may read past the end of the data, so the zeroed padding is required.
    context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata)
        return;
    std::memcpy(context->extradata, data, size);
    context->extradata_size = static_cast<int>(size);
}

// Copies the bytes because a field in a format block need not be aligned. The value is taken in
// the machine's own byte order, so this relies on a little-endian processor.
uint32_t readLE32(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// A decoder configuration record from parameter sets that each carry a 2-byte big-endian
// length; empty without a sequence parameter set.
std::vector<uint8_t> avcConfiguration(const uint8_t* sets, std::size_t size, int lengthSize)
{
    // For the sets 00 04 67 64 00 1F 00 02 68 EE, the first length is 4 and 0x67 & 0x1F is 7, a
    // sequence set; the second is 2 and 0x68 & 0x1F is 8, a picture set. With lengthSize 4 the
    // record is 01 64 00 1F FF E1 00 04 67 64 00 1F 01 00 02 68 EE.
    std::vector<std::vector<uint8_t>> sps, pps;
    std::size_t offset = 0;
    while (offset + 2 <= size)
    {
        const std::size_t length = static_cast<std::size_t>(sets[offset]) << 8 | sets[offset + 1];
        offset += 2;
        // The offset never exceeds size here, so the subtraction cannot wrap. A zero or overlong
        // length ends the scan, and the sets read before it are still used.
        if (length == 0 || length > size - offset)
            break;
        const uint8_t type = sets[offset] & 0x1F;
        std::vector<uint8_t> set(sets + offset, sets + offset + length);
        // The record stores the sequence set count in 5 bits and the picture set count in 8, hence
        // the limits 31 and 255. Further sets, and units of other types, are passed over.
        if (type == 7 && sps.size() < 31)
            sps.push_back(std::move(set));
        else if (type == 8 && pps.size() < 255)
            pps.push_back(std::move(set));
        offset += length;
    }
    std::vector<uint8_t> record;
    // Bytes 1 to 3 of the first sequence set are copied into the record's head, so a set shorter
    // than four bytes cannot supply them.
    if (sps.empty() || sps[0].size() < 4)
        return record;
    // The low two bits of the fifth byte hold the length size minus one, so 4 bytes gives 0xFF.
    // The low five bits of the sixth hold the sequence set count, so one set gives 0xE1.
    record = {1, sps[0][1], sps[0][2], sps[0][3], static_cast<uint8_t>(0xFC | (lengthSize - 1)),
              static_cast<uint8_t>(0xE0 | sps.size())};
    auto append = [&record](const std::vector<uint8_t>& set) {
        record.push_back(static_cast<uint8_t>(set.size() >> 8));
        record.push_back(static_cast<uint8_t>(set.size()));
        record.insert(record.end(), set.begin(), set.end());
    };
    for (const auto& set : sps)
        append(set);
    record.push_back(static_cast<uint8_t>(pps.size()));
    for (const auto& set : pps)
        append(set);
    return record;
}

// Sets up a decoder context from a video format block; false when the block does not describe
// a picture this filter can decode.
bool configureVideo(const Family& family, const MediaType& type, AVCodecContext* context)
{
    // The format blocks differ in layout, so each branch reduces its own to a picture header, a
    // frame time and an optional tail of codec configuration. The checks after the branches then
    // apply to each of them.
    BitmapInfoHeader header{};
    const uint8_t* tail = nullptr;
    std::size_t tailSize = 0;
    // In units of 100 ns, with 0 for unknown. A value of 400000 becomes the frame rate
    // 10000000/400000, which is 25 frames per second.
    ReferenceTime frameTime = 0;
    if (type.formattype == FORMAT_VideoInfo || type.formattype == FORMAT_MPEGVideo)
    {
        VideoInfoHeader info{};
        if (!read_format(&type, &info))
            return false;
        header = info.bmiHeader;
        frameTime = info.AvgTimePerFrame;
        // A biSize above the plain header's size means that codec configuration follows it.
        // FORMAT_MPEGVideo keeps no tail here, so its decoder takes its parameters from the
        // stream.
        if (type.formattype == FORMAT_VideoInfo && header.biSize > sizeof(BitmapInfoHeader))
        {
            tail = type.pbFormat + sizeof(VideoInfoHeader);
            // The declared size comes from the source, so it is cut to the bytes that the block
            // really holds.
            tailSize = std::min<std::size_t>(header.biSize - sizeof(BitmapInfoHeader), type.cbFormat - sizeof(VideoInfoHeader));
        }
    }
    else if (type.formattype == FORMAT_VideoInfo2 || type.formattype == FORMAT_MPEG2Video)
    {
        VideoInfoHeader2 info{};
        if (!read_format(&type, &info))
            return false;
        header = info.bmiHeader;
        frameTime = info.AvgTimePerFrame;
        if (type.formattype == FORMAT_VideoInfo2 && header.biSize > sizeof(BitmapInfoHeader))
        {
            tail = type.pbFormat + sizeof(VideoInfoHeader2);
            tailSize = std::min<std::size_t>(header.biSize - sizeof(BitmapInfoHeader), type.cbFormat - sizeof(VideoInfoHeader2));
        }
        else if (type.formattype == FORMAT_MPEG2Video)
        {
            // The fixed part must be complete before the size at byte 116 is read here and the
            // flags at byte 128 are read further down.
            if (type.cbFormat < mpeg2_video_info_header_offset)
                return false;
            const uint32_t declared = readLE32(type.pbFormat + 116);
            tail = type.pbFormat + mpeg2_video_info_header_offset;
            tailSize = std::min<std::size_t>(declared, type.cbFormat - mpeg2_video_info_header_offset);
        }
    }
    else
    {
        return false;
    }
    // Negative heights mark top-down pictures, so the magnitude is what counts. Widening to 64
    // bits first matters, because the magnitude of INT32_MIN does not fit in 32 bits.
    const int64_t height = std::abs(static_cast<int64_t>(header.biHeight));
    if (header.biWidth < 1 || header.biWidth > max_dimension || height < 1 || height > max_dimension)
        return false;
    context->width = header.biWidth;
    context->height = static_cast<int>(height);
    // Some decoders tell variants of a format apart by this tag, so it is passed on as the source
    // gave it.
    context->codec_tag = header.biCompression;
    if (frameTime > 0)
        context->framerate = AVRational{10000000, static_cast<int>(std::min<int64_t>(frameTime, INT32_MAX))};
    if (family.id == AV_CODEC_ID_H264 && type.formattype == FORMAT_MPEG2Video)
    {
        // For H.264 in this block the flags give the byte count of the length before each unit in
        // the samples. Values 1, 2 and 4 are used as they are; 3, 0 and larger values fall back to
        // 4.
        const uint32_t flags = readLE32(type.pbFormat + 128);
        const int lengthSize = flags >= 1 && flags <= 4 && flags != 3 ? static_cast<int>(flags) : 4;
        // The tail holds bare parameter sets, while the decoder expects a configuration record
        // when samples carry unit lengths. Without a usable sequence set the type is refused.
        const std::vector<uint8_t> record = avcConfiguration(tail, tailSize, lengthSize);
        if (record.empty())
            return false;
        setExtradata(context, record.data(), record.size());
    }
    else if (tail && tailSize)
    {
        setExtradata(context, tail, tailSize);
    }
    return true;
}

// The Xiph-laced configuration of Vorbis from the three headers of the format block.
bool configureVorbis(const MediaType& type, AVCodecContext* context)
{
    if (!type.pbFormat || type.cbFormat < 24)
        return false;
    const uint32_t channels = readLE32(type.pbFormat);
    const uint32_t rate = readLE32(type.pbFormat + 4);
    // Held in 64 bits so that the sum of three 32-bit sizes and the header cannot wrap and slip
    // past the length check below.
    const uint64_t sizes[3] = {readLE32(type.pbFormat + 12), readLE32(type.pbFormat + 16), readLE32(type.pbFormat + 20)};
    if (channels < 1 || channels > max_channels || rate < 1 || rate > max_rate)
        return false;
    if (24 + sizes[0] + sizes[1] + sizes[2] > type.cbFormat)
        return false;
    // The first byte is the number of packets minus one, so 2 stands for three headers.
    std::vector<uint8_t> laced = {2};
    for (int i = 0; i < 2; ++i)
    {
        // Each size is written as a run of 255s and a final byte below 255: 300 gives 255, 45, and
        // 255 gives 255, 0. The closing 0 is needed, as the reader stops at the first byte below
        // 255. The third size is left out because it is whatever remains.
        for (uint64_t left = sizes[i]; ; left -= 255)
        {
            laced.push_back(static_cast<uint8_t>(std::min<uint64_t>(left, 255)));
            if (left < 255)
                break;
        }
    }
    // The three headers lie back to back in the format block, in the order the lacing describes,
    // so one copy takes them all.
    laced.insert(laced.end(), type.pbFormat + 24, type.pbFormat + 24 + sizes[0] + sizes[1] + sizes[2]);
    setExtradata(context, laced.data(), laced.size());
    context->sample_rate = static_cast<int>(rate);
    av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
    return true;
}

// Fills a decoder context from an audio format block, false when the block is of the wrong kind or
// out of range. queryAccept runs it on a throwaway context and connectInput on the real one, so it
// must not depend on earlier state in the context.
bool configureAudio(const Family& family, const MediaType& type, AVCodecContext* context)
{
    if (family.id == AV_CODEC_ID_VORBIS)
        return type.formattype == FORMAT_Vorbis && configureVorbis(type, context);
    WaveFormatEx wave{};
    if (!(type.formattype == FORMAT_WaveFormatEx) || !read_format(&type, &wave))
        return false;
    if (wave.nChannels < 1 || wave.nChannels > max_channels || wave.nSamplesPerSec < 1 || wave.nSamplesPerSec > max_rate)
        return false;
    context->sample_rate = static_cast<int>(wave.nSamplesPerSec);
    av_channel_layout_default(&context->ch_layout, wave.nChannels);
    context->block_align = wave.nBlockAlign;
    // Widened before the multiplication, since a 32-bit byte rate times 8 can overflow.
    context->bit_rate = static_cast<int64_t>(wave.nAvgBytesPerSec) * 8;
    context->bits_per_coded_sample = wave.wBitsPerSample;
    if (family.id == AV_CODEC_ID_MP2)
    {
        Mpeg1WaveFormat mpeg{};
        if (read_format(&type, &mpeg) && mpeg.fwHeadLayer == 1)
            context->codec_id = AV_CODEC_ID_MP1;
        return true;
    }
    // The bytes after an MP3 wave header are not decoder configuration, so they are not passed on.
    if (family.id == AV_CODEC_ID_MP3)
        return true;
    // cbSize is the source's claim, so it is limited to the bytes present. With nothing after the
    // header the size is 0 and no extradata is set.
    const std::size_t extra = std::min<std::size_t>(wave.cbSize, type.cbFormat - sizeof(WaveFormatEx));
    setExtradata(context, type.pbFormat + sizeof(WaveFormatEx), extra);
    return true;
}

// A push-driven decoder. The calls go connectInput, connectOutput, run, then receive for each
// sample, which decodes and renders before it returns. A format change inside the stream is
// settled with the renderer when the first frame of the new format comes out.
class AvcodecFilter : public Filter
{
public:
    explicit AvcodecFilter(const Family& family) : family(family) {}
    ~AvcodecFilter() override { release(); }

    Guid classId() const override { return familyClassId(family); }

    // A type that does not fit gives S_FALSE, not a failure code. Acceptance covers the subtype
    // and the format block; whether the decoder opens is known only in connectInput.
    HRESULT queryAccept(const MediaType& type) override
    {
        if (!(type.majortype == (family.video ? MEDIATYPE_Video : MEDIATYPE_Audio)) || !hasSubtype(family, type.subtype))
            return S_FALSE;
        // The scratch context lets the same parsing code judge a type without touching the current
        // connection. Freeing it also frees the extradata set on it.
        AVCodecContext* probe = avcodec_alloc_context3(nullptr);
        if (!probe)
            return E_OUTOFMEMORY;
        const bool usable = family.video ? configureVideo(family, type, probe) : configureAudio(family, type, probe);
        avcodec_free_context(&probe);
        return usable ? S_OK : S_FALSE;
    }

    HRESULT connectInput(const MediaType& type) override
    {
        if (queryAccept(type) != S_OK)
            return VFW_E_TYPE_NOT_ACCEPTED;
        // Comes after the type check, so a refused type leaves an existing connection as it was.
        // From here on a failure leaves the filter without input.
        release();
        const AVCodec* codec = familyDecoder(family);
        if (!codec)
            return VFW_E_TYPE_NOT_ACCEPTED;
        context = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!context || !packet || !frame)
        {
            release();
            return E_OUTOFMEMORY;
        }
        // The results are not examined, because queryAccept has just run the same parsing on the
        // same type.
        if (family.video)
            configureVideo(family, type, context);
        else
            configureAudio(family, type, context);
        if (context->codec_id != codec->id)
            codec = avcodec_find_decoder(context->codec_id);
        // Time stamps travel in 100-nanosecond units.
        context->pkt_timebase = AVRational{1, 10000000};
        // Frame threading would hold frames back, while with one thread decoding happens inside
        // the call that delivers the sample.
        context->thread_count = 1;
        if (!codec || avcodec_open2(context, codec, nullptr) < 0)
        {
            release();
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        inputType.reset(media_type_copy(&type));
        // VideoInfoHeader and VideoInfoHeader2 agree in layout up to and including
        // AvgTimePerFrame, so this one read serves both kinds of block.
        if (const auto* info = reinterpret_cast<const VideoInfoHeader*>(type.pbFormat);
            family.video && type.cbFormat >= sizeof(VideoInfoHeader))
            inputFrameTime = info->AvgTimePerFrame;
        return S_OK;
    }

    HRESULT connectOutput(Renderer& target) override
    {
        // The offers are built from the opened decoder, so the input has to be connected first.
        if (!context)
            return VFW_E_NOT_CONNECTED;
        std::vector<MediaTypePtr> offers;
        if (family.video)
        {
            // The source's own colour model is offered first, to spare a conversion between RGB
            // and YUV. When the pixel format is still unknown isRgb is false, so I420 leads.
            const bool rgb = isRgb(context->pix_fmt);
            if (rgb)
                offers.push_back(videoType(MEDIASUBTYPE_RGB32, context->width, context->height, context->sample_aspect_ratio));
            offers.push_back(videoType(MEDIASUBTYPE_I420, context->width, context->height, context->sample_aspect_ratio));
            if (!rgb)
                offers.push_back(videoType(MEDIASUBTYPE_RGB32, context->width, context->height, context->sample_aspect_ratio));
        }
        else
        {
            offers.push_back(audioType(context->ch_layout, context->sample_rate, context->sample_fmt));
        }
        // The first type the renderer accepts wins. If it refuses them all, outputType and
        // renderer keep their earlier values.
        for (MediaTypePtr& offer : offers)
        {
            if (target.checkMediaType(offer.get()) == S_OK)
            {
                outputType = std::move(offer);
                // Kept as a plain pointer: the renderer must outlive the connection, until
                // disconnect clears it.
                renderer = &target;
                return S_OK;
            }
        }
        return VFW_E_NO_ACCEPTABLE_TYPES;
    }

    void disconnect() override
    {
        renderer = nullptr;
        release();
    }

    HRESULT run() override
    {
        if (!context || !renderer)
            return VFW_E_NOT_CONNECTED;
        running = true;
        return S_OK;
    }

    HRESULT stop() override
    {
        // Samples arriving after this get S_FALSE from receive. The flush drops frames still
        // inside the decoder, so they do not appear after the next run.
        running = false;
        if (context)
            avcodec_flush_buffers(context);
        return S_OK;
    }

    HRESULT newSegment(ReferenceTime, ReferenceTime, double) override
    {
        // A new segment starts its own time line, so audio without time stamps must not continue
        // from the end of the old one.
        nextAudioStart = AV_NOPTS_VALUE;
        return S_OK;
    }

    HRESULT receive(const MediaSample& sample) override
    {
        // S_FALSE tells the source to stop sending without reporting an error. While a flush is
        // on, the sample is dropped.
        if (!running || flushing)
            return S_FALSE;
        // Frees the previous sample's buffer and resets the fields, so a sample without times does
        // not inherit the last one's.
        av_packet_unref(packet);
        if (av_new_packet(packet, static_cast<int>(sample.actualDataLength())) < 0)
            return E_OUTOFMEMORY;
        if (sample.actualDataLength())
            std::memcpy(packet->data, sample.pointer(), sample.actualDataLength());
        ReferenceTime start = 0, stop = 0;
        if (sample.getTime(&start, &stop) >= 0)
        {
            packet->pts = start;
            // A stop time at or before the start gives duration 0, which means unknown to
            // libavcodec.
            packet->duration = stop > start ? stop - start : 0;
        }
        if (sample.isSyncPoint())
            packet->flags |= AV_PKT_FLAG_KEY;
        const int sent = avcodec_send_packet(context, packet);
        // Draining comes before the send result is judged, so frames that are already decoded
        // still reach the renderer when this packet is bad.
        const HRESULT drained = drain();
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return E_FAIL;
        return drained;
    }

    HRESULT beginFlush() override
    {
        // Set before the decoder is cleared in endFlush, so that samples arriving between the two
        // calls are refused.
        flushing = true;
        return S_OK;
    }

    HRESULT endFlush() override
    {
        flushing = false;
        if (context)
            avcodec_flush_buffers(context);
        nextAudioStart = AV_NOPTS_VALUE;
        return S_OK;
    }

    HRESULT endOfStream() override
    {
        if (!running)
            return S_FALSE;
        // A null packet tells the decoder that no more input comes, and it then gives up the
        // frames it held back for reordering.
        avcodec_send_packet(context, nullptr);
        const HRESULT drained = drain();
        // A drained decoder takes no more input until it is flushed.
        avcodec_flush_buffers(context);
        return drained;
    }

    Allocator& inputAllocator() override { return allocator; }

private:
    // Palette formats count as RGB because their entries are RGB colours. An unknown format has no
    // descriptor and counts as not RGB.
    static bool isRgb(AVPixelFormat format)
    {
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
        return descriptor && (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
    }

    // Builds the type for a connection offer and again for each decoded frame. Equal inputs must
    // give equal types, since changeType compares the whole type to see whether the renderer has
    // to be asked.
    MediaTypePtr videoType(const Guid& subtype, int width, int height, AVRational aspect) const
    {
        MediaTypePtr type(media_type_new(sizeof(VideoInfoHeader2)));
        type->majortype = MEDIATYPE_Video;
        type->subtype = subtype;
        type->bFixedSizeSamples = 1;
        type->formattype = FORMAT_VideoInfo2;
        const bool rgb = subtype == MEDIASUBTYPE_RGB32;
        const int evenWidth = (width + 1) & ~1;
        // I420 rows are padded to an even width and the chroma height is rounded up: 5 by 3 gives
        // 6 * 3 + 2 * 3 * 2 = 30 bytes. renderVideo lays out its planes by the same rounding, so
        // the two must change together.
        const uint32_t imageSize =
            rgb ? static_cast<uint32_t>(width) * height * 4
                : static_cast<uint32_t>(evenWidth) * height + 2 * static_cast<uint32_t>(evenWidth / 2) * ((height + 1) / 2);
        type->lSampleSize = imageSize;
        VideoInfoHeader2 info{};
        info.rcSource = info.rcTarget = Rect{0, 0, width, height};
        // The source's frame time comes first, and the decoder's frame rate is the fallback: 25/1
        // gives 10000000 * 1 / 25 = 400000.
        info.AvgTimePerFrame = inputFrameTime;
        if (info.AvgTimePerFrame <= 0 && context->framerate.num > 0 && context->framerate.den > 0)
            info.AvgTimePerFrame = av_rescale(10000000, context->framerate.den, context->framerate.num);
        // The picture's aspect is its size times the shape of a pixel: 720 by 576 with pixels of
        // 16:15 gives 11520:8640, reduced to 4:3. An unknown pixel shape counts as square.
        uint64_t x = width, y = height;
        if (aspect.num > 0 && aspect.den > 0)
        {
            x *= static_cast<uint64_t>(aspect.num);
            y *= static_cast<uint64_t>(aspect.den);
        }
        const uint64_t divisor = std::gcd(x, y);
        info.dwPictAspectRatioX = static_cast<uint32_t>(x / divisor);
        info.dwPictAspectRatioY = static_cast<uint32_t>(y / divisor);
        info.bmiHeader.biSize = sizeof(BitmapInfoHeader);
        info.bmiHeader.biWidth = width;
        // RGB rows run bottom-up, as DirectShow's do by default.
        info.bmiHeader.biHeight = height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = rgb ? 32 : 12;
        info.bmiHeader.biCompression = rgb ? 0 : subtype.data1;
        info.bmiHeader.biSizeImage = imageSize;
        std::memcpy(type->pbFormat, &info, sizeof info);
        return type;
    }

    // Formats with more than 16 bits, floating point included, go out as 32-bit integers. An
    // unknown format counts as narrow, so the type offered before the first frame is 16-bit and
    // changeType corrects it later if needed.
    static bool wideSamples(AVSampleFormat format)
    {
        const AVSampleFormat packed = av_get_packed_sample_fmt(format);
        return !(packed == AV_SAMPLE_FMT_U8 || packed == AV_SAMPLE_FMT_S16 || packed == AV_SAMPLE_FMT_NONE);
    }

    static MediaTypePtr audioType(const AVChannelLayout& layout, int rate, AVSampleFormat format)
    {
        // The layout and rate may still be unset when the offer is made, so the clamp here and the
        // minimum of 1 for the rate keep the type well formed.
        const int channels = std::clamp(layout.nb_channels, 1, static_cast<int>(max_channels));
        const int bits = wideSamples(format) ? 32 : 16;
        // Above two channels the speaker positions must be stated, which takes the extensible
        // header. Six channels at 16 bits give a block alignment of 12.
        MediaTypePtr type(media_type_new(channels > 2 ? sizeof(WaveFormatExtensible) : sizeof(WaveFormatEx)));
        type->majortype = MEDIATYPE_Audio;
        type->subtype = MEDIASUBTYPE_PCM;
        type->bFixedSizeSamples = 1;
        type->formattype = FORMAT_WaveFormatEx;
        type->lSampleSize = static_cast<uint32_t>(channels * bits / 8);
        WaveFormatExtensible wave{};
        wave.Format.wFormatTag = channels > 2 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
        wave.Format.nChannels = static_cast<uint16_t>(channels);
        wave.Format.nSamplesPerSec = static_cast<uint32_t>(std::max(rate, 1));
        wave.Format.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
        wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * wave.Format.nBlockAlign;
        wave.Format.wBitsPerSample = static_cast<uint16_t>(bits);
        if (channels > 2)
        {
            wave.Format.cbSize = sizeof(WaveFormatExtensible) - sizeof(WaveFormatEx);
            wave.wValidBitsPerSample = static_cast<uint16_t>(bits);
            uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
            // The low 18 bits of libavutil's native mask match the speaker bits of the wave
            // format. If they do not name exactly one speaker per channel, the default layout for
            // that count is used.
            if (__builtin_popcountll(mask & 0x3FFFF) != channels)
            {
                AVChannelLayout fallback{};
                av_channel_layout_default(&fallback, channels);
                mask = fallback.order == AV_CHANNEL_ORDER_NATIVE ? fallback.u.mask : 0;
                av_channel_layout_uninit(&fallback);
            }
            wave.dwChannelMask = static_cast<uint32_t>(mask & 0x3FFFF);
            wave.SubFormat = MEDIASUBTYPE_PCM;
        }
        // The plain header is the first member of the extensible one, so copying cbFormat bytes
        // yields the right block in both cases.
        std::memcpy(type->pbFormat, &wave, type->cbFormat);
        return type;
    }

    // Receives every decoded frame there is and renders it.
    HRESULT drain()
    {
        HRESULT result = S_OK;
        for (;;)
        {
            const int received = avcodec_receive_frame(context, frame);
            // EAGAIN means the decoder wants more input and EOF that it has been drained; both are
            // the normal way out. Other errors end the loop with E_FAIL, after the frames before
            // them have been rendered.
            if (received < 0)
                return received == AVERROR(EAGAIN) || received == AVERROR_EOF ? result : E_FAIL;
            if (family.video)
                renderVideo();
            else
                renderAudio();
            av_frame_unref(frame);
        }
    }

    // Switches to the type when it differs from the current one; false when the renderer
    // refuses it.
    bool changeType(MediaTypePtr type)
    {
        // The usual case for every frame after the first, and the renderer is not asked again.
        if (media_type_equal(type.get(), outputType.get()))
            return true;
        if (!renderer || renderer->checkMediaType(type.get()) != S_OK)
            return false;
        // Replaced only after the renderer agreed, so a refused type costs the frame but keeps the
        // current type in force.
        outputType = std::move(type);
        return true;
    }

    void renderVideo()
    {
        // The stream may change its size at will, so the limits are applied to each frame before
        // any buffer size is computed from it.
        if (frame->width < 1 || frame->height < 1 || frame->width > max_dimension || frame->height > max_dimension)
            return;
        // RGB32 is kept when it is the current type and the frame is RGB as well; otherwise the
        // frame goes out as I420, which may mean a change of type.
        const bool rgb = outputType && outputType->subtype == MEDIASUBTYPE_RGB32 && isRgb(static_cast<AVPixelFormat>(frame->format));
        if (!changeType(videoType(rgb ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_I420, frame->width, frame->height,
                                  frame->sample_aspect_ratio)))
            return;
        const int width = frame->width, height = frame->height;
        const int evenWidth = (width + 1) & ~1;
        // Must follow changeType, as the buffer size comes from the type now in force.
        MediaSample sample(outputType->lSampleSize);
        uint8_t* planes[4] = {};
        int strides[4] = {};
        AVPixelFormat target = AV_PIX_FMT_YUV420P;
        if (rgb)
        {
            // Bottom-up rows: start at the last row and step backwards.
            target = AV_PIX_FMT_BGRA;
            // For a picture 2 wide and 4 high the first row goes to byte 24 and the stride is -8,
            // so the last row lands at byte 0.
            planes[0] = sample.pointer() + static_cast<std::size_t>(height - 1) * width * 4;
            strides[0] = -width * 4;
        }
        else
        {
            planes[0] = sample.pointer();
            planes[1] = planes[0] + static_cast<std::size_t>(evenWidth) * height;
            planes[2] = planes[1] + static_cast<std::size_t>(evenWidth / 2) * ((height + 1) / 2);
            strides[0] = evenWidth;
            strides[1] = strides[2] = evenWidth / 2;
        }
        // Reuses the context while sizes and formats stay the same and replaces it when they
        // change. Source and target sizes are equal, so the picture itself is not resized.
        scaler = sws_getCachedContext(scaler, width, height, static_cast<AVPixelFormat>(frame->format), width, height,
                                      target, SWS_POINT, nullptr, nullptr, nullptr);
        if (!scaler)
            return;
        sws_scale(scaler, frame->data, frame->linesize, 0, height, planes, strides);
        sample.setActualDataLength(sample.size());
        const int64_t start = frame->best_effort_timestamp;
        // At least one unit long, so that a frame of unknown duration does not get an empty
        // interval. Without a time stamp the sample carries no time.
        if (start != AV_NOPTS_VALUE)
            sample.setTime(start, start + std::max<int64_t>(frame->pkt_duration, 1));
        sample.setSyncPoint(frame->key_frame);
        // Progressive frames are marked as weave. Interlaced ones carry the field order instead,
        // with no flag when the bottom field comes first.
        uint32_t flags = SAMPLE_WEAVE;
        if (frame->interlaced_frame)
            flags = frame->top_field_first ? SAMPLE_FIELD1_FIRST : 0;
        if (frame->repeat_pict)
            flags |= SAMPLE_REPEAT_FIELD;
        sample.setTypeSpecificFlags(flags);
        renderer->render(sample);
    }

    void renderAudio()
    {
        const int channels = frame->ch_layout.nb_channels;
        if (channels < 1 || channels > static_cast<int>(max_channels) || frame->sample_rate < 1 || frame->nb_samples < 1)
            return;
        const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
        // Rate, channel count and sample width can differ from what the format block said, so the
        // type is derived from each frame.
        if (!changeType(audioType(frame->ch_layout, frame->sample_rate, format)))
            return;
        const bool wide = wideSamples(format);
        const std::size_t width = wide ? 4 : 2;
        const std::size_t count = static_cast<std::size_t>(frame->nb_samples) * channels;
        // The output is interleaved: one value per channel, then the next sample, at 2 or 4 bytes
        // a value.
        MediaSample sample(count * width);
        const bool planar = av_sample_fmt_is_planar(format);
        const AVSampleFormat packed = av_get_packed_sample_fmt(format);
        uint8_t* out = sample.pointer();
        for (int i = 0; i < frame->nb_samples; ++i)
        {
            for (int c = 0; c < channels; ++c)
            {
                // Planar formats keep one plane per channel, indexed by sample; packed ones keep a
                // single plane. Sample 3 of channel 1 in stereo is index 3 of plane 1, or index 7
                // of plane 0. extended_data covers layouts with more channels than the fixed data
                // array holds.
                const uint8_t* plane = frame->extended_data[planar ? c : 0];
                const std::size_t index = planar ? i : static_cast<std::size_t>(i) * channels + c;
                double value = 0;
                switch (packed)
                {
                case AV_SAMPLE_FMT_U8: value = (plane[index] - 128) / 128.0; break;
                case AV_SAMPLE_FMT_S16: value = reinterpret_cast<const int16_t*>(plane)[index] / 32768.0; break;
                case AV_SAMPLE_FMT_S32: value = reinterpret_cast<const int32_t*>(plane)[index] / 2147483648.0; break;
                case AV_SAMPLE_FMT_FLT: value = reinterpret_cast<const float*>(plane)[index]; break;
                case AV_SAMPLE_FMT_DBL: value = reinterpret_cast<const double*>(plane)[index]; break;
                case AV_SAMPLE_FMT_S64: value = reinterpret_cast<const int64_t*>(plane)[index] / 9223372036854775808.0; break;
                default: break;
                }
                // Floating-point decoders can go beyond full scale, so peaks are limited here.
                value = std::clamp(value, -1.0, 1.0);
                if (packed == AV_SAMPLE_FMT_S16 || packed == AV_SAMPLE_FMT_S32)
                {
                    // Integer samples keep their exact value.
                    if (packed == AV_SAMPLE_FMT_S16)
                        std::memcpy(out, reinterpret_cast<const int16_t*>(plane) + index, 2);
                    else
                        std::memcpy(out, reinterpret_cast<const int32_t*>(plane) + index, 4);
                }
                else if (wide)
                {
                    // Full scale needs the second clamp: 1.0 * 2147483648 is one more than the
                    // largest 32-bit value and becomes 2147483647.
                    const int32_t converted = static_cast<int32_t>(std::clamp(std::lrint(value * 2147483648.0), -2147483648L, 2147483647L));
                    std::memcpy(out, &converted, 4);
                }
                else
                {
                    // An 8-bit sample of 255 is 127/128 and becomes 32512, while 0 becomes -32768.
                    const int16_t converted = static_cast<int16_t>(std::clamp(std::lrint(value * 32768.0), -32768L, 32767L));
                    std::memcpy(out, &converted, 2);
                }
                out += width;
            }
        }
        sample.setActualDataLength(sample.size());
        int64_t start = frame->best_effort_timestamp;
        // A frame without a time stamp continues where the last one ended. If no time has been
        // known since the last reset, the sample goes out without one.
        if (start == AV_NOPTS_VALUE)
            start = nextAudioStart;
        if (start != AV_NOPTS_VALUE)
        {
            // 1152 samples at 48000 per second last 240000 units of 100 ns.
            const int64_t stop = start + av_rescale(frame->nb_samples, 10000000, frame->sample_rate);
            sample.setTime(start, stop);
            nextAudioStart = stop;
        }
        renderer->render(sample);
    }

    // Frees what connectInput and rendering made and leaves the pointers null, so it may be called
    // repeatedly and on a half-built connection. The renderer pointer is not touched; disconnect
    // clears that.
    void release()
    {
        running = false;
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
        sws_freeContext(scaler);
        scaler = nullptr;
        outputType.reset();
        inputType.reset();
    }

    const Family& family;
    Allocator allocator;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    Renderer* renderer = nullptr;
    MediaTypePtr inputType;
    MediaTypePtr outputType;
    ReferenceTime inputFrameTime = 0;
    // End of the last timed audio frame, or AV_NOPTS_VALUE when there is none to continue from.
    int64_t nextAudioStart = AV_NOPTS_VALUE;
    bool running = false;
    // Kept apart from running, so that the end of a flush brings a running filter back to taking
    // samples without another run.
    bool flushing = false;
};

class AvcodecMoniker : public FilterMoniker
{
public:
    explicit AvcodecMoniker(const Family& family) : family(family) {}
    bool readClassId(Guid* clsid) const override
    {
        *clsid = familyClassId(family);
        return true;
    }
    std::unique_ptr<Filter> bind() override { return std::make_unique<AvcodecFilter>(family); }

private:
    const Family& family;
};

// Every family whose decoder this libavcodec has, registered at normal merit. No media
// objects: the store names none.
class AvcodecStore : public FilterStore
{
public:
    AvcodecStore()
    {
        for (const Family& family : families())
        {
            // Builds of libavcodec differ in the decoders they contain, so a family without one is
            // left out here and never offered.
            if (familyDecoder(family))
                available.push_back(&family);
        }
    }

    bool empty() const { return available.empty(); }

    // Each call makes a new, unconnected filter that the caller owns; an unknown identifier gives
    // null.
    std::unique_ptr<Filter> create(const Guid& clsid) override
    {
        for (const Family* family : available)
        {
            if (familyClassId(*family) == clsid)
                return std::make_unique<AvcodecFilter>(*family);
        }
        return nullptr;
    }

    std::unique_ptr<Filter> createMediaObject(const Guid&, const Guid&) override { return nullptr; }

    bool findMatching(uint32_t minimumMerit, const std::vector<TypePair>& inputs, const std::vector<TypePair>& outputs,
                      std::vector<std::unique_ptr<FilterMoniker>>* found) override
    {
        found->clear();
        // A search for more than normal merit succeeds with an empty list, since every filter here
        // has normal merit.
        if (MERIT_NORMAL < minimumMerit)
            return true;
        for (const Family* family : available)
        {
            const Guid major = family->video ? MEDIATYPE_Video : MEDIATYPE_Audio;
            // One fitting input pair and one fitting output pair are enough, and a family is
            // listed once however many pairs match. The pairs are compared exactly, so an empty
            // list on either side finds nothing.
            const bool input = std::any_of(inputs.begin(), inputs.end(), [&](const TypePair& pair) {
                return pair.major == major && hasSubtype(*family, pair.subtype);
            });
            // These are the output types that connectOutput offers, so a filter found here can
            // propose what was asked for.
            const bool output = std::any_of(outputs.begin(), outputs.end(), [&](const TypePair& pair) {
                return pair.major == major &&
                       (family->video ? pair.subtype == MEDIASUBTYPE_I420 || pair.subtype == MEDIASUBTYPE_RGB32
                                      : pair.subtype == MEDIASUBTYPE_PCM);
            });
            if (input && output)
                found->push_back(std::make_unique<AvcodecMoniker>(*family));
        }
        return true;
    }

private:
    std::vector<const Family*> available;
};

} // namespace

FilterStore* installedAvcodecStore()
{
    // Made on the first call and kept for the rest of the process. Without a single usable decoder
    // the result is null, on later calls too, so callers must check it.
    static AvcodecStore* store = [] {
        auto* made = new AvcodecStore();
        if (made->empty())
        {
            delete made;
            return static_cast<AvcodecStore*>(nullptr);
        }
        return made;
    }();
    return store;
}

} // namespace DirectShow
