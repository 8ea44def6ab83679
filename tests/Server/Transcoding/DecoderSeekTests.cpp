#include "ChildRun.h"
#include "DecoderHarness.h"
#include "DecoderMedia.h"

#include "Server/Subtitles/SubtitleData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace DecoderTests;

namespace {

constexpr std::int64_t kSecond = 1000000000;

class DecoderSeekTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        startEnvironment();
        DecoderMedia::get();
    }
    const DecoderMedia& media = DecoderMedia::get();
};

AutoPtr<Topology> audioVideoTopology()
{
    AutoPtr<Topology> topology(new Topology);
    addStream(*topology, "video_0", {videoBranch(false)});
    addStream(*topology, "audio_0", {audioBranch(false)});
    return topology;
}

using Calls = std::vector<std::string>;
const Calls kStart{"padAdded", "padAdded", "noMorePads"};
const Calls kSeek{"removeElements", "padAdded", "padAdded", "noMorePads"};

Calls joined(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Every current sink has data, and its first buffer is at the position or later.
void expectFirstBuffersFrom(Harness& harness, std::int64_t position)
{
    ASSERT_TRUE(harness.waitFor([&] { return harness.recorder.allSinksFed(); })) << harness.errorTexts();
    for (const auto& sink : harness.recorder.currentSinks())
    {
        ASSERT_NE(sink.firstPts, GST_CLOCK_TIME_NONE) << sink.caps;
        EXPECT_GE(static_cast<std::int64_t>(sink.firstPts), position) << sink.caps;
        EXPECT_LT(static_cast<std::int64_t>(sink.firstPts), position + kSecond) << sink.caps;
    }
}

TEST_F(DecoderSeekTest, InitialSeekStartsAtThePosition)
{
    for (const std::string& file : {media.mkv, media.mp4})
    {
        SCOPED_TRACE(file);
        Harness harness("filesrc", file, audioVideoTopology());
        harness.decoder->setInitialSeekPosition(10 * kSecond);
        harness.play();
        ASSERT_TRUE(harness.waitForCount("noMorePads", 1)) << harness.errorTexts();
        expectFirstBuffersFrom(harness, 10 * kSecond);
        ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();
        EXPECT_EQ(harness.recorder.sequence(), kStart);
        EXPECT_FALSE(harness.decoder->isSeekInProgress());
    }
}

TEST_F(DecoderSeekTest, InitialPositionBelowATenthStartsWithoutSeeking)
{
    Harness harness("filesrc", media.mkv, audioVideoTopology());
    harness.decoder->setInitialSeekPosition(kSecond / 20);
    harness.play();
    ASSERT_TRUE(harness.waitForCount("noMorePads", 1)) << harness.errorTexts();
    expectFirstBuffersFrom(harness, 0);
    EXPECT_EQ(harness.recorder.sequence(), kStart);
}

TEST_F(DecoderSeekTest, RunningSeekRebuildsTheBranches)
{
    for (const std::string& file : {media.mkv, media.mp4})
    {
        SCOPED_TRACE(file);
        Harness harness("filesrc", file, audioVideoTopology());
        harness.play();
        ASSERT_TRUE(harness.waitForCount("noMorePads", 1)) << harness.errorTexts();
        ASSERT_TRUE(harness.waitFor([&] { return harness.recorder.allSinksFed(); }));

        EXPECT_EQ(harness.decoder->doSeek(5 * kSecond), 0);
        ASSERT_TRUE(harness.waitForCount("noMorePads", 2)) << harness.errorTexts();
        expectFirstBuffersFrom(harness, 5 * kSecond);
        ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();
        EXPECT_EQ(harness.recorder.sequence(), joined({kStart, kSeek}));
        EXPECT_EQ(harness.recorder.removed.size(), 2u) << "the first pair of sinks went";
        EXPECT_FALSE(harness.decoder->isSeekInProgress());
    }
}

TEST_F(DecoderSeekTest, SeeksDuringASeekRunOnlyTheLastOnce)
{
    Harness harness("filesrc", media.mkv, audioVideoTopology());
    std::vector<int> results;
    harness.recorder.onRemoveElements = [&] {
        if (!results.empty())
            return;
        for (std::int64_t position : {4 * kSecond, 6 * kSecond, 8 * kSecond})
            results.push_back(harness.decoder->doSeek(position));
    };
    harness.play();
    ASSERT_TRUE(harness.waitForCount("noMorePads", 1)) << harness.errorTexts();
    ASSERT_TRUE(harness.waitFor([&] { return harness.recorder.allSinksFed(); }));

    EXPECT_EQ(harness.decoder->doSeek(3 * kSecond), 0);
    ASSERT_TRUE(harness.waitForCount("noMorePads", 3)) << harness.errorTexts();
    EXPECT_EQ(results, (std::vector<int>{2, 2, 2}));
    expectFirstBuffersFrom(harness, 8 * kSecond);
    ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();
    EXPECT_EQ(harness.recorder.sequence(), joined({kStart, kSeek, kSeek}));
}

TEST_F(DecoderSeekTest, SeekDuringTheStartRunsAfterIt)
{
    Harness harness("filesrc", media.mkv, audioVideoTopology());
    EXPECT_TRUE(harness.decoder->isSeekInProgress());
    EXPECT_EQ(harness.decoder->doSeek(6 * kSecond), 2);
    harness.play();
    ASSERT_TRUE(harness.waitForCount("noMorePads", 2)) << harness.errorTexts();
    expectFirstBuffersFrom(harness, 6 * kSecond);
    ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();
    EXPECT_EQ(harness.recorder.sequence(), joined({kStart, kSeek}));
}

TEST_F(DecoderSeekTest, StreamEndingDuringTheSeekLetsItFinish)
{
    // The audio ends at 4 s: after a seek to 8 s its pad gets the end of stream only.
    Harness harness("filesrc", media.shortAudio, audioVideoTopology());
    harness.play();
    ASSERT_TRUE(harness.waitForCount("noMorePads", 1)) << harness.errorTexts();
    ASSERT_TRUE(harness.waitFor([&] { return harness.recorder.allSinksFed(); }));

    EXPECT_EQ(harness.decoder->doSeek(8 * kSecond), 0);
    ASSERT_TRUE(harness.waitForCount("noMorePads", 2)) << harness.errorTexts();
    ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();
    EXPECT_EQ(harness.recorder.sequence(), joined({kStart, kSeek}));
    EXPECT_FALSE(harness.decoder->isSeekInProgress());
}

// Feeds a file into a named pipe, which "cachedfilesrc" reads without being able to seek.
class PipeFeeder
{
public:
    PipeFeeder(const std::string& file, const std::string& fifo) : fifo(fifo)
    {
        std::signal(SIGPIPE, SIG_IGN);
        ::mkfifo(fifo.c_str(), 0600);
        // Serves the file to every reader that opens the pipe, until stopped.
        thread = std::thread([this, file] {
            while (!stopped)
            {
                // Non-blocking until a reader opened it, so that stop ends the wait.
                const int fd = ::open(this->fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                {
                    ::usleep(10000);
                    continue;
                }
                ::fcntl(fd, F_SETFL, 0);
                std::ifstream input(file, std::ios::binary);
                char chunk[65536];
                while (!stopped && input.read(chunk, sizeof chunk).gcount() > 0)
                {
                    if (::write(fd, chunk, static_cast<size_t>(input.gcount())) < 0)
                        break;
                }
                ::close(fd);
            }
        });
    }
    ~PipeFeeder()
    {
        stopped = true;
        // A writer blocked on a full pipe whose reader is gone gets EPIPE at once.
        thread.join();
        ::unlink(fifo.c_str());
    }

private:
    std::string fifo;
    std::atomic<bool> stopped{false};
    std::thread thread;
};

TEST_F(DecoderSeekTest, RefusedSeeksEndWithAnErrorAndLeaveNoPadBlocked)
{
    const std::string fifo = media.folder + "/pipe";
    {
        SCOPED_TRACE("running seek");
        PipeFeeder feeder(media.mkv, fifo);
        auto harness = std::make_unique<Harness>("cachedfilesrc", fifo, audioVideoTopology());
        harness->play();
        ASSERT_TRUE(harness->waitForCount("noMorePads", 1)) << harness->errorTexts();
        ASSERT_TRUE(harness->waitFor([&] { return harness->recorder.allSinksFed(); }));

        EXPECT_EQ(harness->decoder->doSeek(5 * kSecond), 1);
        EXPECT_TRUE(harness->hasError("Seeking failed.")) << harness->errorTexts();
        EXPECT_FALSE(harness->decoder->isSeekInProgress());
        // Data goes on reaching the sinks of the old position.
        const int before = harness->recorder.totalBuffers();
        EXPECT_TRUE(harness->waitFor([&] { return harness->recorder.totalBuffers() > before + 10; }));
        EXPECT_EQ(harness->recorder.sequence(), kStart);
        harness.reset();
    }
    {
        SCOPED_TRACE("initial seek");
        PipeFeeder feeder(media.mkv, fifo);
        auto harness = std::make_unique<Harness>("cachedfilesrc", fifo, audioVideoTopology());
        harness->decoder->setInitialSeekPosition(5 * kSecond);
        harness->play();
        ASSERT_TRUE(harness->waitFor([&] { return harness->hasError("Seeking failed."); })) << harness->errorTexts();
        EXPECT_TRUE(harness->waitFor([&] { return !harness->decoder->isSeekInProgress(); }));
        EXPECT_TRUE(harness->recorder.sequence().empty());
        harness.reset();
    }
}

TEST_F(DecoderSeekTest, FaultsInHandlersArePostedNotThrown)
{
    {
        SCOPED_TRACE("null lock");
        Harness harness("filesrc", media.mkv, audioVideoTopology(), false, false);
        harness.play();
        ASSERT_TRUE(harness.waitFor([&] { return !harness.errors().empty(); }));
        EXPECT_EQ(harness.errors()[0].text.rfind("Internal decoder error in ", 0), 0u) << harness.errorTexts();
    }
}

// An external subtitle file reaches the pipeline through "subtitlesource": its subtitle pad is
// handed on like a demuxer's, and the subtitles come out of it timed beside the video.
TEST_F(DecoderSeekTest, ExternalSubtitlesComeOutOfTheSubtitleSource)
{
    AutoPtr<Topology> topology = audioVideoTopology();
    AutoPtr<Ombrik::Talveen::Subtitles::SubtitleData> data(new Ombrik::Talveen::Subtitles::SubtitleData("text/x-raw"));
    GstBuffer* cue = gst_buffer_new_wrapped(g_strdup("cue"), 3);
    GST_BUFFER_PTS(cue) = kSecond;
    GST_BUFFER_DURATION(cue) = kSecond;
    data->addBuffer(cue);
    AutoPtr<Topology::Stream> subtitles(new Topology::SubtitleStream(data));
    subtitles->addBranch(new Topology::Branch(nullptr));
    topology->addStream(subtitles);
    Harness harness("filesrc", media.mkv, topology);
    harness.play();
    ASSERT_TRUE(harness.waitForCount("padAdded", 3)) << harness.errorTexts();
    ASSERT_TRUE(harness.waitFor([&] { return harness.recorder.allSinksFed(); })) << harness.errorTexts();
    EXPECT_TRUE(harness.errors().empty()) << harness.errorTexts();
}

// Without any H.264 decoder: runs this program again in a fresh registry that ranks them out.
TEST(DecoderHiddenCodecs, ReportedAtNoMorePads)
{
    const std::string output = TranscodingTests::runChild(
        "OMBRIK_DECODER_HIDDEN_CODECS", "GST_PLUGIN_FEATURE_RANK=avdec_h264:NONE,openh264dec:NONE,dshowvideodec_h264_avc:NONE", "DecoderHiddenCodecsChild.*");
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST(DecoderHiddenCodecsChild, Errors)
{
    if (!TranscodingTests::inChild("OMBRIK_DECODER_HIDDEN_CODECS"))
        GTEST_SKIP() << "runs inside DecoderHiddenCodecs.ReportedAtNoMorePads, in a registry without H.264 decoders";
    startEnvironment();
    const DecoderMedia& media = DecoderMedia::get();
    {
        SCOPED_TRACE("topology");
        Harness harness("filesrc", media.mkv, audioVideoTopology());
        harness.play();
        ASSERT_TRUE(harness.waitFor([&] { return harness.hasError("Some codecs are missing."); })) << harness.errorTexts();
        EXPECT_EQ(harness.recorder.count("unknownType"), 1);
        EXPECT_FALSE(harness.decoder->getMissingCodecs().isEmpty());
    }
    {
        SCOPED_TRACE("no topology");
        Harness harness("filesrc", media.subtitled, nullptr, true);
        harness.play();
        ASSERT_TRUE(harness.waitFor([&] { return harness.hasError("All codecs are missing."); })) << harness.errorTexts();
        for (const auto& message : harness.errors())
        {
            if (message.text == "All codecs are missing.")
            {
                EXPECT_EQ(message.domain, GST_STREAM_ERROR);
                EXPECT_EQ(message.code, GST_STREAM_ERROR_FAILED);
            }
        }
    }
}

} // namespace
