// The live transcoder over a generated Matroska file (H.264, AAC and a text subtitle track):
// the pipeline it builds on the first position, its output to a recording delegate, seeking,
// detaching, pausing, key-frame thinning and its destruction on the executor.
#include "Server/Transcoding/GstLiveTranscoder.h"

#include "ChildRun.h"
#include "LiveTranscoderSupport.h"
#include "MainLoopThread.h"
#include "StartGStreamer.h"
#include "TranscodingHome.h"

#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/BranchPipelineSegment.h"
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/MuxerSegment.h"
#include "Server/Transcoding/WebVTTMuxerSegment.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <Poco/Thread.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace Ombrik::Talveen::Transcoding;
using namespace LiveTranscoderTests;
using TranscodingTests::livePipelines;
using Ombrik::Foundation::String;
using Ombrik::Foundation::WeakPtr;
using Ombrik::TestSupport::waitFor;

namespace {

std::atomic<int> created{0};
std::atomic<int> destroyed{0};
std::atomic<std::thread::id> destroyingThread;

// Counts its destructions, which end the clean-up on the executor.
class CountedTranscoder : public GstLiveTranscoder
{
public:
    CountedTranscoder(const String& clientId, const AutoPtr<Topology>& topology, const String& location)
        : GstLiveTranscoder(Ombrik::Talveen::Logging::LoggingContext("live", reinterpret_cast<const void*>(1)), clientId, topology,
                            location, BaseGstTranscoder::Options())
    {
        ++created;
    }

protected:
    ~CountedTranscoder() override
    {
        destroyingThread = std::this_thread::get_id();
        ++destroyed;
    }
};

// 40 s of 320x240 H.264 at 25 frames per second with a key frame every second, stereo AAC and
// an SRT track with cues at 1 s and 31 s; made once per program.
struct Media
{
    static const Media& get()
    {
        static Media media;
        return media;
    }
    // Larger than what the decoder reads ahead (tens of megabytes, no subtitles): the end of
    // an early stop is visible.
    std::string folder, mkv, big;

private:
    Media()
    {
        char pattern[] = "/tmp/live-transcoder-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        mkv = folder + "/av.mkv";
        const std::string srt = folder + "/subtitles.srt";
        std::system(("printf '1\\n00:00:01,000 --> 00:00:02,500\\nHello\\n\\n2\\n00:00:31,000 --> 00:00:32,500\\nWorld\\n' > " + srt)
                        .c_str());
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=40 "
                                    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=40 -i " + srt +
                                    " -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -g 25 -c:a aac -ac 2 -c:s srt " + mkv;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
        big = folder + "/big.mkv";
        const std::string lossless = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25:duration=40 "
                                     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=40 -map 0 -map 1 -c:v libx264 "
                                     "-pix_fmt yuv420p -preset ultrafast -qp 0 -g 25 -c:a aac -ac 2 " + big;
        if (std::system(lossless.c_str()) != 0)
            ADD_FAILURE() << "failed: " << lossless;
    }
    ~Media()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

TranscodingTests::RecordingSink* transcoderLog = nullptr;

bool logged(const std::string& text)
{
    Poco::FastMutex::ScopedLock lock(transcoderLog->mutex);
    for (const auto& message : transcoderLog->messages)
        if (message.second == text)
            return true;
    return false;
}

int loggedCount(const std::string& text)
{
    Poco::FastMutex::ScopedLock lock(transcoderLog->mutex);
    int n = 0;
    for (const auto& message : transcoderLog->messages)
        n += message.second == text;
    return n;
}

// The first playlist name of the topology's muxer of that container type.
std::string playlistOf(const LiveTopology& topology, const char* containerType)
{
    for (const auto& muxer : *topology.getMuxers())
    {
        AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
        if (live && live->getContainerType() == containerType && !live->getPlaylists()->empty())
            return live->getPlaylists()[0]->getName().c_str();
    }
    return {};
}

class GstLiveTranscoderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Made before the Vorkast client starts, so removed only after it has stopped.
        static TranscodingTests::TranscodingHome home;
        TranscodingTests::startGStreamer();
        Ombrik::TestSupport::ensureRunLoop();
        transcoderLog = &TranscodingTests::recordingSink("transcoding.transcoder");
        mainLoop.start();
    }
    static void TearDownTestSuite() { mainLoop.stop(); }

    void SetUp() override
    {
        transformer.reset(new WebVttTransformerScope);
        transcoderLog->take();
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitFor([] { return destroyed == created; })) << created << " made, " << destroyed << " destroyed";
        transformer.reset();
    }

    struct Run
    {
        AutoPtr<LiveTopology> topology;
        AutoPtr<CountedTranscoder> transcoder;
        AutoPtr<RecordingDelegate> delegate;
        std::string ts, audio, vtt;

        explicit Run(AutoPtr<LiveTopology> liveTopology, const std::string& clientId = "client",
                     const std::string& path = Media::get().mkv)
            : topology(liveTopology), transcoder(new CountedTranscoder(clientId.c_str(), topology, path.c_str())),
              delegate(new RecordingDelegate(topology->getSegmentDuration()))
        {
            delegate->transcoder = transcoder;
            transcoder->setDelegate(WeakPtr<Transcoder::Delegate>(delegate.get()));
            ts = playlistOf(*topology, "ts");
            audio = playlistOf(*topology, "aac");
            vtt = playlistOf(*topology, "vtt");
        }
        ~Run()
        {
            if (delegate)
                delegate->transcoder = nullptr;
        }
        bool allDelivered(std::size_t atLeast = 1)
        {
            return delegate->count(ts) >= atLeast && delegate->count(audio) >= atLeast && (vtt.empty() || delegate->count(vtt) >= 1);
        }
    };

    static TranscodingTests::MainLoopThread mainLoop;
    std::unique_ptr<WebVttTransformerScope> transformer;
};

TranscodingTests::MainLoopThread GstLiveTranscoderTest::mainLoop;

std::string text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::int32_t minIndex(const std::vector<RecordingDelegate::Piece>& pieces)
{
    std::int32_t lowest = INT32_MAX;
    for (const auto& piece : pieces)
        lowest = std::min(lowest, piece.index);
    return lowest;
}

std::int32_t maxIndex(const std::vector<RecordingDelegate::Piece>& pieces)
{
    std::int32_t highest = INT32_MIN;
    for (const auto& piece : pieces)
        highest = std::max(highest, piece.index);
    return highest;
}

// The first video packet time that ffprobe reads from the TS bytes, in seconds.
double firstVideoPts(const std::vector<RecordingDelegate::Piece>& pieces)
{
    char pattern[] = "/tmp/live-ts-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0)
        return -1;
    for (const auto& piece : pieces)
        if (::write(fd, piece.bytes.data(), piece.bytes.size()) < 0)
            break;
    ::close(fd);
    const std::string output = Ombrik::TestSupport::commandOutput(
        std::string("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -read_intervals %+#1 -of csv=p=0 ") + pattern);
    std::remove(pattern);
    try
    {
        return std::stod(output);
    }
    catch (...)
    {
        return -1;
    }
}

} // namespace

TEST_F(GstLiveTranscoderTest, BuildsOnTheFirstPositionAndSeeksOnTheNext)
{
    Run run(regularTopology());
    ASSERT_FALSE(run.ts.empty());
    ASSERT_FALSE(run.audio.empty());
    ASSERT_FALSE(run.vtt.empty());
    EXPECT_EQ(run.transcoder->getPipeline(), nullptr);

    run.transcoder->setPosition(0.05);
    GstElement* pipeline = run.transcoder->getPipeline();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(pipeline), "Transcoder Pipeline");
    ASSERT_NE(run.transcoder->getSource(), nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(run.transcoder->getSource())), "cachedfilesrc");
    // Below 0.1 s the decoder starts without a seek.
    EXPECT_EQ(run.transcoder->getDecoder()->getInitialSeekPosition(), 0);
    EXPECT_TRUE(logged("Creating transcoder for '" + Media::get().mkv + "' with initial offset 0.050000s"));

    ASSERT_TRUE(waitFor([&] { return run.allDelivered(20); })) << run.delegate->count(run.ts) << " ts, "
                                                                 << run.delegate->count(run.audio) << " audio, "
                                                                 << run.delegate->count(run.vtt) << " vtt";
    EXPECT_TRUE(run.delegate->errorTexts().empty());
    {
        const auto ts = run.delegate->take(run.ts);
        EXPECT_EQ(ts.front().bytes.at(0), 0x47) << "MPEG-TS sync byte";
        EXPECT_EQ(minIndex(ts), 0);
        const auto audio = run.delegate->take(run.audio);
        EXPECT_EQ(text(audio.front().bytes).substr(0, 3), "ID3") << "packed audio opens with its timestamp tag";
        EXPECT_EQ(minIndex(audio), 0);
        const auto vtt = run.delegate->take(run.vtt);
        EXPECT_EQ(text(vtt.front().bytes).rfind("WEBVTT", 0), 0u) << text(vtt.front().bytes);
        EXPECT_EQ(vtt.front().index, 0);
        bool hello = false;
        for (const auto& piece : vtt)
            hello = hello || text(piece.bytes).find("Hello") != std::string::npos;
        EXPECT_TRUE(hello);
    }
    EXPECT_NEAR(static_cast<double>(run.transcoder->getEndTime()), 40e9, 0.1e9);

    // Reposition as a state does: detach first, so nothing of the old run arrives any more.
    run.transcoder->detachMuxerSegments();
    run.delegate->clear();
    run.transcoder->setPosition(30);
    ASSERT_TRUE(waitFor([&] { return run.allDelivered(10); })) << run.delegate->count(run.ts) << " ts, "
                                                                 << run.delegate->count(run.audio) << " audio, "
                                                                 << run.delegate->count(run.vtt) << " vtt";
    // 30 s lies in segment 10 of 3 s; every output agrees and none is from the old position.
    const auto ts = run.delegate->take(run.ts);
    const auto audio = run.delegate->take(run.audio);
    const auto vtt = run.delegate->take(run.vtt);
    EXPECT_EQ(minIndex(ts), 10);
    EXPECT_EQ(minIndex(audio), 10);
    // The WebVTT muxer opens with the segment before the position.
    EXPECT_EQ(minIndex(vtt), 9);
    EXPECT_EQ(ts.front().bytes.at(0), 0x47);
    EXPECT_EQ(text(audio.front().bytes).substr(0, 3), "ID3");
    EXPECT_EQ(text(vtt.front().bytes).rfind("WEBVTT", 0), 0u);
    EXPECT_LE(maxIndex(ts), 13);
    bool world = false;
    for (const auto& piece : vtt)
        world = world || (piece.index == 10 && text(piece.bytes).find("World") != std::string::npos);
    EXPECT_TRUE(world) << "the cue at 31 s in segment 10";
    EXPECT_TRUE(run.delegate->errorTexts().empty());

    // The TS timeline: stream time 0 is MPEG-TS time one hour, so the video starts near 3630 s.
    const double pts = firstVideoPts(ts);
    EXPECT_GT(pts, 3629.9);
    EXPECT_LT(pts, 3630.5);
}

// The state drops its transcoder while output flows: the last release happens on a streaming
// thread, and the transcoder is destroyed on the executor, not there.
TEST_F(GstLiveTranscoderTest, LastReleaseOnAStreamingThreadDestroysOnTheExecutor)
{
    const int before = destroyed;
    Run run(regularTopology("1500", false));
    std::atomic<std::thread::id> releasingThread;
    std::atomic<bool> released{false};
    AutoPtr<RecordingDelegate> delegate = run.delegate;
    delegate->onNewData = [&] {
        if (delegate->deliveries < 5 || released.exchange(true))
            return;
        releasingThread = std::this_thread::get_id();
        delegate->transcoder = nullptr;
    };
    run.transcoder->setPosition(0);
    run.transcoder = nullptr;
    ASSERT_TRUE(waitFor([&] { return destroyed == before + 1; }));
    EXPECT_TRUE(released);
    EXPECT_TRUE(logged("Requested instance delete - scheduling destroy"));
    EXPECT_TRUE(logged("Destroying transcoder"));
    EXPECT_NE(destroyingThread.load(), releasingThread.load());
    EXPECT_EQ(GstLiveTranscoder::liveTranscoderCount(), 0u);
}

// Repositioning again and again while the outputs deliver (a slow consumer holds the lock for
// a while now and then): every run starts in the segment of its position, and nothing hangs.
TEST_F(GstLiveTranscoderTest, RepositioningWhileDeliveringDeadlocksNowhere)
{
    Run run(regularTopology());
    std::atomic<int> calls{0};
    run.delegate->onNewData = [&] {
        if (++calls % 8 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    run.transcoder->setPosition(0);
    ASSERT_TRUE(waitFor([&] { return run.allDelivered(5); }));
    for (double position : {20.0, 5.0, 33.0, 12.5, 0.5, 27.0})
    {
        SCOPED_TRACE(position);
        run.transcoder->detachMuxerSegments();
        run.delegate->clear();
        run.transcoder->setPosition(position);
        ASSERT_TRUE(waitFor([&] { return run.delegate->count(run.ts) >= 5 && run.delegate->count(run.audio) >= 5; }));
        const auto expected = static_cast<std::int32_t>(position / 3.0);
        EXPECT_EQ(minIndex(run.delegate->take(run.ts)), expected);
        EXPECT_EQ(minIndex(run.delegate->take(run.audio)), expected);
    }
    EXPECT_TRUE(run.delegate->errorTexts().empty());
}

// A pipeline error reaches the delegate's error, then the source is told to end and the end of
// stream follows; the write failure of a reader that went away is dropped.
TEST_F(GstLiveTranscoderTest, BusErrorsReachTheDelegateFollowedByTheEnd)
{
    Run run(regularTopology(nullptr, false), "client", Media::get().big);
    // A slow consumer keeps the run going for several seconds.
    run.delegate->onNewData = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    run.transcoder->setPosition(0);
    ASSERT_TRUE(waitFor([&] { return run.delegate->count(run.audio) >= 20; }));

    GstElement* pipeline = run.transcoder->getPipeline();
    const auto post = [&](GQuark domain, int code, const char* message) {
        GError* error = g_error_new_literal(domain, code, message);
        gst_element_post_message(pipeline, gst_message_new_error(GST_OBJECT(pipeline), error, nullptr));
        g_error_free(error);
    };
    post(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, "error: Failed writing output data to stream (broken pipe)");
    post(GST_STREAM_ERROR, GST_STREAM_ERROR_NOT_IMPLEMENTED, "broken stream");
    ASSERT_TRUE(waitFor([&] { return run.delegate->endsOf(run.audio) == 1; }));
    EXPECT_EQ(run.delegate->errorTexts(), std::vector<std::string>{"broken stream"});
    const auto events = run.delegate->eventList();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "error");
    EXPECT_EQ(events[1], "eos " + run.audio);
    // The end came from the error, long before the 40 s of the file.
    const auto pieces = run.delegate->take(run.audio);
    ASSERT_FALSE(pieces.empty());
    EXPECT_LT(pieces.back().streamTime, 30 * GST_SECOND);
    run.delegate->onNewData = nullptr;
}

TEST_F(GstLiveTranscoderTest, PauseTwiceAddsNoProbesAndResumeWhenRunningDoesNothing)
{
    Run run(regularTopology());
    run.transcoder->setPosition(0);
    ASSERT_TRUE(waitFor([&] { return run.allDelivered(5); }));
    const std::size_t segments = run.transcoder->branchSegmentsSnapshot().size();
    ASSERT_EQ(segments, 3u);
    transcoderLog->take();
    std::size_t first = 0;
    {
        Poco::Mutex::ScopedLock guard(*run.transcoder->getLock());
        run.transcoder->pause();
        first = run.transcoder->pausedPadCount();
        run.transcoder->pause();
    }
    EXPECT_EQ(first, segments);
    EXPECT_EQ(run.transcoder->pausedPadCount(), segments);
    EXPECT_EQ(loggedCount("Pausing pipeline"), 1);
    EXPECT_EQ(loggedCount("Pipeline already paused"), 1);

    run.transcoder->resume();
    EXPECT_FALSE(run.transcoder->isPaused());
    EXPECT_EQ(loggedCount("Resuming pipeline"), 1);
    transcoderLog->take();
    run.transcoder->resume();
    EXPECT_TRUE(transcoderLog->take().empty());
}

// A second timed pause before the first has ended moves the resume to its own end.
TEST_F(GstLiveTranscoderTest, PauseForAgainExtendsThePause)
{
    Run run(regularTopology(nullptr, false));
    run.transcoder->setPosition(0);
    ASSERT_TRUE(waitFor([&] { return !run.transcoder->branchSegmentsSnapshot().isEmpty(); }));
    run.transcoder->pauseFor(1000);
    ASSERT_TRUE(waitFor([&] { return run.transcoder->isPaused(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto second = std::chrono::steady_clock::now();
    run.transcoder->pauseFor(1000);
    // The first pause alone would have ended 500 ms after the second call.
    std::this_thread::sleep_until(second + std::chrono::milliseconds(800));
    EXPECT_TRUE(run.transcoder->isPaused());
    ASSERT_TRUE(waitFor([&] { return !run.transcoder->isPaused(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(1000));
}

TEST_F(GstLiveTranscoderTest, PausingOtherTranscodersStaysWithinTheClient)
{
    Run a(regularTopology(nullptr, false), "x");
    Run b(regularTopology(nullptr, false), "x");
    Run c(regularTopology(nullptr, false), "y");
    for (Run* run : {&a, &b, &c})
    {
        run->transcoder->setPosition(0);
        ASSERT_TRUE(waitFor([&] { return !run->transcoder->branchSegmentsSnapshot().isEmpty(); }));
    }
    a.transcoder->pauseOtherTranscoders(60000);
    ASSERT_TRUE(waitFor([&] { return b.transcoder->isPaused(); }));
    // The pauses run one after another on the run loop: once one that was posted after them
    // has run, every pause has been decided.
    Ombrik::Foundation::RunLoop::instance().post(Ombrik::Foundation::Callback<void>(+[] {})).wait();
    EXPECT_FALSE(a.transcoder->isPaused());
    EXPECT_FALSE(c.transcoder->isPaused());

    b.transcoder->resume();
    GstLiveTranscoder::setPausedForKey("x", 60000);
    ASSERT_TRUE(waitFor([&] { return a.transcoder->isPaused() && b.transcoder->isPaused(); }));
    Ombrik::Foundation::RunLoop::instance().post(Ombrik::Foundation::Callback<void>(+[] {})).wait();
    EXPECT_FALSE(c.transcoder->isPaused());
    // A reposition resumes first.
    a.transcoder->setPosition(10);
    EXPECT_FALSE(a.transcoder->isPaused());
}

namespace {

GstPadProbeReturn probeBuffer(GstLiveTranscoder& transcoder, std::uint64_t pts, bool delta, std::uint64_t dts = GST_CLOCK_TIME_NONE,
                              std::uint64_t* dtsAfter = nullptr)
{
    GstBuffer* buffer = gst_buffer_new();
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    if (delta)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    GstPadProbeInfo info{};
    info.type = GST_PAD_PROBE_TYPE_BUFFER;
    info.data = buffer;
    const GstPadProbeReturn result = GstLiveTranscoder::keyFrameProbe(nullptr, &info, &transcoder);
    if (dtsAfter)
        *dtsAfter = GST_BUFFER_DTS(GST_PAD_PROBE_INFO_BUFFER(&info));
    gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(&info));
    return result;
}

constexpr std::uint64_t s(double seconds)
{
    return static_cast<std::uint64_t>(seconds * 1e9);
}

} // namespace

TEST_F(GstLiveTranscoderTest, KeyFramesOnlyLetsOneKeyFramePerTenSecondsThrough)
{
    AutoPtr<CountedTranscoder> transcoder(new CountedTranscoder("k", regularTopology(nullptr, false), Media::get().mkv.c_str()));
    const auto pass = GST_PAD_PROBE_OK;
    const auto drop = GST_PAD_PROBE_DROP;
    // Without the flag everything passes, delta frames included.
    EXPECT_EQ(probeBuffer(*transcoder, s(1), true), pass);
    EXPECT_EQ(probeBuffer(*transcoder, s(1.5), false), pass);

    transcoder->setKeyFramesOnly(true);
    struct Frame
    {
        double time;
        bool delta;
        GstPadProbeReturn expected;
    };
    const Frame frames[] = {
        {0, false, pass}, {0.04, true, drop}, {4, false, drop},  {10, false, pass}, {10.5, false, drop},
        {11, true, drop}, {5, false, pass},   {14, false, drop}, {15, false, pass},
    };
    for (const Frame& frame : frames)
        EXPECT_EQ(probeBuffer(*transcoder, s(frame.time), frame.delta), frame.expected) << frame.time << (frame.delta ? " delta" : "");

    // The DTS becomes the PTS; without a PTS the DTS counts; without either the buffer passes.
    std::uint64_t dts = 0;
    EXPECT_EQ(probeBuffer(*transcoder, s(25), false, s(24.9), &dts), pass);
    EXPECT_EQ(dts, s(25));
    EXPECT_EQ(probeBuffer(*transcoder, GST_CLOCK_TIME_NONE, false, s(30)), drop);
    EXPECT_EQ(probeBuffer(*transcoder, GST_CLOCK_TIME_NONE, false, s(35)), pass);
    EXPECT_EQ(probeBuffer(*transcoder, GST_CLOCK_TIME_NONE, false), pass);

    // After a position request the next key frame passes whatever its time.
    transcoder->setPosition(0);
    EXPECT_EQ(probeBuffer(*transcoder, s(36), false), pass);
    EXPECT_EQ(probeBuffer(*transcoder, s(37), false), drop);
}

// Child runs: a registry of their own (hidden decoders) or GStreamer's leak tracer.
namespace {

const char* const kChildMarker = "OMBRIK_LIVE_TRANSCODER_CHILD";

bool inChild()
{
    return TranscodingTests::inChild(kChildMarker);
}

std::string runChild(const std::string& environment, const std::string& filter)
{
    return TranscodingTests::runChild(kChildMarker, environment, filter);
}

// The missing-codec reports made while it lives.
class CodecReports : public CodecUtil::MissingCodecDelegate
{
public:
    CodecReports() { CodecUtil::instance().addMissingCodecDelegate(this); }
    ~CodecReports() override { CodecUtil::instance().removeMissingCodecDelegate(this); }
    void missingCodecReported(const String& codecs) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        reports.push_back(codecs.c_str());
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return reports;
    }

private:
    std::mutex mutex;
    std::vector<std::string> reports;
};

} // namespace

class GstLiveTranscoderChild : public GstLiveTranscoderTest
{
protected:
    void SetUp() override
    {
        if (!inChild())
            GTEST_SKIP() << "runs inside its GstLiveTranscoderTest parent, in a registry of its own";
        GstLiveTranscoderTest::SetUp();
    }
    void TearDown() override
    {
        if (inChild())
            GstLiveTranscoderTest::TearDown();
    }
};

TEST_F(GstLiveTranscoderTest, HiddenDecoderIsReportedAsAMissingCodec)
{
    if (inChild())
        GTEST_SKIP() << "the parent of the child run";
    const std::string output =
        runChild("GST_PLUGIN_FEATURE_RANK=avdec_h264:NONE,openh264dec:NONE,dshowvideodec_h264_avc:NONE", "GstLiveTranscoderChild.HiddenDecoder");
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST_F(GstLiveTranscoderChild, HiddenDecoder)
{
    CodecReports reports;
    Run run(regularTopology("1500", false));
    run.transcoder->setPosition(0);
    ASSERT_TRUE(waitFor([&] { return !run.delegate->errorTexts().empty(); }));
    const std::string text = run.delegate->errorTexts().front();
    // One codec, singular, without the decoder's own generic message.
    const std::string start = "Myrtask Server is missing codec: H.264";
    const std::string end = ". Please see Myrtask Server properties, this can most likely be resolved.";
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    ASSERT_GT(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // Each error message of the pipeline reports its codecs before it reaches the delegate, so
    // the first error has its report; a later error of the same pipeline, which a loaded machine
    // may deliver before this point, reports the same codec again.
    const auto all = reports.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].rfind("H.264", 0), 0u) << all[0];
    EXPECT_EQ(text, "Myrtask Server is missing codec: " + all[0] + end);
    for (const std::string& report : all)
        EXPECT_EQ(report, all[0]);
}

TEST_F(GstLiveTranscoderTest, ABranchThatCannotBeBuiltFailsAlone)
{
    if (inChild())
        GTEST_SKIP() << "the parent of the child run";
    // The system's plug-ins but the resampler, which the AAC branch needs: the child cannot
    // make that element by name, whatever its rank.
    GstPlugin* hidden = gst_registry_find_plugin(gst_registry_get(), "audioresample");
    ASSERT_NE(hidden, nullptr);
    const std::filesystem::path hiddenFile = gst_plugin_get_filename(hidden);
    gst_object_unref(hidden);
    char pattern[] = "/tmp/plugins-without-resampler-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    for (const auto& entry : std::filesystem::directory_iterator(hiddenFile.parent_path()))
        if (entry.path() != hiddenFile && entry.path().extension() == ".so")
            std::filesystem::create_symlink(entry.path(), folder / entry.path().filename());
    const std::string output =
        runChild("GST_PLUGIN_SYSTEM_PATH_1_0=" + folder.string() + " GST_PLUGIN_PATH_1_0=", "GstLiveTranscoderChild.MissingResampler");
    std::filesystem::remove_all(folder);
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST_F(GstLiveTranscoderChild, MissingResampler)
{
    ASSERT_EQ(gst_element_factory_find("audioresample"), nullptr) << "the child still has the resampler";
    Run run(regularTopology("1500", false));
    run.delegate->goesOnWithoutFailedBranches = true;
    run.transcoder->setPosition(0);
    // The video playlist plays past its first segments; the audio ones were given up.
    ASSERT_TRUE(waitFor([&] { return run.delegate->count(run.ts) >= 40; })) << run.delegate->count(run.ts);
    EXPECT_TRUE(run.delegate->errorTexts().empty());
    const std::set<std::string> failed = run.delegate->failedPlaylists();
    EXPECT_EQ(failed.count(run.audio), 1u);
    EXPECT_EQ(failed.count(run.ts), 0u);
    EXPECT_EQ(run.delegate->count(run.audio), 0u);
}

TEST_F(GstLiveTranscoderTest, HundredTranscodersInARowLeakNoPipeline)
{
    if (inChild())
        GTEST_SKIP() << "the parent of the child run";
    const std::string output = runChild("GST_TRACERS='leaks(filters=GstPipeline)'", "GstLiveTranscoderChild.HundredInARow");
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Made, started at various stages and released at once, as sessions that end early do; then
// again after the GLib loop has stopped, as at shut-down.
TEST_F(GstLiveTranscoderChild, HundredInARow)
{
    ASSERT_EQ(livePipelines(), 0);
    for (int i = 0; i < 100; ++i)
    {
        Run run(regularTopology(i % 10 == 0 ? "1500" : nullptr, false), "client" + std::to_string(i % 3));
        if (i % 2 == 1)
            run.transcoder->setPosition(i % 40);
        if (i % 4 == 1)
        {
            ASSERT_TRUE(waitFor([&] { return run.delegate->count(run.audio) > 0; }));
        }
        if (i % 8 == 3)
            run.transcoder->pauseOtherTranscoders(100);
    }
    EXPECT_TRUE(waitFor([] { return destroyed == created; })) << created << " made, " << destroyed << " destroyed";
    EXPECT_TRUE(waitFor([] { return livePipelines() == 0; })) << livePipelines();
    EXPECT_EQ(GstLiveTranscoder::liveTranscoderCount(), 0u);

    mainLoop.stop();
    for (int i = 0; i < 10; ++i)
    {
        Run run(regularTopology(i % 5 == 0 ? "1500" : nullptr, false));
        run.transcoder->setPosition(0);
        if (i % 2 == 0)
        {
            ASSERT_TRUE(waitFor([&] { return run.delegate->count(run.audio) > 0; }));
        }
    }
    EXPECT_TRUE(waitFor([] { return destroyed == created; })) << created << " made, " << destroyed << " destroyed";
    EXPECT_TRUE(waitFor([] { return livePipelines() == 0; })) << livePipelines();
    mainLoop.start();
}

// The muxer segment of a "vtt" muxer follows its topology's segmenting, and the muxer time only
// ever goes up.
TEST_F(GstLiveTranscoderTest, WebVttMuxerKindAndMuxerTime)
{
    Run run(regularTopology());
    run.transcoder->setPosition(0);
    ASSERT_TRUE(waitFor([&] { return run.allDelivered(5); }));

    for (double segmentDuration : {0.0, 3.0})
    {
        AutoPtr<LiveTopology> topology(new LiveTopology(segmentDuration == 0 ? LiveTopology::eSimple : LiveTopology::eRegular,
                                                        segmentDuration, 40.0, segmentDuration == 0 ? "simple" : ""));
        AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("vtt"));
        topology->addMuxer(muxer);
        muxer->addBranch(new Topology::Branch(nullptr));
        muxer->addPlaylist(new LiveTopology::MainPlaylist());
        Poco::Mutex::ScopedLock guard(*run.transcoder->getLock());
        AutoPtr<MuxerSegment> segment = run.transcoder->createMuxerSegment(muxer);
        if (segmentDuration == 0)
            EXPECT_TRUE(segment.cast<SimpleWebVTTMuxerSegment>()) << "a simple topology";
        else
            EXPECT_TRUE(segment.cast<WebVTTMuxerSegment>()) << "a segmented topology";
    }
    {
        // A muxer that is not a live muxer gets none.
        AutoPtr<Topology::Muxer> plain(new Topology::Muxer);
        Poco::Mutex::ScopedLock guard(*run.transcoder->getLock());
        EXPECT_FALSE(run.transcoder->createMuxerSegment(plain));
    }

    Poco::Mutex::ScopedLock guard(*run.transcoder->getLock());
    std::vector<AutoPtr<LiveMuxerSegment>> live;
    for (const auto& segment : run.transcoder->muxerSegmentsSnapshot())
        if (AutoPtr<LiveMuxerSegment> muxer = segment.cast<LiveMuxerSegment>())
            live.push_back(muxer);
    ASSERT_EQ(live.size(), 3u);
    for (const auto& muxer : live)
        muxer->setMuxerTime(100 * GST_SECOND);
    run.transcoder->raiseMuxerTime(90 * GST_SECOND);
    for (const auto& muxer : live)
        EXPECT_EQ(muxer->getMuxerTime(), 100 * GST_SECOND);
    run.transcoder->raiseMuxerTime(110 * GST_SECOND);
    for (const auto& muxer : live)
        EXPECT_EQ(muxer->getMuxerTime(), 110 * GST_SECOND);
}
