/*
 * Tests the caaac GStreamer encoder element against a table of fake Core Audio converter
 * functions. The suite setup registers the element with that table; a test harness then pushes raw
 * float audio in, the element drives the fake functions, and these write down what they were given
 * in one global record. A test checks that record, the packets and caps that leave the element, or
 * both. The record is reset before each test, but not between the turns of a loop inside a test.
 * Two tests also call the plugin's sample rate and cookie functions directly.
 */
#include "Server/Transcoding/Plugins/Encoders/CAAACEncoder.h"
#include "tests/support/CommandOutput.h"

#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace CoreAudio;
using Ombrik::TestSupport::commandOutput;

namespace {

// A Core Audio converter back end: LC everywhere, HE-AAC except at 8000 Hz, bit rates from
// 32000 to 64000 and 96000 to 320000, one 10-byte packet for every full input packet.
struct FakeConverter
{
    // Both formats are copied at creation, because the acid and acod properties are answered from
    // here. The packet length in the output format also decides how many frames fakeFill asks for.
    AudioStreamBasicDescription input;
    AudioStreamBasicDescription output;
};

struct FakeState
{
    // Grows by one entry for each converter made, in order, while bitrateSet and lastInput below
    // keep only the latest value.
    std::vector<uint32_t> formatsMade;
    uint32_t bitrateSet = 0;
    std::vector<float> lastInput;
    std::vector<uint8_t> cookie;
    // Converters made minus converters disposed, so anything above zero after teardown is a leak.
    int live = 0;
} fake;

// An ES descriptor holding the AudioSpecificConfig 11 90 (AAC-LC, 48 kHz, stereo).
const std::vector<uint8_t> goodCookie = {0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0,    0,    0,    0x05, 0x02, 0x11, 0x90, 0x06, 0x01, 0x02};

// Refuses HE-AAC at 8000 Hz before anything is recorded, so a failed attempt leaves no trace in
// formatsMade and a fallback to plain AAC shows up as a single entry.
OSStatus fakeNew(const AudioStreamBasicDescription* input, const AudioStreamBasicDescription* output,
                 AudioConverterRef* converter)
{
    if (output->mFormatID == code("aach") && output->mSampleRate == 8000)
        return -50;
    auto* made = new FakeConverter{*input, *output};
    // An HE-AAC packet covers twice the frames of an LC packet, since its core coder runs at half
    // the sample rate.
    made->output.mFramesPerPacket = output->mFormatID == code("aach") ? 2048 : 1024;
    fake.formatsMade.push_back(output->mFormatID);
    ++fake.live;
    *converter = reinterpret_cast<AudioConverterRef>(made);
    return 0;
}

OSStatus fakeDispose(AudioConverterRef converter)
{
    --fake.live;
    delete reinterpret_cast<FakeConverter*>(converter);
    return 0;
}

OSStatus fakeReset(AudioConverterRef)
{
    return 0;
}

// Two ranges in bit/s with a gap between them, so that a test can ask for a rate such as 80000,
// which lies between the outer ends but in neither range.
const AudioValueRange fakeRanges[] = {{32000, 64000}, {96000, 320000}};

OSStatus fakeGetPropertyInfo(AudioConverterRef, uint32_t property, uint32_t* size, uint8_t*)
{
    if (property != code("aebr"))
        return -1;
    *size = sizeof fakeRanges;
    return 0;
}

OSStatus fakeGetProperty(AudioConverterRef ref, uint32_t property, uint32_t* size, void* data)
{
    auto* converter = reinterpret_cast<FakeConverter*>(ref);
    // Copies no more than the caller's buffer holds and writes the copied length back through
    // size, so a shortened cookie is reported with its real length.
    auto give = [&](const void* bytes, std::size_t length) {
        const std::size_t copied = std::min<std::size_t>(length, *size);
        std::memcpy(data, bytes, copied);
        *size = static_cast<uint32_t>(copied);
        return 0;
    };
    if (property == code("aebr"))
        return give(fakeRanges, sizeof fakeRanges);
    if (property == code("acid"))
        return give(&converter->input, sizeof converter->input);
    if (property == code("acod"))
        return give(&converter->output, sizeof converter->output);
    if (property == code("xops"))
    {
        // The largest packet size the converter announces, well above the 10 bytes that fakeFill
        // writes.
        const uint32_t packet = 768;
        return give(&packet, sizeof packet);
    }
    if (property == code("cmgc"))
        return give(fake.cookie.data(), fake.cookie.size());
    return -1;
}

// Only the bit rate is kept. Other properties are accepted and dropped, so the encoder sees
// success for whatever it sets.
OSStatus fakeSetProperty(AudioConverterRef, uint32_t property, uint32_t, const void* data)
{
    if (property == code("brat"))
        std::memcpy(&fake.bitrateSet, data, sizeof fake.bitrateSet);
    return 0;
}

// Pulls input once through the caller's callback and answers with one packet. Any nonzero frame
// count yields a packet, even a short one, so holding back a partial packet is left to the
// encoder.
OSStatus fakeFill(AudioConverterRef ref, AudioConverterComplexInputDataProc proc, void* user, uint32_t* packets,
                  AudioBufferList* output, AudioStreamPacketDescription* description)
{
    auto* converter = reinterpret_cast<FakeConverter*>(ref);
    uint32_t asked = converter->output.mFramesPerPacket;
    AudioBufferList input = {};
    // Running out of input is reported as zero packets with a success status, not as an error.
    if (proc(ref, &asked, &input, nullptr, user) != 0 || asked == 0)
    {
        *packets = 0;
        return 0;
    }
    const auto* samples = static_cast<const float*>(input.mBuffers[0].mData);
    // The samples are copied here because the callback only lends its buffer for the fill.
    fake.lastInput.assign(samples, samples + input.mBuffers[0].mDataByteSize / sizeof(float));
    std::memset(output->mBuffers[0].mData, 0xAB, 10);
    description->mDataByteSize = 10;
    *packets = 1;
    return 0;
}

Functions fakeFunctions()
{
    Functions functions;
    functions.AudioConverterDispose = fakeDispose;
    functions.AudioConverterReset = fakeReset;
    functions.AudioConverterGetPropertyInfo = fakeGetPropertyInfo;
    functions.AudioConverterGetProperty = fakeGetProperty;
    functions.AudioConverterSetProperty = fakeSetProperty;
    functions.AudioConverterFillComplexBuffer = fakeFill;
    functions.AudioConverterNew = fakeNew;
    return functions;
}

class CAAACEncoderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        // The flag limits registration to once per process, even if the suite is set up again in a
        // repeated run.
        static std::once_flag once;
        std::call_once(once, [] {
            // Without Apple's libraries nothing registers; then the fake back end does.
            EXPECT_FALSE(gst_ca_aac_encoder_register());
            EXPECT_TRUE(gst_ca_aac_encoder_register_with_backend(fakeFunctions()));
        });
    }
    void SetUp() override
    {
        fake = FakeState();
        fake.cookie = goodCookie;
    }

    // A harness around "caaac" with the bit rate (0: left unset) and input caps.
    GstHarness* harnessFor(int bitrate, const char* caps)
    {
        GstHarness* harness = gst_harness_new("caaac");
        // The bit rate goes in before the caps and the first push, so that it is known when the
        // encoder picks a converter.
        if (bitrate)
            g_object_set(harness->element, "bitrate", bitrate, nullptr);
        gst_harness_set_src_caps_str(harness, caps);
        return harness;
    }

    // Repeats one frame, given as a value per channel: {1, 2} with 3 frames becomes 1 2 1 2 1 2,
    // or 24 bytes. The buffer has its own copy of the data, and gst_harness_push takes ownership
    // of it.
    static GstBuffer* floats(const std::vector<float>& frame, int frames)
    {
        std::vector<float> samples;
        for (int i = 0; i < frames; ++i)
            samples.insert(samples.end(), frame.begin(), frame.end());
        return gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(float));
    }
};

TEST_F(CAAACEncoderTest, WithoutTheBackendThereIsNoElement)
{
    // The launcher is a process of its own, so the fake table registered in this one does not
    // reach it.
    int status = -1;
    const std::string output =
        commandOutput(std::string(OMBRIK_LAUNCH) + " fakesrc num-buffers=0 ! caaac ! fakesink 2>&1", &status);
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, output.find("caaac")) << output;
    EXPECT_FALSE(gst_ca_aac_encoder_register()) << "the search is not repeated";
}

TEST_F(CAAACEncoderTest, RecommendedSampleRates)
{
    // The pairs sit on both sides of each step: 11999 still gives 24000 while 12000 gives 32000. A
    // result of -1 means no recommendation, for zero and below as well as from 112000 up.
    const std::pair<int, int> table[] = {{0, -1},         {-5, -1},        {8000, 24000},   {11999, 24000},
                                         {12000, 32000},  {17999, 32000},  {18000, 44100},  {111999, 44100},
                                         {112000, -1},    {320000, -1}};
    for (const auto& [bitrate, rate] : table)
        EXPECT_EQ(rate, gst_ca_aac_recommended_samplerate(bitrate)) << bitrate;
    GstElement* encoder = gst_element_factory_make("caaac", nullptr);
    ASSERT_NE(nullptr, encoder);
    // The start values differ from the expected ones, so a property that is never written cannot
    // pass.
    int bitrate = -1;
    int recommended = 0;
    int channels = 0;
    g_object_get(encoder, "bitrate", &bitrate, "recommended-samplerate", &recommended, "recommended-channels", &channels,
                 nullptr);
    EXPECT_EQ(0, bitrate) << "the declared default is not applied";
    EXPECT_EQ(-1, recommended);
    EXPECT_EQ(-1, channels);
    g_object_set(encoder, "bitrate", 64000, nullptr);
    g_object_get(encoder, "recommended-samplerate", &recommended, nullptr);
    EXPECT_EQ(44100, recommended);
    gst_object_unref(gst_object_ref_sink(encoder));
}

TEST_F(CAAACEncoderTest, WithoutABitrateNegotiationFails)
{
    GstHarness* harness = harnessFor(0, "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2,channel-mask=(bitmask)0x3");
    // A lone harness element has no pipeline to supply a bus. This one must be attached before the
    // push, because a message posted without a bus is dropped.
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(harness->element, bus);
    EXPECT_NE(GST_FLOW_OK, gst_harness_push(harness, floats({0.5f, -0.5f}, 1024)));
    EXPECT_TRUE(fake.formatsMade.empty());
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(nullptr, message) << "a SETTINGS error is posted";
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    EXPECT_TRUE(g_error_matches(error, GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_SETTINGS));
    g_clear_error(&error);
    gst_message_unref(message);
    gst_element_set_bus(harness->element, nullptr);
    gst_object_unref(bus);
    gst_harness_teardown(harness);
}

TEST_F(CAAACEncoderTest, ProfileFollowsTheBitrateAndTheCookieGivesTheCodecData)
{
    struct Case
    {
        int bitrate;
        int rate;
        std::vector<uint32_t> made;
        int samplesPerPacket;
    };
    // In the last case the encoder tries HE-AAC for 64000 bit/s, fakeNew refuses it at 8000 Hz,
    // and plain AAC is made instead.
    const Case cases[] = {
        {64000, 48000, {code("aach")}, 2048},
        {128000, 48000, {code("aac ")}, 1024},
        {64000, 8000, {code("aac ")}, 1024},  // no HE converter at that rate
    };
    for (const Case& c : cases)
    {
        fake.formatsMade.clear();
        const std::string caps = "audio/x-raw,format=F32LE,layout=interleaved,channels=2,channel-mask=(bitmask)0x3,rate=" + std::to_string(c.rate);
        GstHarness* harness = harnessFor(c.bitrate, caps.c_str());
        // The push holds exactly one packet's worth of frames for the expected profile, so one
        // packet can be pulled at once.
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(harness, floats({0.25f, -0.25f}, c.samplesPerPacket)));
        EXPECT_EQ(c.made, fake.formatsMade) << c.bitrate << " at " << c.rate;
        GstBuffer* packet = gst_harness_pull(harness);
        ASSERT_NE(nullptr, packet);
        EXPECT_EQ(10u, gst_buffer_get_size(packet));
        gst_buffer_unref(packet);
        GstCaps* out = gst_pad_get_current_caps(harness->sinkpad);
        const GValue* data = gst_structure_get_value(gst_caps_get_structure(out, 0), "codec_data");
        ASSERT_NE(nullptr, data);
        // The buffer is borrowed from the caps, so it has to be examined before the caps are
        // released.
        GstBuffer* config = gst_value_get_buffer(data);
        EXPECT_EQ(0, gst_buffer_memcmp(config, 0, "\x11\x90", 2));
        EXPECT_EQ(2u, gst_buffer_get_size(config));
        gst_caps_unref(out);
        gst_harness_teardown(harness);
    }
    EXPECT_EQ(0, fake.live) << "every converter was disposed";
}

TEST_F(CAAACEncoderTest, BitratesOutsideTheConvertersRangesAreMovedToTheirEnds)
{
    // 16000 rises to the lowest end and 400000 falls to the highest. 80000 lies in the gap between
    // the ranges and is passed on unchanged. The applied values all differ, so one left over from
    // an earlier turn cannot satisfy the check.
    const std::pair<int, uint32_t> table[] = {{16000, 32000}, {400000, 320000}, {128000, 128000}, {80000, 80000}};
    for (const auto& [wanted, applied] : table)
    {
        GstHarness* harness = harnessFor(wanted, "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2,channel-mask=(bitmask)0x3");
        gst_harness_push(harness, floats({0, 0}, 2048));
        EXPECT_EQ(applied, fake.bitrateSet) << wanted;
        int bitrate = 0;
        g_object_get(harness->element, "bitrate", &bitrate, nullptr);
        EXPECT_EQ(wanted, bitrate) << "the property keeps what was set";
        gst_harness_teardown(harness);
    }
}

TEST_F(CAAACEncoderTest, SideChannelsKeepTheirPlaceInAacOrder)
{
    // 5.1 with sides, in GStreamer's order FL FR FC LFE SL SR.
    GstHarness* harness = harnessFor(128000, "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=6,"
                                              "channel-mask=(bitmask)0xc0f");
    // Each channel carries its own position number as its sample value, so the order seen by the
    // converter can be read straight from lastInput.
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(harness, floats({1, 2, 3, 4, 5, 6}, 1024)));
    ASSERT_GE(fake.lastInput.size(), 6u);
    EXPECT_EQ((std::vector<float>{3, 1, 2, 5, 6, 4}), std::vector<float>(fake.lastInput.begin(), fake.lastInput.begin() + 6))
        << "front centre, front left, front right, side left, side right, LFE";
    gst_harness_teardown(harness);
}

TEST_F(CAAACEncoderTest, EndOfStreamDrainsNothing)
{
    GstHarness* harness = harnessFor(128000, "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2,channel-mask=(bitmask)0x3");
    // 1500 frames are one packet of 1024 and a rest of 476. Since fakeFill turns any nonzero count
    // into a packet, handing it the rest would raise the count to 2.
    gst_harness_push(harness, floats({0.1f, 0.1f}, 1500));
    gst_harness_push_event(harness, gst_event_new_eos());
    EXPECT_EQ(1u, gst_harness_buffers_received(harness)) << "the last 476 samples fill no packet";
    gst_harness_teardown(harness);
}

// Hostile cookies: every prefix of a good one, lengths near 2^28 and wrong tags.
TEST_F(CAAACEncoderTest, CookiesAreParsedWithinTheirBytes)
{
    std::size_t offset = 0;
    std::size_t length = 0;
    // The config tag 0x05 is at index 20 and its length 2 at index 21, so the payload 11 90 starts
    // at index 22.
    ASSERT_TRUE(gst_ca_aac_audio_specific_config(goodCookie.data(), goodCookie.size(), &offset, &length));
    EXPECT_EQ(22u, offset);
    EXPECT_EQ(2u, length);
    // The payload ends with index 23, so 24 bytes are the shortest prefix that contains it and
    // each shorter one has to be refused.
    for (std::size_t cut = 0; cut < 24; ++cut)
    {
        std::vector<uint8_t> prefix(goodCookie.begin(), goodCookie.begin() + cut);
        EXPECT_FALSE(gst_ca_aac_audio_specific_config(prefix.data(), prefix.size(), &offset, &length)) << cut;
    }
    std::vector<uint8_t> huge = goodCookie;
    huge.erase(huge.begin() + 21);
    // The single length byte is replaced by four bytes that all have the continuation bit set, so
    // the length field runs on into the payload.
    huge.insert(huge.begin() + 21, {0x81, 0x80, 0x80, 0x80});
    EXPECT_FALSE(gst_ca_aac_audio_specific_config(huge.data(), huge.size(), &offset, &length)) << "2^28 bytes claimed";
    std::vector<uint8_t> wrongTag = goodCookie;
    // Index 5 holds the tag of the decoder config descriptor, which encloses the payload.
    wrongTag[5] = 0x06;
    EXPECT_FALSE(gst_ca_aac_audio_specific_config(wrongTag.data(), wrongTag.size(), &offset, &length));
    EXPECT_FALSE(gst_ca_aac_audio_specific_config(nullptr, 10, &offset, &length));

    // A converter that returns a short cookie fails the caps instead of reading past it.
    fake.cookie.assign(goodCookie.begin(), goodCookie.begin() + 23);
    // With 23 bytes the cookie ends after 0x11, while its length byte still claims two.
    GstHarness* harness = harnessFor(128000, "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2,channel-mask=(bitmask)0x3");
    EXPECT_NE(GST_FLOW_OK, gst_harness_push(harness, floats({0, 0}, 1024)));
    gst_harness_teardown(harness);
}

} // namespace
