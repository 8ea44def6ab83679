/*
 * Drives AudioEncoderImpl over a FakeCore to check what reaches the encoder module and what comes
 * back. A Configuration is built from a named descriptor and raw 16-bit audio info, the
 * constructor opens the module, and encode() then takes one buffer at a time, putting channels in
 * the default layout before the module sees them. An input may yield no frame, so samples are
 * counted until one appears. Construction throws when no module opens or the channel count is
 * zero.
 */
#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/AudioEncoderImpl.h"
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"
#include "FakeCore.h"

#include <Poco/Exception.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using VLC::AudioEncoderImpl;
using VLC::EsFormat;
using VLCTests::FakeBlock;
using VLCTests::FakeCore;
using VLCTests::FakeObject;

namespace {

class VLCAudioEncoderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    // Builds a complete configuration for an encoder name. No channel positions are passed, so the
    // test leaves the layout unspecified.
    static VLC::AudioEncoder::Configuration configuration(const char* name, int channels, int rate)
    {
        VLC::AudioEncoder::Configuration config;
        gst_audio_info_init(&config.info);
        gst_audio_info_set_format(&config.info, GST_AUDIO_FORMAT_S16LE, rate, channels, nullptr);
        for (const auto& descriptor : VLC::getEncoderDescriptors())
        {
            if (descriptor.name == name)
                config.descriptor = &descriptor;
        }
        config.bitrate = 384000;
        return config;
    }
};

TEST_F(VLCAudioEncoderTest, EncodesWithTheSamplesSinceTheLastOutput)
{
    auto fake = std::make_unique<FakeCore>();
    // Kept for inspection, as the encoder takes the core over.
    FakeCore* core = fake.get();
    // The module gives a frame for every second input block and keeps codec data.
    core->openModule = [](FakeObject& object, const std::string&, const char*) {
        // Codec data set by the module while it opens; the output caps are expected to carry it
        // further down.
        object.out.extra = {0x11, 0x90};
        return true;
    };
    // Odd calls give nothing and even calls a three-byte frame, which imitates an encoder that
    // collects input first.
    core->encode = [calls = 0](FakeObject&, const VLCTests::Received&) mutable -> VLC::BlockPtr {
        if (++calls % 2)
            return nullptr;
        auto block = std::make_unique<FakeBlock>(3);
        block->bytes = {7, 8, 9};
        return block;
    };
    // The hooks come first because the constructor already opens the module.
    AudioEncoderImpl encoder(std::move(fake), configuration("ac3", 6, 48000));
    FakeObject* object = core->live.front();
    EXPECT_EQ((std::vector<std::string>{"encoder:ffmpeg"}), object->modulesAsked);
    EXPECT_EQ(fourccLowFirst("s16l"), object->in.codec);
    EXPECT_EQ(6, object->in.channels);
    // The output format comes from the descriptor and the configured bitrate and rate, the input
    // format from the audio info.
    EXPECT_EQ(fourccLowFirst("ac-3"), object->out.codec);
    EXPECT_EQ(384000u, object->out.bitrate);
    EXPECT_EQ(48000u, object->out.rate);
    EXPECT_EQ(GST_AUDIO_FORMAT_S16LE, encoder.inputFormat());

    // One frame of six channels in GStreamer's order: FL FR FC LFE RL RR (valid order of the default layout).
    const int16_t frame[6] = {1, 2, 3, 4, 5, 6};
    GstBuffer* buffer = gst_buffer_new_memdup(frame, sizeof frame);
    // Starts at a value no encode would report, so a count that was never written stands out.
    int samples = -1;
    EXPECT_EQ(nullptr, encoder.encode(buffer, &samples));
    // Encoding the same buffer again is fine because encode() leaves the caller's reference alone.
    // Each buffer holds one sample per channel, so the frame accounts for 1 + 1 = 2.
    GstBuffer* encoded = encoder.encode(buffer, &samples);
    gst_buffer_unref(buffer);
    ASSERT_NE(nullptr, encoded);
    EXPECT_EQ(2, samples) << "both blocks' samples";
    EXPECT_EQ(3u, gst_buffer_get_size(encoded));
    gst_buffer_unref(encoded);

    // The default six-channel layout is FL FR FC LFE SL SR: the same order here.
    std::vector<int16_t> received(6);
    std::memcpy(received.data(), object->received[0].bytes.data(), 12);
    EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 5, 6}), received);

    GstCaps* caps = encoder.outputCaps();
    // The structure belongs to the caps, which therefore stay referenced until the last check on
    // it.
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    int channels = 0;
    int rate = 0;
    EXPECT_TRUE(gst_structure_get_int(structure, "channels", &channels));
    EXPECT_TRUE(gst_structure_get_int(structure, "rate", &rate));
    EXPECT_EQ(6, channels);
    EXPECT_EQ(48000, rate);
    EXPECT_TRUE(gst_structure_has_field_typed(structure, "codec_data", GST_TYPE_BUFFER));
    gst_caps_unref(caps);
    // A null buffer is accepted and yields no frame.
    EXPECT_EQ(nullptr, encoder.encode(nullptr, &samples));
}

TEST_F(VLCAudioEncoderTest, SevenChannelsAreReorderedToTheDefaultLayout)
{
    auto fake = std::make_unique<FakeCore>();
    FakeCore* core = fake.get();
    // The core's default hooks serve here, since only the module's input is of interest.
    AudioEncoderImpl encoder(std::move(fake), configuration("ac3", 7, 48000));
    // Valid order of FL FR FC LFE SL SR RC is FL FR FC LFE RC SL SR.
    const int16_t frame[7] = {1, 2, 3, 4, 7, 5, 6};
    GstBuffer* buffer = gst_buffer_new_memdup(frame, sizeof frame);
    int samples = 0;
    // The result is ignored; the check is on the block the module received.
    encoder.encode(buffer, &samples);
    gst_buffer_unref(buffer);
    std::vector<int16_t> received(7);
    std::memcpy(received.data(), core->live.front()->received[0].bytes.data(), 14);
    // The values are numbered by their place in the default layout, so a correct move gives 1 to
    // 7. Rear centre, 7, goes from fifth place to last and both side channels move up by one.
    EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}), received);
}

TEST_F(VLCAudioEncoderTest, WithoutAnEncoderModuleConstructionFails)
{
    auto fake = std::make_unique<FakeCore>();
    // Used only before the move; once construction has thrown, the fake must not be touched
    // through it.
    FakeCore* core = fake.get();
    core->openModule = [](FakeObject&, const std::string&, const char*) { return false; };
    EXPECT_THROW(AudioEncoderImpl(std::move(fake), configuration("mp4", 2, 44100)), Poco::NotFoundException);

    auto noChannels = std::make_unique<FakeCore>();
    VLC::AudioEncoder::Configuration config = configuration("mp4", 2, 44100);
    // Zeroed after a valid setup, so the channel count is the only thing wrong and the exception
    // type tells this case from a missing module.
    GST_AUDIO_INFO_CHANNELS(&config.info) = 0;
    EXPECT_THROW(AudioEncoderImpl(std::move(noChannels), config), Poco::InvalidArgumentException);
}

} // namespace
