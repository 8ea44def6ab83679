/*
 * Checks the tables and pure functions that the decoder and encoder tests build on: the codec and
 * encoder descriptors, the lookup from caps to descriptor, and the AudioUtil conversions between
 * VLC's channel masks and GStreamer's positions. Table order counts, since the lookup returns the
 * first descriptor that intersects. The layout functions work in sequence: a mask becomes a list
 * of positions, the list is put in valid order, and reorder() moves samples from the first list to
 * the second.
 */
#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/AudioUtil.h"
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"
#include "VLCTestSupport.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using VLC::AudioUtil;

namespace {

class VLCDescriptorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(VLCDescriptorTest, SixtyThreeCodecDescriptorsAndTwoEncoders)
{
    const auto& descriptors = VLC::getCodecDescriptors();
    // An assertion, not an expectation, because the checks below index into the list.
    ASSERT_EQ(63u, descriptors.size());
    int audio = 0;
    for (const auto& descriptor : descriptors)
    {
        // Each true flag adds one, so the sum is the number of audio descriptors.
        audio += descriptor.audio;
        EXPECT_NE(nullptr, descriptor.caps) << descriptor.names;
        // Only the mp4a descriptors name a module; for every other codec the name is empty and the
        // choice stays open.
        EXPECT_EQ(descriptor.vlcFourcc == fourccLowFirst("mp4a") ? "ffmpeg" : "", descriptor.moduleName) << descriptor.names;
    }
    EXPECT_EQ(27, audio);
    // First, fourth and last entry pin the order, which decides the match when caps fit several
    // descriptors.
    EXPECT_EQ("h264_avc", descriptors.front().names);
    EXPECT_EQ("mpeg1_mpeg2", descriptors[3].names);
    EXPECT_EQ("lpcmbd", descriptors.back().names);

    const auto& encoders = VLC::getEncoderDescriptors();
    ASSERT_EQ(2u, encoders.size());
    EXPECT_EQ("mp4", encoders[0].name);
    EXPECT_EQ(fourccLowFirst("mp4a"), encoders[0].vlcFourcc);
    EXPECT_EQ(1024, encoders[0].samplesPerFrame);
    EXPECT_EQ("ac3", encoders[1].name);
    EXPECT_EQ(fourccLowFirst("ac-3"), encoders[1].vlcFourcc);
    EXPECT_EQ(1536, encoders[1].samplesPerFrame);
    EXPECT_EQ("ffmpeg", encoders[1].moduleName);
}

TEST_F(VLCDescriptorTest, CapsFindTheFirstDescriptorTheyIntersect)
{
    struct Case
    {
        const char* caps;
        // The name string of the expected entry, or null where no descriptor may match.
        const char* names;
    };
    const Case cases[] = {
        {"audio/mpeg,mpegversion=4,framed=true,stream-format=raw,rate=48000,channels=2", "aac"},
        {"video/x-divx,divxversion=5,width=320,height=240", "mpeg4_divx4_divx5"},
        {"video/x-wmv,wmvversion=3,format=WVC1,parsed=true", "wmv3_wmva_wmv3_vc1"},
        {"audio/mpeg,mpegversion=1,layer=2,parsed=true", "mp3_mp2"},
        {"audio/mpeg,mpegversion=4,framed=true,stream-format=adts", nullptr},
        {"video/x-dirac", nullptr},
    };
    for (const Case& c : cases)
    {
        GstCaps* caps = gst_caps_from_string(c.caps);
        const VLC::CodecDescriptor* found = VLC::findCodecDescriptor(caps);
        // The caps can go before the result is used, because the descriptor belongs to the table
        // and not to the caps.
        gst_caps_unref(caps);
        if (c.names)
        {
            ASSERT_NE(nullptr, found) << c.caps;
            EXPECT_EQ(c.names, found->names);
        }
        else
        {
            // Near misses count as no match: the AAC caps differ from the first case in their adts
            // stream format.
            EXPECT_EQ(nullptr, found) << c.caps;
        }
    }
    GstCaps* mpeg2Aac = gst_caps_from_string("audio/mpeg,mpegversion=2,framed=true,stream-format=raw");
    // MPEG-2 AAC must land on an mp4a entry too, as those are the only ones with this module name.
    EXPECT_EQ("ffmpeg", VLC::findCodecDescriptor(mpeg2Aac)->moduleName);
    gst_caps_unref(mpeg2Aac);
}

TEST_F(VLCDescriptorTest, AudioFormatsAndChannelLayouts)
{
    EXPECT_EQ(GST_AUDIO_FORMAT_S16LE, AudioUtil::audioFormatFromVLC(fourccLowFirst("s16l")));
    EXPECT_EQ(GST_AUDIO_FORMAT_F32LE, AudioUtil::audioFormatFromVLC(fourccLowFirst("f32l")));
    EXPECT_EQ(GST_AUDIO_FORMAT_U24BE, AudioUtil::audioFormatFromVLC(fourccLowFirst("u24b")));
    // Codes are four characters long, so shorter names are padded with spaces.
    EXPECT_EQ(GST_AUDIO_FORMAT_S8, AudioUtil::audioFormatFromVLC(fourccLowFirst("s8  ")));
    // A compressed codec has no raw sample format and maps to unknown.
    EXPECT_EQ(GST_AUDIO_FORMAT_UNKNOWN, AudioUtil::audioFormatFromVLC(fourccLowFirst("a52 ")));

    // The index is the channel count. Each mask has as many bits as its index, for example 0x1067
    // with six for index 6.
    const std::vector<uint32_t> masks = {0, 0x1, 0x6, 0x7, 0x66, 0x67, 0x1067, 0x1077};
    for (unsigned count = 0; count < masks.size(); ++count)
        EXPECT_EQ(masks[count], AudioUtil::channelCountMask(count)) << count;
    // Counts beyond the table give an empty mask.
    EXPECT_EQ(0u, AudioUtil::channelCountMask(9));
    EXPECT_EQ(8u, AudioUtil::channelConfigurationFromVLC(AudioUtil::channelCountMask(8), 8).size())
        << "the eight-channel mask names eight channels";

    using P = std::vector<GstAudioChannelPosition>;
    VLCTests::LogCapture log;
    EXPECT_EQ((P{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT}),
              AudioUtil::channelConfigurationFromVLC(0x6, 2));
    EXPECT_EQ(P{GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER}, AudioUtil::channelConfigurationFromVLC(0x1, 1));
    // One channel at the left position is treated as mono, whereas 0x1 keeps its centre position.
    EXPECT_EQ(P{GST_AUDIO_CHANNEL_POSITION_MONO}, AudioUtil::channelConfigurationFromVLC(0x2, 1));
    // Has to come before the next call, since the capture accumulates and that call logs the
    // mismatch on purpose.
    EXPECT_FALSE(log.contains("doesn't match"));
    // Two positions for one channel: the warning is logged, but a count of one still gives a
    // usable mono layout.
    EXPECT_EQ(P{GST_AUDIO_CHANNEL_POSITION_MONO}, AudioUtil::channelConfigurationFromVLC(0x6, 1));
    EXPECT_TRUE(log.contains("Channel count (1) doesn't match channel layout (6)"));
    // The walk does not follow the bits' numeric order: centre is the lowest bit, 0x1, yet comes
    // eighth, after the left, right, side and rear positions.
    EXPECT_EQ((P{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
                 GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,
                 GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
                 GST_AUDIO_CHANNEL_POSITION_REAR_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER,
                 GST_AUDIO_CHANNEL_POSITION_LFE1}),
              AudioUtil::channelConfigurationFromVLC(0x1377, 9)) << "the order of the bit walk";
    // The mask's three positions come back for a count of five. The list is neither padded nor
    // cut, so callers must compare its size with the count.
    EXPECT_EQ(3u, AudioUtil::channelConfigurationFromVLC(0x7, 5).size()) << "other counts keep the mismatched list";

    EXPECT_EQ(P{GST_AUDIO_CHANNEL_POSITION_MONO}, AudioUtil::defaultLayout(1));
    EXPECT_EQ((P{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
                 GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1,
                 GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT}),
              AudioUtil::defaultLayout(6));
    EXPECT_EQ(8u, AudioUtil::defaultLayout(8).size());
    // Counts without a default layout give an empty list, not a guess.
    EXPECT_TRUE(AudioUtil::defaultLayout(9).empty());
    EXPECT_TRUE(AudioUtil::defaultLayout(0).empty());
}

TEST_F(VLCDescriptorTest, ReorderingNeedsMatchingLayoutsAndWholeFrames)
{
    // The mask gives left, right, rear left, rear right, centre, effects; valid order puts centre
    // and effects before the rear pair.
    const auto vlcOrder = AudioUtil::channelConfigurationFromVLC(0x1067, 6);
    const auto valid = AudioUtil::validOrder(vlcOrder);
    std::vector<int16_t> samples = {1, 2, 3, 4, 5, 6};
    // Works in place on 12 bytes, one frame of six 16-bit samples. The values 5 and 6 move to
    // third and fourth place.
    AudioUtil::reorder(reinterpret_cast<uint8_t*>(samples.data()), 12, GST_AUDIO_FORMAT_S16LE, 6, vlcOrder, valid);
    EXPECT_EQ((std::vector<int16_t>{1, 2, 5, 6, 3, 4}), samples);

    struct Case
    {
        std::size_t size;
        unsigned channels;
        // How many entries of both layouts are passed on; at most six, the length of the full
        // lists.
        std::size_t positions;
    };
    // A part of a frame, a layout shorter than the count, more channels than GStreamer has.
    for (const Case& c : {Case{10, 6, 6}, Case{12, 6, 5}, Case{12, 65, 6}})
    {
        // Fresh samples for every case, because reorder() writes into its input.
        std::vector<int16_t> kept = {1, 2, 3, 4, 5, 6};
        std::vector<GstAudioChannelPosition> from(vlcOrder.begin(), vlcOrder.begin() + c.positions);
        std::vector<GstAudioChannelPosition> to(valid.begin(), valid.begin() + c.positions);
        AudioUtil::reorder(reinterpret_cast<uint8_t*>(kept.data()), c.size, GST_AUDIO_FORMAT_S16LE, c.channels, from, to);
        // Each case breaks one condition: 10 bytes are not a whole 12-byte frame, 5 positions do
        // not cover 6 channels, and 65 exceeds the limit of 64. The data must then stay exactly as
        // it was, with no partial move.
        EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 5, 6}), kept) << c.size << " " << c.channels << " " << c.positions;
    }
}

} // namespace
