/*
 * Runs AudioMuxerSegment in a GStreamer pipeline and checks the pieces that reach its delegate.
 * The segment puts a 74-byte ID3 tag with the start time before the first piece and lets the audio
 * bytes follow. SetUp() provides folder, pipeline and delegate, and make() needs them to build the
 * segment. The streaming tests then link one branch, push data and wait for the delegate's end
 * signal before they look at the pieces.
 */
#include "Server/Transcoding/AudioMuxerSegment.h"

#include "MuxerTestSupport.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using namespace TranscodingTests;
using Ombrik::Foundation::AutoPtr;
using Ombrik::TestSupport::waitFor;

namespace {

class AudioMuxerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initMuxerTests(); }
    void SetUp() override
    {
        setUpMuxerTest("audio-muxer-test", "live", folder, pipeline);
        delegate = new RecordingDelegate();
    }
    void TearDown() override
    {
        // The release of the segment is handed over as a callback, so that the shared helper
        // decides at which point of the teardown it happens.
        tearDownMuxerTest(folder, pipeline, [this] { segment = nullptr; });
    }
    // The constructor throws for a topology with two branches. That happens before the assignment,
    // so the segment member then keeps its old value.
    void make(const OneMuxerTopology& topology)
    {
        segment = new AudioMuxerSegment(GST_BIN(pipeline), topology.muxer,
                                        Ombrik::Foundation::WeakPtr<Transcoder::Delegate>(delegate), lock, GST_CLOCK_TIME_NONE);
    }

    std::string folder;
    GstElement* pipeline = nullptr;
    AutoPtr<RecordingDelegate> delegate;
    // Made once with the fixture, so a test that repeats TearDown() and SetUp() keeps the same
    // mutex.
    LiveMuxerSegment::SharedLock lock{new Poco::Mutex()};
    AutoPtr<AudioMuxerSegment> segment;
};

TEST(AudioTimestampTagTest, BytesOfTheTimestampFrame)
{
    AudioMuxerSegment::TimestampTag tag = AudioMuxerSegment::timestampTag(0);
    // The tag size 0x40 is 64, which with the 10-byte header makes 74 bytes. The frame size 0x35
    // is 53: 44 characters of owner name, their terminating zero and an 8-byte timestamp. One zero
    // byte of padding ends the tag.
    const unsigned char header[] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0x40, 'P', 'R', 'I', 'V', 0, 0, 0, 0x35, 0, 0};
    EXPECT_EQ(std::memcmp(tag.data(), header, sizeof header), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag.data()) + 20), "com.apple.streaming.transportStreamTimestamp");
    // Starts at the zero that ends the owner name. The next eight bytes are 0x134fd900, or
    // 324000000: one hour in ticks of 90 kHz, the offset at which time 0 is placed.
    const unsigned char zero[] = {0, 0, 0, 0, 0, 0x13, 0x4f, 0xd9, 0x00, 0};
    EXPECT_EQ(std::memcmp(tag.data() + 64, zero, sizeof zero), 0);
    // 10 s is 900000 ticks past the hour.
    AudioMuxerSegment::TimestampTag later = AudioMuxerSegment::timestampTag(10 * GST_SECOND);
    std::uint64_t ts = 0;
    // Bytes 65 to 72 hold the timestamp, highest byte first.
    for (int i = 65; i < 73; ++i)
        ts = ts << 8 | later[i];
    EXPECT_EQ(ts, 324000000u + 900000u);
}

TEST_F(AudioMuxerTest, AacSegmentsStartWithTheTagFollowedByAdts)
{
    OneMuxerTopology topology("aac", 1);
    make(topology);
    ASSERT_NE(segment->getCapsFilter(), nullptr);
    // 86 buffers of 1024 samples at 44100 Hz are just under 2 s of sound, enough for the two
    // pieces asserted below. TRUE makes the bin expose its open end as the "src" pad.
    GstElement* bin = gst_parse_bin_from_description(
        "audiotestsrc num-buffers=86 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! avenc_aac ! aacparse", TRUE, nullptr);
    gst_bin_add(GST_BIN(pipeline), bin);
    GstPad* src = gst_element_get_static_pad(bin, "src");
    GstCaps* caps = gst_pad_query_caps(src, nullptr);
    segment->linkBranch(src, caps);
    gst_caps_unref(caps);
    gst_object_unref(src);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(waitFor([&] { return delegate->ends() == 1; }));
    ASSERT_GT(delegate->pieces.size(), 1u);
    const std::vector<unsigned char>& first = delegate->pieces[0];
    ASSERT_GT(first.size(), AudioMuxerSegment::kTimestampTagSize);
    AudioMuxerSegment::TimestampTag expected = AudioMuxerSegment::timestampTag(0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first.begin()));
    EXPECT_EQ(first[74], 0xff); // ADTS sync word
    // The tag is not repeated: the second piece starts directly with audio.
    EXPECT_EQ(delegate->pieces[1][0], 0xff);
    std::string path = folder + "/seg.aac";
    delegate->save(path);
    EXPECT_EQ(Ombrik::TestSupport::commandOutput("ffprobe -v error -f aac -show_entries stream=codec_name -of csv=p=0 '" + path + "'"),
              "aac\n");
}

TEST_F(AudioMuxerTest, Ac3AndMp3ReachTheAppsinkUnchanged)
{
    for (const char* type : {"ac3", "mp3"})
    {
        SCOPED_TRACE(type);
        // The framework has already run SetUp() once, so this is undone first. A new delegate
        // keeps the pieces of one type from being counted for the next.
        TearDown();
        SetUp();
        OneMuxerTopology topology(type, 1);
        make(topology);
        EXPECT_EQ(segment->getCapsFilter(), nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        ManualSource source("audio");
        GstCaps* caps = gst_caps_from_string("audio/x-ac3");
        segment->linkBranch(source.pad, caps);
        gst_caps_unref(caps);
        source.start(std::string(type) == "ac3" ? "audio/x-ac3" : "audio/mpeg,mpegversion=1,layer=3");
        ASSERT_EQ(source.push(2 * GST_SECOND, GST_CLOCK_TIME_NONE, 100), GST_FLOW_OK);
        ASSERT_EQ(source.push(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, 100), GST_FLOW_OK); // no time: dropped
        ASSERT_EQ(source.push(3 * GST_SECOND, GST_CLOCK_TIME_NONE, 50), GST_FLOW_OK);
        source.end();
        ASSERT_TRUE(waitFor([&] { return delegate->ends() == 1; }));
        // Three buffers went in and two pieces come out, because the one without a time is
        // dropped. Only the first piece grows by the 74 tag bytes.
        ASSERT_EQ(delegate->pieces.size(), 2u);
        EXPECT_EQ(delegate->pieces[0].size(), 74u + 100u);
        EXPECT_EQ(delegate->pieces[1], std::vector<unsigned char>(50, 0));
        EXPECT_EQ(delegate->forwarded, (std::vector<std::uint64_t>{2 * GST_SECOND, 3 * GST_SECOND}));
    }
}

TEST_F(AudioMuxerTest, OnlyOneBranch)
{
    OneMuxerTopology topology("aac", 2);
    try
    {
        make(topology);
        FAIL() << "two branches accepted";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Audio Muxer can only be applied to one branch!");
    }
}

} // namespace
