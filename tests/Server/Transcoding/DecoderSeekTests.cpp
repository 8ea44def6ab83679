#include "ChildRun.h"
#include "DecoderHarness.h"
#include "DecoderMedia.h"

#include "Server/Subtitles/SubtitleData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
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

// Feeds a file into a named pipe, which "cachedfilesrc" reads without being able to seek. The
// source opens the pipe twice: GStreamer's base source starts and stops it once to learn whether
// it can pull, then starts it for good. The feeder keeps the pipe open for reading and writing
// itself, so that what it wrote during the first open waits in the pipe for the second instead
// of being dropped with the first reader (a writer that served each reader afresh sent the
// file's start again in mid-stream, or found no reader and left the source an empty stream).
// Only the first head bytes go out until release(); after the whole file the feeder closes the
// pipe, which the source reads as its end. It is made after the harness, so that it goes first:
// its close also ends a read that waits for data, which would keep the pipeline from stopping.
class PipeFeeder
{
public:
    PipeFeeder(const std::string& file, const std::string& fifo, std::size_t head = SIZE_MAX) : fifo(fifo)
    {
        std::ifstream input(file, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
        this->head = std::min(head, data.size());
        ::mkfifo(fifo.c_str(), 0600);
        // Linux opens a pipe for reading and writing without waiting for the other end.
        fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
        {
            ADD_FAILURE() << "cannot open " << fifo;
            return;
        }
        thread = std::thread([this] {
            writeUpTo(this->head);
            {
                std::unique_lock<std::mutex> guard(mutex);
                changed.wait(guard, [this] { return released || stopped; });
            }
            writeUpTo(data.size());
            ::close(fd);
        });
    }
    ~PipeFeeder()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopped = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
        else if (fd >= 0)
            ::close(fd);
        ::unlink(fifo.c_str());
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            released = true;
        }
        changed.notify_all();
    }

private:
    // Writes the data up to end as the reader makes room, until stopped.
    void writeUpTo(std::size_t end)
    {
        while (written < end && !stopping())
        {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 10) <= 0)
                continue;
            const ssize_t n = ::write(fd, data.data() + written, end - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
        }
    }
    bool stopping()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return stopped;
    }

    std::string fifo;
    std::vector<char> data;
    std::size_t head = 0;
    std::size_t written = 0;
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool stopped = false;
    std::thread thread;
};

TEST_F(DecoderSeekTest, RefusedSeeksEndWithAnErrorAndLeaveNoPadBlocked)
{
    const std::string fifo = media.folder + "/pipe";
    {
        SCOPED_TRACE("running seek");
        Harness harness("cachedfilesrc", fifo, audioVideoTopology());
        // The first quarter (3 s) until the seek has been refused, so that the stream cannot
        // have ended before the check that data goes on.
        PipeFeeder feeder(media.mkv, fifo, std::filesystem::file_size(media.mkv) / 4);
        harness.play();
        ASSERT_TRUE(harness.waitForCount("noMorePads", 1)) << harness.errorTexts();
        ASSERT_TRUE(harness.waitFor([&] { return harness.recorder.allSinksFed(); }));

        EXPECT_EQ(harness.decoder->doSeek(5 * kSecond), 1);
        EXPECT_TRUE(harness.hasError("Seeking failed.")) << harness.errorTexts();
        EXPECT_FALSE(harness.decoder->isSeekInProgress());
        // Data goes on reaching the sinks of the old position.
        const int before = harness.recorder.totalBuffers();
        feeder.release();
        EXPECT_TRUE(harness.waitFor([&] { return harness.recorder.totalBuffers() > before + 10; }));
        EXPECT_EQ(harness.recorder.sequence(), kStart);
    }
    {
        SCOPED_TRACE("initial seek");
        Harness harness("cachedfilesrc", fifo, audioVideoTopology());
        PipeFeeder feeder(media.mkv, fifo);
        harness.decoder->setInitialSeekPosition(5 * kSecond);
        harness.play();
        ASSERT_TRUE(harness.waitFor([&] { return harness.hasError("Seeking failed."); })) << harness.errorTexts();
        EXPECT_TRUE(harness.waitFor([&] { return !harness.decoder->isSeekInProgress(); }));
        EXPECT_TRUE(harness.recorder.sequence().empty());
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
