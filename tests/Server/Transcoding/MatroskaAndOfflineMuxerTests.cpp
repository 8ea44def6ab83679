/*
 * Feeds encoded video and audio into the Matroska and the offline MP4 muxer segments inside a real
 * pipeline and examines what comes out with command line tools. Each test gets its own folder,
 * pipeline and delegate from the fixture, builds a segment and links its inputs to it. Matroska
 * output is collected by the recording delegate, whose count of ends tells when it is complete,
 * while the MP4 segment writes a file and its end is read from the pipeline's bus.
 */
#include "Server/Transcoding/MatroskaMuxerSegment.h"
#include "Server/Transcoding/OfflineMuxerSegment.h"

#include "MuxerTestSupport.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace Ombrik::Talveen::Transcoding;
using namespace TranscodingTests;
using Ombrik::Foundation::AutoPtr;
using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::waitFor;

namespace {

class ContainerMuxerTest : public ::testing::Test, public OfflineMuxerSegment::Delegate
{
protected:
    static void SetUpTestSuite() { initMuxerTests(); }
    void SetUp() override
    {
        setUpMuxerTest("container-muxer-test", "offline", folder, pipeline);
        delegate = new RecordingDelegate();
    }
    void TearDown() override
    {
        tearDownMuxerTest(folder, pipeline, [this] { segment = nullptr; });
    }
    // The fixture is the offline segment's delegate itself. The position is atomic, so it can be
    // stored from another thread than the one the test reads it on.
    void positionWritten(std::uint64_t pts) override { lastPosition = pts; }

    void linkBranch(const std::string& description)
    {
        // TRUE gives the bin a ghost pad for its open end, which is the "src" pad fetched below.
        // The caps are queried because a branch linked before the pipeline starts has negotiated
        // none yet.
        GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
        gst_bin_add(GST_BIN(pipeline), bin);
        GstPad* src = gst_element_get_static_pad(bin, "src");
        GstCaps* caps = gst_pad_query_caps(src, nullptr);
        segment->linkBranch(src, caps);
        gst_caps_unref(caps);
        gst_object_unref(src);
    }
    void linkVideoAndAudio()
    {
        // Both branches last about three seconds: 75 frames at 25 per second are 3 s, and 129
        // buffers of 1024 samples at 44100 Hz are 2.995 s.
        linkBranch("videotestsrc num-buffers=75 ! video/x-raw,width=160,height=120,framerate=25/1 "
                   "! x264enc speed-preset=ultrafast key-int-max=25 ! h264parse");
        linkBranch("audiotestsrc num-buffers=129 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! avenc_aac ! aacparse");
    }
    // The first end of stream or error on the bus: "" or the error's text.
    std::string busResult()
    {
        GstBus* bus = gst_element_get_bus(pipeline);
        // After 120 s without either message the pop gives null, reported as "timeout", so a hang
        // is not mistaken for a clean end.
        GstMessage* message =
            gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        std::string result = message ? "" : "timeout";
        if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            result = error->message;
            g_error_free(error);
        }
        if (message)
            gst_message_unref(message);
        return result;
    }
    std::string streams(const std::string& path)
    {
        // The codec names are sorted, stripped of duplicates and empty lines and joined with a
        // space after each, hence "aac h264 " with its trailing space whatever the order of the
        // streams.
        return commandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path +
                             "' | sort -u | grep . | tr '\\n' ' '");
    }

    std::string folder;
    GstElement* pipeline = nullptr;
    AutoPtr<RecordingDelegate> delegate;
    LiveMuxerSegment::SharedLock lock{new Poco::Mutex()};
    AutoPtr<MuxerSegment> segment;
    std::atomic<std::uint64_t> lastPosition{GST_CLOCK_TIME_NONE};
};

TEST_F(ContainerMuxerTest, MatroskaIsStreamableAndReadable)
{
    OneMuxerTopology topology("mkv", 2);
    segment = new MatroskaMuxerSegment(GST_BIN(pipeline), topology.muxer,
                                       Ombrik::Foundation::WeakPtr<Transcoder::Delegate>(delegate), lock, GST_CLOCK_TIME_NONE);
    linkVideoAndAudio();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(waitFor([&] { return delegate->ends() == 1; }));
    std::string path = folder + "/out.mkv";
    delegate->save(path);
    EXPECT_EQ(streams(path), "aac h264 ");
    std::string json = commandOutput("mkvmerge -J '" + path + "'");
    EXPECT_NE(json.find("\"recognized\": true"), std::string::npos) << json;
    EXPECT_NE(json.find("AVC"), std::string::npos) << json;
    EXPECT_NE(json.find("AAC"), std::string::npos) << json;
    // Streamable: no cues, since the output is never rewound.
    EXPECT_EQ(commandOutput("mkvinfo '" + path + "' | grep -c 'Cues'"), "0\n");
}

TEST_F(ContainerMuxerTest, Mp4HasItsMoovAndReportsThePositionWritten)
{
    OneMuxerTopology topology("mp4", 2);
    std::string path = folder + "/out.mp4";
    segment = new OfflineMuxerSegment(GST_BIN(pipeline), topology.muxer, this, path);
    linkVideoAndAudio();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_EQ(busResult(), "");
    // Going to NULL stops the streaming threads, so neither the file nor the position changes
    // while they are checked.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    EXPECT_EQ(streams(path), "aac h264 ");
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("moov"), std::string::npos);
    // The member starts as GST_CLOCK_TIME_NONE, so a valid time proves that the segment reported a
    // position.
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(lastPosition.load()));
}

// The mend: end of stream while an input is still held is an error, never a finished file.
TEST_F(ContainerMuxerTest, Mp4InputEndingWhileHeldPostsAnError)
{
    OneMuxerTopology topology("mp4", 2);
    segment = new OfflineMuxerSegment(GST_BIN(pipeline), topology.muxer, this, folder + "/out.mp4");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Both inputs are linked, but only the first is started and ended. The second stays without
    // data, which keeps the muxer from having all its inputs ready.
    ManualSource ending("ending"), silent("silent");
    GstCaps* caps = gst_caps_from_string("audio/mpeg,mpegversion=4,stream-format=raw,rate=44100,channels=2,codec_data=(buffer)1210");
    segment->linkBranch(ending.pad, caps);
    segment->linkBranch(silent.pad, caps);
    ending.start("audio/mpeg,mpegversion=4,stream-format=raw,rate=44100,channels=2,codec_data=(buffer)1210");
    gst_caps_unref(caps);
    ending.end();
    EXPECT_NE(busResult(), "");
}

TEST_F(ContainerMuxerTest, UnsupportedCapsGiveNoPad)
{
    OneMuxerTopology topology("mkv", 1);
    segment = new MatroskaMuxerSegment(GST_BIN(pipeline), topology.muxer,
                                       Ombrik::Foundation::WeakPtr<Transcoder::Delegate>(delegate), lock, GST_CLOCK_TIME_NONE);
    // The pipeline is never started here: the request has to be refused from the caps alone.
    GstCaps* caps = gst_caps_from_string("application/x-unknown");
    EXPECT_EQ(segment->requestMuxerSinkPad(caps), nullptr);
    gst_caps_unref(caps);
}

} // namespace
