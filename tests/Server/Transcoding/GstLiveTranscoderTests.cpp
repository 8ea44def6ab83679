// The live transcoder over a generated Matroska file (H.264, AAC and a text subtitle track):
// the pipeline it builds on the first position, its output to a recording delegate, seeking,
// detaching, pausing, key-frame thinning and its destruction on the executor.
#include "Server/Transcoding/GstLiveTranscoder.h"

#include "LiveTranscoderSupport.h"
#include "MainLoopThread.h"
#include "TranscodingHome.h"

#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/BranchPipelineSegment.h"
#include "Server/Transcoding/MuxerSegment.h"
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
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace Ombrik::Talveen::Transcoding;
using namespace LiveTranscoderTests;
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
    std::string folder, mkv;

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
                                    " -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 2 -c:s srt " + mkv;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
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
        gst_init(nullptr, nullptr);
        if (GstElementFactory* factory = gst_element_factory_find("cachedfilesrc"))
            gst_object_unref(factory);
        else
            registerStaticPluginTable();
        Ombrik::TestSupport::ensureRunLoop();
        if (!transcoderLog)
        {
            transcoderLog = new TranscodingTests::RecordingSink("transcoding.transcoder");
            Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(transcoderLog);
        }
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

        explicit Run(AutoPtr<LiveTopology> liveTopology, const std::string& clientId = "client")
            : topology(liveTopology), transcoder(new CountedTranscoder(clientId.c_str(), topology, Media::get().mkv.c_str())),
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
