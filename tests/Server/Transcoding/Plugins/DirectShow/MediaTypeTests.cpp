/*
 * Checks the conversions between GStreamer caps and DirectShow media types in both directions, and
 * the copying of decoded pictures into GStreamer frames. Caps strings, some with codec data
 * attached, go through a conversion, and the resulting format block is compared by size, by field
 * and by byte offset. The helpers build decoder output types at a chosen block length, so a block
 * one byte short is as easy to try as a whole one. Bounds are probed with vectors cut to an exact
 * length, and copied pictures are checked against a filler byte. GStreamer has to be initialised
 * before any of this runs.
 */
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowAudioDecoder.h"
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowVideoDecoder.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace DirectShow;
using DirectShowAudioDecoder::AudioLayout;
using DirectShowAudioDecoder::audio_info_from_media_type;
using DirectShowAudioDecoder::media_type_from_audio_caps;
using DirectShowVideoDecoder::copy_picture;
using DirectShowVideoDecoder::media_type_from_video_caps;
using DirectShowVideoDecoder::PictureLayout;
using DirectShowVideoDecoder::transform_h264_codec_data;
using DirectShowVideoDecoder::video_info_from_media_type;

namespace {

class MediaTypeTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. Caps strings cannot be parsed and buffers
    // cannot be allocated until GStreamer is initialised.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Returns caps that the caller must unref. Empty codec data leaves the field out altogether, which
// is a different input from a field holding an empty buffer.
GstCaps* capsWithCodecData(const char* text, const std::vector<uint8_t>& codecData)
{
    GstCaps* caps = gst_caps_from_string(text);
    if (!codecData.empty())
    {
        GstBuffer* buffer = gst_buffer_new_memdup(codecData.data(), codecData.size());
        // The caps are new and have a single owner, so they may still be modified. Setting the
        // field takes its own reference to the buffer, which is why the local one is dropped right
        // after.
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, buffer, nullptr);
        gst_buffer_unref(buffer);
    }
    return caps;
}

// Copies the start of the format block into a zeroed structure. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value, so after a failed read the caller goes on
// with whatever the layout then holds.
template <class Layout>
Layout formatOf(const MediaType* type)
{
    Layout layout{};
    EXPECT_TRUE(read_format(type, &layout));
    return layout;
}

// A PCM output type as a decoder offers it.
MediaTypePtr pcmType(uint16_t tag, uint16_t channels, uint16_t bits, uint32_t mask, uint32_t size)
{
    MediaTypePtr type(media_type_new(size));
    type->majortype = MEDIATYPE_Audio;
    type->subtype = MEDIASUBTYPE_PCM;
    type->formattype = FORMAT_WaveFormatEx;
    WaveFormatExtensible wave{};
    // The block alignment is derived, so 6 channels of 16 bits give 12 bytes. The extra size is 22
    // even when the block is cut to a plain 18-byte header, and the byte rate stays 0.
    wave.Format = {tag, channels, 48000, 0, static_cast<uint16_t>(channels * bits / 8), bits, 22};
    wave.dwChannelMask = mask;
    wave.SubFormat = MEDIASUBTYPE_PCM;
    // Copying the smaller of the two sizes lets a test ask for 18 bytes (plain header), 40 (whole
    // extensible form) or 39 (one byte short) without writing past the block.
    std::memcpy(type->pbFormat, &wave, std::min<uint32_t>(size, sizeof wave));
    return type;
}

// Builds a video output type whose block may be shorter than its header. The bit count is 32 for
// every subtype, the planar ones included, so it says nothing about the format here.
MediaTypePtr videoOutputType(const Guid& format, const Guid& subtype, int32_t width, int32_t height, uint32_t size)
{
    MediaTypePtr type(media_type_new(size));
    type->majortype = MEDIATYPE_Video;
    type->subtype = subtype;
    type->formattype = format;
    VideoInfoHeader2 info{};
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biBitCount = 32;
    std::memcpy(type->pbFormat, &info, std::min<uint32_t>(size, sizeof info));
    // The two headers hold the bitmap header at different offsets, 72 in the 112-byte form and 48
    // in the 88-byte form, so the block is written again in the short layout. A block below 88
    // bytes keeps the truncated long layout, which is enough for a case about its length.
    if (format == FORMAT_VideoInfo && size >= sizeof(VideoInfoHeader))
    {
        VideoInfoHeader short_info{};
        short_info.bmiHeader = info.bmiHeader;
        std::memcpy(type->pbFormat, &short_info, sizeof short_info);
    }
    return type;
}

// Runs each codec through the conversion and checks the common media type fields, then looks
// closer at the MP3 and MPEG-1 audio extensions, and last at caps that lack a rate or a channel
// count.
TEST_F(MediaTypeTest, AudioCapsBecomeWaveFormats)
{
    struct Case
    {
        const char* what;
        const char* caps;
        std::vector<uint8_t> codecData;
        uint32_t formatCode;
        // Total block length, which is the 18-byte header plus cbSize: 30 for MP3 with 12 extra
        // bytes, 23 for AAC with 5 bytes of codec data.
        uint32_t formatSize;
        // The low 16 bits of the format code, so 0x6B6F6F63 becomes 0x6F63.
        uint16_t tag;
        uint32_t rate;
        uint16_t blockAlign;
        uint16_t cbSize;
        // Equals the block size where the caps state one (2230, 1000) and is 8092 otherwise. The
        // layer 2 rows have a block alignment of 576 or 1152 and still expect 8092, because that
        // alignment was not in their caps.
        uint32_t sampleSize;
    };
    // The three AAC rows belong together. With the five-byte configuration 22050 is doubled to
    // 44100 while 32000 stays as it is, and with the two-byte configuration 22050 also stays, so
    // both the extra data and the base rate decide.
    const Case cases[] = {
        {"MP3", "audio/mpeg,mpegversion=1,layer=3,rate=44100,channels=2,bitrate=128000", {}, 0x0055, 30, 0x0055, 44100, 0, 12, 8092},
        {"MP2 of MPEG-1", "audio/mpeg,mpegversion=1,layer=2,rate=48000,channels=2", {}, 0x0050, 40, 0x0050, 48000, 576, 22, 8092},
        {"MP2 without a version", "audio/mpeg,layer=2,rate=48000,channels=1", {}, 0x0050, 40, 0x0050, 48000, 1152, 22, 8092},
        {"MP1", "audio/mpeg,mpegversion=1,layer=1,rate=48000,channels=2", {}, 0x0050, 40, 0x0050, 48000, 384, 22, 8092},
        {"AAC with SBR at 22050", "audio/mpeg,mpegversion=4,rate=22050,channels=2", {0x13, 0x90, 0x56, 0xE5, 0x98}, 0x00FF,
         23, 0x00FF, 44100, 0, 5, 8092},
        {"AAC with SBR at 32000", "audio/mpeg,mpegversion=4,rate=32000,channels=2", {0x12, 0x90, 0x56, 0xE5, 0x98}, 0x00FF,
         23, 0x00FF, 32000, 0, 5, 8092},
        {"AAC-LC", "audio/mpeg,mpegversion=4,rate=22050,channels=2", {0x13, 0x90}, 0x00FF, 20, 0x00FF, 22050, 0, 2, 8092},
        {"WMA with its block", "audio/x-wma,wmaversion=2,rate=44100,channels=2,block_align=2230,bitrate=128000",
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 0x0161, 28, 0x0161, 44100, 2230, 10, 2230},
        {"leaf size for the block", "audio/x-pn-realaudio,raversion=8,rate=44100,channels=2,leaf_size=1000", {}, 0x6B6F6F63,
         18, 0x6F63, 44100, 1000, 0, 1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GstCaps* caps = capsWithCodecData(c.caps, c.codecData);
        MediaTypePtr type(media_type_from_audio_caps(caps, Guid::fromFourcc(c.formatCode), c.formatCode));
        gst_caps_unref(caps);
        ASSERT_TRUE(type);
        EXPECT_EQ(MEDIATYPE_Audio, type->majortype);
        // The caller chooses the subtype and the conversion must hand it on unchanged.
        EXPECT_EQ(Guid::fromFourcc(c.formatCode), type->subtype);
        EXPECT_EQ(FORMAT_WaveFormatEx, type->formattype);
        EXPECT_TRUE(type->bFixedSizeSamples);
        EXPECT_FALSE(type->bTemporalCompression);
        EXPECT_EQ(c.sampleSize, type->lSampleSize);
        EXPECT_EQ(c.formatSize, type->cbFormat);
        const WaveFormatEx wave = formatOf<WaveFormatEx>(type.get());
        EXPECT_EQ(c.tag, wave.wFormatTag);
        EXPECT_EQ(c.rate, wave.nSamplesPerSec);
        EXPECT_EQ(c.blockAlign, wave.nBlockAlign);
        EXPECT_EQ(c.cbSize, wave.cbSize);
        if (!c.codecData.empty())
        {
            // Codec data is appended directly behind the 18 bytes of the wave header, without
            // padding.
            EXPECT_EQ(0, std::memcmp(type->pbFormat + 18, c.codecData.data(), c.codecData.size()));
        }
    }

    GstCaps* mp3 = gst_caps_from_string("audio/mpeg,mpegversion=1,layer=3,rate=44100,channels=1,bitrate=128000");
    MediaTypePtr type(media_type_from_audio_caps(mp3, Guid::fromFourcc(0x0055), 0x0055));
    gst_caps_unref(mp3);
    const MpegLayer3WaveFormat layer3 = formatOf<MpegLayer3WaveFormat>(type.get());
    // The byte rate is the bit rate of the caps divided by eight: 128000 / 8 = 16000.
    EXPECT_EQ(16000u, layer3.wfx.nAvgBytesPerSec);
    EXPECT_EQ(16, layer3.wfx.wBitsPerSample);
    EXPECT_EQ(1, layer3.wID);
    EXPECT_EQ(1, layer3.nBlockSize);
    EXPECT_EQ(1, layer3.nFramesPerBlock);

    GstCaps* mp2 = gst_caps_from_string("audio/mpeg,mpegversion=1,layer=2,rate=48000,channels=1");
    type.reset(media_type_from_audio_caps(mp2, Guid::fromFourcc(0x0050), 0x0050));
    gst_caps_unref(mp2);
    const Mpeg1WaveFormat layer2 = formatOf<Mpeg1WaveFormat>(type.get());
    EXPECT_EQ(2, layer2.fwHeadLayer);
    // Mode 8 is the single channel flag, matching channels=1 in the caps.
    EXPECT_EQ(8, layer2.fwHeadMode);
    // These caps carry no bit rate, so 128000 is filled in for them, and the byte rate of 16000
    // follows from that same figure.
    EXPECT_EQ(128000u, layer2.dwHeadBitrate);
    EXPECT_EQ(16000u, layer2.wfx.nAvgBytesPerSec);

    // The first string lacks the channels, the second the rate and the third both. Each has to
    // give a null type instead of a header with zeros in it.
    for (const char* incomplete : {"audio/mpeg,mpegversion=1,layer=3,rate=44100", "audio/x-ac3,channels=2", "audio/x-ac3"})
    {
        GstCaps* caps = gst_caps_from_string(incomplete);
        EXPECT_EQ(nullptr, media_type_from_audio_caps(caps, Guid::fromFourcc(0x2000), 0x2000)) << incomplete;
        gst_caps_unref(caps);
    }
}

// Feeds two, three and four stream headers. Header i has 10 * (i + 1) bytes, all of value i + 1,
// so both the sizes and the order can be read back from the format block.
TEST_F(MediaTypeTest, VorbisNeedsExactlyThreeHeaders)
{
    for (int count : {2, 3, 4})
    {
        SCOPED_TRACE(count);
        GstCaps* caps = gst_caps_from_string("audio/x-vorbis,rate=44100,channels=2");
        GValue array = G_VALUE_INIT;
        gst_value_array_init(&array, count);
        for (int i = 0; i < count; ++i)
        {
            GValue value = G_VALUE_INIT;
            g_value_init(&value, GST_TYPE_BUFFER);
            const std::vector<uint8_t> header(10 * (i + 1), static_cast<uint8_t>(i + 1));
            GstBuffer* buffer = gst_buffer_new_memdup(header.data(), header.size());
            gst_value_set_buffer(&value, buffer);
            // The value holds its own reference to the buffer, so the local one goes. The array
            // then takes over the value itself, which must therefore not be unset here.
            gst_buffer_unref(buffer);
            gst_value_array_append_and_take_value(&array, &value);
        }
        gst_caps_set_value(caps, "streamheader", &array);
        // The caps received a copy of the array, so this one still has to be released.
        g_value_unset(&array);
        MediaTypePtr type(media_type_from_audio_caps(caps, MEDIASUBTYPE_Vorbis, 0));
        gst_caps_unref(caps);
        if (count != 3)
        {
            EXPECT_FALSE(type);
            continue;
        }
        ASSERT_TRUE(type);
        EXPECT_EQ(MEDIASUBTYPE_Vorbis, type->subtype);
        EXPECT_EQ(FORMAT_Vorbis, type->formattype);
        EXPECT_EQ(8092u, type->lSampleSize);
        // Six 32-bit fields (24 bytes) come first and the headers follow without gaps, 84 bytes in
        // all.
        ASSERT_EQ(24u + 10 + 20 + 30, type->cbFormat);
        uint32_t fixed[6];
        std::memcpy(fixed, type->pbFormat, sizeof fixed);
        EXPECT_EQ((std::vector<uint32_t>{2, 44100, 0, 10, 20, 30}), std::vector<uint32_t>(fixed, fixed + 6));
        // Each offset is the previous one plus the length of the header before it: 24, 24 + 10 =
        // 34 and 34 + 20 = 54.
        EXPECT_EQ(1, type->pbFormat[24]);
        EXPECT_EQ(2, type->pbFormat[34]);
        EXPECT_EQ(3, type->pbFormat[54]);
    }
}

// Source positions describe the order in which the decoder delivers its channels, target positions
// the order GStreamer wants. One layout object is reused for all calls, and the audio info
// returned on success belongs to the caller.
TEST_F(MediaTypeTest, PcmOutputTypesAndTheirChannelOrder)
{
    AudioLayout layout;
    MediaTypePtr stereo = pcmType(WAVE_FORMAT_PCM, 2, 16, 0, sizeof(WaveFormatEx));
    GstAudioInfo* info = audio_info_from_media_type(stereo.get(), &layout);
    ASSERT_TRUE(info);
    EXPECT_EQ(GST_AUDIO_FORMAT_S16LE, GST_AUDIO_INFO_FORMAT(info));
    EXPECT_EQ(2, GST_AUDIO_INFO_CHANNELS(info));
    EXPECT_EQ(48000, GST_AUDIO_INFO_RATE(info));
    // An invalid first position means that the samples need no reordering, which is the outcome
    // for plain stereo.
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_INVALID, layout.target_positions[0]);
    gst_audio_info_free(info);

    MediaTypePtr six = pcmType(WAVE_FORMAT_PCM, 6, 16, 0, sizeof(WaveFormatEx));
    EXPECT_EQ(nullptr, audio_info_from_media_type(six.get(), &layout)) << "more than two channels need the extensible form";

    // 5.1 with side channels is in the same order in both.
    MediaTypePtr sides = pcmType(WAVE_FORMAT_EXTENSIBLE, 6, 32, 0x60F, sizeof(WaveFormatExtensible));
    info = audio_info_from_media_type(sides.get(), &layout);
    ASSERT_TRUE(info);
    EXPECT_EQ(GST_AUDIO_FORMAT_S32LE, GST_AUDIO_INFO_FORMAT(info));
    // Mask 0x60F has bits 0 to 3 and then bits 9 and 10, the side pair, so the sides take indexes
    // 4 and 5.
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, layout.source_positions[4]);
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT, layout.target_positions[5]);
    gst_audio_info_free(info);

    // The wave mask puts top centre (bit 11) before top front left (bit 12); GStreamer's
    // order has them the other way round.
    MediaTypePtr top = pcmType(WAVE_FORMAT_EXTENSIBLE, 4, 16, 0x1803, sizeof(WaveFormatExtensible));
    info = audio_info_from_media_type(top.get(), &layout);
    ASSERT_TRUE(info);
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_TOP_CENTER, layout.source_positions[2]);
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT, layout.target_positions[2]);
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_TOP_CENTER, layout.target_positions[3]);
    // Each sample carries its own index, so the result shows where it went: the last two of the
    // four change places.
    int16_t samples[4] = {0, 1, 2, 3};
    gst_audio_reorder_channels(samples, sizeof samples, GST_AUDIO_FORMAT_S16LE, 4, layout.source_positions,
                               layout.target_positions);
    EXPECT_EQ((std::vector<int16_t>{0, 1, 3, 2}), std::vector<int16_t>(samples, samples + 4));
    gst_audio_info_free(info);

    // A mask naming fewer channels than there are: no positions, no reordering.
    MediaTypePtr unnamed = pcmType(WAVE_FORMAT_EXTENSIBLE, 6, 16, 0x3, sizeof(WaveFormatExtensible));
    info = audio_info_from_media_type(unnamed.get(), &layout);
    ASSERT_TRUE(info);
    EXPECT_EQ(GST_AUDIO_CHANNEL_POSITION_INVALID, layout.target_positions[0]);
    gst_audio_info_free(info);

    // The pairs are built in place because an initialiser list would copy its elements, while here
    // each owning pointer moves into the vector.
    const std::vector<std::pair<const char*, MediaTypePtr>> refused = [] {
        std::vector<std::pair<const char*, MediaTypePtr>> list;
        list.emplace_back("no channels", pcmType(WAVE_FORMAT_PCM, 0, 16, 0, 18));
        list.emplace_back("65 channels", pcmType(WAVE_FORMAT_EXTENSIBLE, 65, 16, 0x3F, 40));
        list.emplace_back("odd sample width", pcmType(WAVE_FORMAT_PCM, 2, 12, 0, 18));
        list.emplace_back("extensible cut short", pcmType(WAVE_FORMAT_EXTENSIBLE, 6, 16, 0x3F, 39));
        return list;
    }();
    for (const auto& [what, type] : refused)
        EXPECT_EQ(nullptr, audio_info_from_media_type(type.get(), &layout)) << what;
    MediaTypePtr other = pcmType(WAVE_FORMAT_PCM, 2, 16, 0, 18);
    // The wave header is still valid PCM, so the subtype alone must lead to the refusal.
    other->subtype = Guid::fromFourcc(0x0055);
    EXPECT_EQ(nullptr, audio_info_from_media_type(other.get(), &layout));
}

// Follows one configuration record into the MPEG-2 format block and then calls the transformation
// directly with damaged records.
TEST_F(MediaTypeTest, H264ParameterSetsFromTheConfiguration)
{
    std::vector<uint8_t> sps(20, 0x11), pps(4, 0x22);
    sps[0] = 0x67;
    pps[0] = 0x68;
    // The record takes 8 + 20 + 3 + 4 = 35 bytes. Bytes 6 and 7 hold the length of the first
    // parameter set, byte 28 counts the second kind, and the length of that set starts at byte 29.
    std::vector<uint8_t> avcc = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 20};
    avcc.insert(avcc.end(), sps.begin(), sps.end());
    avcc.insert(avcc.end(), {1, 0, 4});
    avcc.insert(avcc.end(), pps.begin(), pps.end());

    GstCaps* caps = capsWithCodecData("video/x-h264,stream-format=avc,alignment=au,width=320,height=240,"
                                      "pixel-aspect-ratio=4/3",
                                      avcc);
    GstBuffer* kept = nullptr;
    MediaTypePtr type(media_type_from_video_caps(caps, Guid::fromFourcc(0x31435641), 0x31435641, &kept));
    gst_caps_unref(caps);
    ASSERT_TRUE(type);
    // The parameter sets went into the format block, so no separate codec data buffer is handed
    // back.
    EXPECT_EQ(nullptr, kept);
    EXPECT_EQ(FORMAT_MPEG2Video, type->formattype);
    EXPECT_EQ(1u, type->lSampleSize);
    EXPECT_FALSE(type->bFixedSizeSamples);
    EXPECT_TRUE(type->bTemporalCompression);
    ASSERT_EQ(160u, type->cbFormat);
    const Mpeg2VideoInfo info = formatOf<Mpeg2VideoInfo>(type.get());
    // Both sets keep their two-byte length prefix: 22 + 6 = 28. The block is then 132 + 28 = 160
    // bytes long.
    EXPECT_EQ(28u, info.cbSequenceHeader);
    // The size of the length field before each NAL unit, taken from the low two bits of byte 4
    // plus one: 0xFF gives 3 + 1 = 4.
    EXPECT_EQ(4u, info.dwFlags);
    EXPECT_EQ(0, std::memcmp(type->pbFormat + 132, avcc.data() + 6, 22));
    // The second set lands right behind the first at 132 + 22 = 154. The count byte between them
    // in the record is left out.
    EXPECT_EQ(0, std::memcmp(type->pbFormat + 154, avcc.data() + 29, 6));
    EXPECT_EQ(320, info.hdr.bmiHeader.biWidth);
    EXPECT_EQ(240, info.hdr.bmiHeader.biHeight);
    EXPECT_EQ(40u, info.hdr.bmiHeader.biSize);
    EXPECT_EQ(320u * 240 * 3, info.hdr.bmiHeader.biSizeImage);
    EXPECT_EQ(0x31435641u, info.hdr.bmiHeader.biCompression);
    // The picture aspect is the frame size times the pixel aspect: 320 * 4 to 240 * 3 is 1280 to
    // 720, or 16 to 9.
    EXPECT_EQ(16u, info.hdr.dwPictAspectRatioX);
    EXPECT_EQ(9u, info.hdr.dwPictAspectRatioY);

    // Cut at every length, and with lengths that claim far more than there is: never past
    // the record.
    for (std::size_t length = 0; length <= avcc.size(); ++length)
    {
        std::vector<uint8_t> cut(avcc.begin(), avcc.begin() + static_cast<long>(length));
        // Trimming the allocation to the cut length lets a memory checker notice a read of even
        // one byte too many.
        cut.shrink_to_fit();
        // The extra byte gives the output real storage when the length is zero.
        std::vector<uint8_t> out(cut.size() + 1);
        gsize written = 0;
        int nal = 0;
        transform_h264_codec_data(out.data(), cut.data(), cut.size(), &written, &nal);
        EXPECT_LE(written, cut.size()) << length;
    }
    // The first set claims 0xFFFF bytes while two remain, so nothing is copied. The starting value
    // of 99 shows that the count is really set to zero, and the low bits of 0xFD give a length
    // field of 1 + 1 = 2 bytes.
    std::vector<uint8_t> claiming = {1, 0x64, 0, 0x1F, 0xFD, 0xFF, 0xFF, 0xFF, 0x67, 0x42};
    std::vector<uint8_t> out(claiming.size());
    gsize written = 99;
    int nal = 0;
    transform_h264_codec_data(out.data(), claiming.data(), claiming.size(), &written, &nal);
    EXPECT_EQ(0u, written);
    EXPECT_EQ(2, nal);
    std::vector<uint8_t> tooShort = {1, 0x64, 0, 0xFF, 0xE1};
    transform_h264_codec_data(out.data(), tooShort.data(), 5, &written, &nal);
    EXPECT_EQ(5u, written) << "a record shorter than its header is copied whole";
    // The variable still held 2 from the call before, so the 4 was set by this one.
    EXPECT_EQ(4, nal);
}

// Covers which format block each video codec gets, how codec data is placed in it, and which
// picture sizes are refused.
TEST_F(MediaTypeTest, VideoCapsBecomeFormatBlocks)
{
    struct Case
    {
        const char* what;
        const char* caps;
        std::vector<uint8_t> codecData;
        uint32_t formatCode;
        Guid formatType;
        uint32_t size;
        // Whether the codec data also comes back as a buffer of its own, which the caller then has
        // to unref.
        bool kept;
    };
    const std::vector<uint8_t> header = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13};
    // The sizes follow from the fixed part plus the data. MPEG-2 gives 132 + 8 = 140, and MPEG-4
    // without data still takes the full 136-byte structure. VC-1 gives 112 + 1 + 8 = 121, and WMV
    // 3 gives 112 + 4 = 116.
    const Case cases[] = {
        {"MPEG-1 keeps its sequence header", "video/mpeg,mpegversion=1,width=320,height=240", header,
         fourccLowFirst("MPEG"), FORMAT_MPEGVideo, 104, true},
        {"MPEG-2", "video/mpeg,mpegversion=2,width=320,height=240,profile=main,level=high", header,
         fourccLowFirst("MPG2"), FORMAT_MPEG2Video, 140, false},
        {"MPEG-4", "video/mpeg,mpegversion=4,width=320,height=240", {}, fourccLowFirst("XVID"), FORMAT_MPEG2Video, 136,
         false},
        {"DivX", "video/x-divx,divxversion=5,width=320,height=240", header, fourccLowFirst("DX50"), FORMAT_MPEG2Video, 140,
         false},
        {"VC-1 gets a leading zero", "video/x-wmv,wmvversion=3,format=WVC1,width=320,height=240", header,
         fourccLowFirst("WVC1"), FORMAT_VideoInfo2, 112 + 9, false},
        {"WMV 3 appends its data", "video/x-wmv,wmvversion=3,width=320,height=240", {1, 2, 3, 4}, fourccLowFirst("WMV3"),
         FORMAT_VideoInfo2, 116, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GstCaps* caps = capsWithCodecData(c.caps, c.codecData);
        // Cleared for every row, so that a buffer from an earlier row cannot pass for a new one.
        GstBuffer* kept = nullptr;
        MediaTypePtr type(media_type_from_video_caps(caps, Guid::fromFourcc(c.formatCode), c.formatCode, &kept));
        gst_caps_unref(caps);
        ASSERT_TRUE(type);
        EXPECT_EQ(c.formatType, type->formattype);
        EXPECT_EQ(c.size, type->cbFormat);
        EXPECT_EQ(c.kept, kept != nullptr);
        if (kept)
            gst_buffer_unref(kept);
    }

    GstCaps* mpeg2 = capsWithCodecData("video/mpeg,mpegversion=2,width=320,height=240,profile=main,level=high", header);
    GstBuffer* kept = nullptr;
    MediaTypePtr type(media_type_from_video_caps(mpeg2, Guid::fromFourcc(1), fourccLowFirst("MPG2"), &kept));
    gst_caps_unref(mpeg2);
    const Mpeg2VideoInfo info = formatOf<Mpeg2VideoInfo>(type.get());
    // The names in the caps become numbers: profile main is 2 and level high is 4.
    EXPECT_EQ(2u, info.dwProfile);
    EXPECT_EQ(4u, info.dwLevel);
    EXPECT_EQ(8u, info.cbSequenceHeader);

    GstCaps* vc1 = capsWithCodecData("video/x-wmv,wmvversion=3,format=WVC1,width=320,height=240", header);
    type.reset(media_type_from_video_caps(vc1, Guid::fromFourcc(1), fourccLowFirst("WVC1"), &kept));
    gst_caps_unref(vc1);
    // The added zero turns the three-byte start code of the codec data into a four-byte one.
    EXPECT_EQ(0, std::memcmp(type->pbFormat + 112, "\0\0\0\1\xB3", 5));
    // The bitmap header size counts the appended bytes as well: 40 + 1 + 8 = 49.
    EXPECT_EQ(49u, formatOf<VideoInfoHeader2>(type.get()).bmiHeader.biSize);

    // No size at all, a zero width, a height of 2^28 and a negative width are each refused with a
    // null type.
    for (const char* refused : {"video/x-h264", "video/x-h264,width=0,height=240", "video/x-h264,width=320,height=268435456",
                                "video/x-h264,width=-5,height=240"})
    {
        GstCaps* caps = gst_caps_from_string(refused);
        EXPECT_EQ(nullptr, media_type_from_video_caps(caps, Guid::fromFourcc(1), 1, &kept)) << refused;
        gst_caps_unref(caps);
    }
}

// The opposite direction: the type a decoder offers becomes a video format and a size, or is
// refused.
TEST_F(MediaTypeTest, DecoderOutputTypes)
{
    struct Case
    {
        const char* what;
        Guid format;
        Guid subtype;
        int32_t width;
        int32_t height;
        uint32_t size;
        // Unknown stands for an expected refusal, and the output values are then not looked at.
        GstVideoFormat expected;
    };
    // The lengths sit on the limits, with 112 and 88 accepted and 111 and 87 refused. The most
    // negative height has no positive counterpart in 32 bits, and 2^28 pixels times 240 rows goes
    // far beyond that range.
    const Case cases[] = {
        {"I420 in VideoInfo2", FORMAT_VideoInfo2, MEDIASUBTYPE_I420, 320, 240, 112, GST_VIDEO_FORMAT_I420},
        {"YV12 in VideoInfo", FORMAT_VideoInfo, MEDIASUBTYPE_YV12, 320, 240, 88, GST_VIDEO_FORMAT_YV12},
        {"YUY2", FORMAT_VideoInfo2, MEDIASUBTYPE_YUY2, 320, 240, 112, GST_VIDEO_FORMAT_YUY2},
        {"RGB32 top-down", FORMAT_VideoInfo2, MEDIASUBTYPE_RGB32, 320, -240, 112, GST_VIDEO_FORMAT_BGRx},
        {"VideoInfo2 cut short", FORMAT_VideoInfo2, MEDIASUBTYPE_I420, 320, 240, 111, GST_VIDEO_FORMAT_UNKNOWN},
        {"VideoInfo cut short", FORMAT_VideoInfo, MEDIASUBTYPE_I420, 320, 240, 87, GST_VIDEO_FORMAT_UNKNOWN},
        {"other subtype", FORMAT_VideoInfo2, Guid::fromFourcc(fourccLowFirst("NV12")), 320, 240, 112, GST_VIDEO_FORMAT_UNKNOWN},
        {"other format type", FORMAT_MPEG2Video, MEDIASUBTYPE_I420, 320, 240, 136, GST_VIDEO_FORMAT_UNKNOWN},
        {"zero width", FORMAT_VideoInfo2, MEDIASUBTYPE_I420, 0, 240, 112, GST_VIDEO_FORMAT_UNKNOWN},
        {"negative width", FORMAT_VideoInfo2, MEDIASUBTYPE_I420, -320, 240, 112, GST_VIDEO_FORMAT_UNKNOWN},
        {"zero height", FORMAT_VideoInfo2, MEDIASUBTYPE_I420, 320, 0, 112, GST_VIDEO_FORMAT_UNKNOWN},
        {"most negative height", FORMAT_VideoInfo2, MEDIASUBTYPE_RGB32, 320, INT32_MIN, 112, GST_VIDEO_FORMAT_UNKNOWN},
        {"huge width", FORMAT_VideoInfo2, MEDIASUBTYPE_I420, 1 << 28, 240, 112, GST_VIDEO_FORMAT_UNKNOWN},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MediaTypePtr type = videoOutputType(c.format, c.subtype, c.width, c.height, c.size);
        GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
        int width = 0, height = 0;
        EXPECT_EQ(c.expected != GST_VIDEO_FORMAT_UNKNOWN, video_info_from_media_type(type.get(), &format, &width, &height));
        if (c.expected == GST_VIDEO_FORMAT_UNKNOWN)
            continue;
        EXPECT_EQ(c.expected, format);
        EXPECT_EQ(c.width, width);
        // The height keeps its sign, so -240 comes back as -240 and tells the caller that the rows
        // run top-down.
        EXPECT_EQ(c.height, height);
    }
}

// A mapped frame of the format and size with every byte 0xEE.
struct Frame
{
    Frame(GstVideoFormat format, int width, int height)
    {
        gst_video_info_set_format(&info, format, width, height);
        buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        // The filler differs from the values the tests write, so a byte still holding 0xEE was not
        // touched by the copy.
        gst_buffer_memset(buffer, 0, 0xEE, GST_VIDEO_INFO_SIZE(&info));
        gst_video_frame_map(&frame, &info, buffer, GST_MAP_READWRITE);
    }
    ~Frame()
    {
        // The mapping refers to the buffer's memory and has to end before the buffer is released.
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(buffer);
    }
    // The column counts bytes, not pixels, and the stride is the frame's own, which may be wider
    // than the row.
    uint8_t at(int plane, int row, int column) const
    {
        return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane))
            [row * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane) + column];
    }
    GstVideoInfo info;
    GstBuffer* buffer;
    GstVideoFrame frame;
};

TEST_F(MediaTypeTest, PicturesCopyWithinTheSample)
{
    // Bottom-up RGB: row i of the sample is row height - 1 - i of the picture.
    const int width = 3, height = 4;
    std::vector<uint8_t> rgb(static_cast<std::size_t>(width) * 4 * height);
    // Each 12-byte row is filled with its number plus one, so a copied row shows where it came
    // from.
    for (int row = 0; row < height; ++row)
        std::fill_n(rgb.begin() + row * width * 4, width * 4, static_cast<uint8_t>(row + 1));
    PictureLayout bottomUp{GST_VIDEO_FORMAT_BGRx, true, width * 4, true};
    {
        Frame out(GST_VIDEO_FORMAT_BGRx, width, height);
        copy_picture(rgb.data(), rgb.size(), bottomUp, &out.frame);
        for (int row = 0; row < height; ++row)
            EXPECT_EQ(height - row, out.at(0, row, 0)) << row;
    }
    {
        // A sample shorter than the rows it claims: the rows it lacks stay untouched.
        std::vector<uint8_t> cut(rgb.begin(), rgb.begin() + width * 4 * 2 + 5);
        cut.shrink_to_fit();
        Frame out(GST_VIDEO_FORMAT_BGRx, width, height);
        copy_picture(cut.data(), cut.size(), bottomUp, &out.frame);
        EXPECT_EQ(1, out.at(0, 3, 0));
        EXPECT_EQ(2, out.at(0, 2, 0));
        // This would be the third sample row. Its 5 bytes are not copied in part; the row is left
        // out as a whole.
        EXPECT_EQ(0xEE, out.at(0, 1, 0));
        EXPECT_EQ(0xEE, out.at(0, 0, 0));
    }
    {
        // A source stride wider than a row steps over the padding.
        std::vector<uint8_t> padded(static_cast<std::size_t>(16) * height);
        for (int row = 0; row < height; ++row)
            std::fill_n(padded.begin() + row * 16, 16, static_cast<uint8_t>(row + 1));
        Frame out(GST_VIDEO_FORMAT_BGRx, width, height);
        copy_picture(padded.data(), padded.size(), PictureLayout{GST_VIDEO_FORMAT_BGRx, true, 16, false}, &out.frame);
        // Byte 11 is the last of the 12-byte row, before the 4 bytes of source padding. This
        // layout is top-down, so row 0 stays first.
        EXPECT_EQ(1, out.at(0, 0, 11));
        EXPECT_EQ(4, out.at(0, 3, 0));
    }

    // An odd I420 width copies rows of width + 1 bytes from a tightly packed source.
    const int oddWidth = 5, rows = 4;
    // Four luma rows of 6 bytes and two rows of 3 bytes for each chroma plane make 36 bytes. The
    // values name plane and row, so 111 is row 1 of the second chroma plane.
    std::vector<uint8_t> planar;
    for (int row = 0; row < rows; ++row)
        planar.insert(planar.end(), 6, static_cast<uint8_t>(10 + row));
    for (int plane = 0; plane < 2; ++plane)
        for (int row = 0; row < rows / 2; ++row)
            planar.insert(planar.end(), 3, static_cast<uint8_t>(100 + 10 * plane + row));
    {
        Frame out(GST_VIDEO_FORMAT_I420, oddWidth, rows);
        // If the frame's stride were 6 as well, source and target rows would line up and the
        // row-by-row copy would go untested.
        ASSERT_NE(6, GST_VIDEO_FRAME_PLANE_STRIDE(&out.frame, 0)) << "the planar path needs another layout";
        copy_picture(planar.data(), planar.size(), PictureLayout{GST_VIDEO_FORMAT_I420}, &out.frame);
        EXPECT_EQ(13, out.at(0, 3, 5));
        EXPECT_EQ(101, out.at(1, 1, 2));
        EXPECT_EQ(111, out.at(2, 1, 0));
    }
    // Lengths 0, 7 and so on up to 35 all fall short of the 36 bytes. Nothing is compared here;
    // the loop fails through a crash or a report from a memory checker.
    for (std::size_t length = 0; length < planar.size(); length += 7)
    {
        std::vector<uint8_t> cut(planar.begin(), planar.begin() + static_cast<long>(length));
        cut.shrink_to_fit();
        Frame out(GST_VIDEO_FORMAT_I420, oddWidth, rows);
        copy_picture(cut.data(), cut.size(), PictureLayout{GST_VIDEO_FORMAT_I420}, &out.frame);
        // A 4 by 2 YUY2 picture needs 16 bytes, so this copy sees samples that are too short (0,
        // 7, 14) as well as too long (21, 28, 35).
        Frame straight(GST_VIDEO_FORMAT_YUY2, 4, 2);
        copy_picture(cut.data(), cut.size(), PictureLayout{GST_VIDEO_FORMAT_YUY2}, &straight.frame);
    }
}

} // namespace
