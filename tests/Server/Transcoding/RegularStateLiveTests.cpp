// The regular state over a real live transcoder of a generated file: what readers take from
// its segments is a transport stream that ffmpeg decodes, and a first request far into the
// file starts the pipeline at that segment's time.
#include "Server/Transcoding/RegularTranscodingState.h"

#include "LiveTranscoderSupport.h"
#include "MainLoopThread.h"
#include "StartGStreamer.h"
#include "StateTestSupport.h"
#include "TranscodingHome.h"

#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::waitFor;

namespace {

constexpr double kSegmentSeconds = 3.0;

// 70 s (or, for the short one, 30 s) of 320x240 H.264 at 25 frames per second with a key
// frame every second and stereo AAC; made once per program.
struct LiveMedia
{
    static const LiveMedia& get()
    {
        static LiveMedia media(70);
        return media;
    }
    static const LiveMedia& getShort()
    {
        static LiveMedia media(30);
        return media;
    }
    std::string folder, file;

private:
    explicit LiveMedia(int seconds)
    {
        char pattern[] = "/tmp/regular-state-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        file = folder + "/av.mkv";
        const std::string duration = std::to_string(seconds);
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=" + duration +
                                    " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + duration +
                                    " -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 2 " + file;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
    }
};

// An item whose container lasts 25 s because of its subtitles while its video ends at 21.6 s
// and its audio at 20.06 s; made once per program.
struct TailMedia
{
    static const TailMedia& get()
    {
        static TailMedia media;
        return media;
    }
    std::string folder, file;

private:
    TailMedia()
    {
        char pattern[] = "/tmp/regular-state-tail-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        file = folder + "/tail.mkv";
        std::ofstream(folder + "/tail.srt") << "1\n00:00:01,000 --> 00:00:03,000\nStart\n\n"
                                               "2\n00:00:24,000 --> 00:00:25,000\nEnd\n";
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=21.6 "
                                    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=20.06 -i " +
                                    folder + "/tail.srt -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 25 "
                                    "-c:a aac -ac 2 -c:s srt " + file;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
    }
};

TranscodingTests::RecordingSink* stateLog = nullptr;

// Counts the live ones. Its destruction ends the clean-up on the executor, after the pipeline
// stopped; leaving the transcoder list comes before that, with streaming threads still running.
class WatchedTranscoder : public GstLiveTranscoder
{
public:
    WatchedTranscoder(const void* owner, const AutoPtr<Topology>& topology, const std::string& location)
        : GstLiveTranscoder(Ombrik::Talveen::Logging::LoggingContext("live", owner), "client", topology, location.c_str(),
                            BaseGstTranscoder::Options())
    {
        ++alive;
    }

    static std::atomic<int> alive;

protected:
    ~WatchedTranscoder() override { --alive; }
};

std::atomic<int> WatchedTranscoder::alive{0};

int countOf(const std::vector<std::pair<int, std::string>>& messages, const std::string& text)
{
    int count = 0;
    for (const auto& message : messages)
        count += message.second == text;
    return count;
}

std::string temporaryFile(const std::string& bytes)
{
    char pattern[] = "/tmp/regular-state-ts-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0)
        return {};
    ::close(fd);
    std::ofstream(pattern, std::ios::binary) << bytes;
    return pattern;
}

class RegularStateLiveTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static TranscodingTests::TranscodingHome home;
        TranscodingTests::startGStreamer();
        Ombrik::TestSupport::ensureRunLoop();
        stateLog = &TranscodingTests::recordingSink("transcoding.stateRegular");
        mainLoop.start();
    }
    static void TearDownTestSuite() { mainLoop.stop(); }

    void SetUp() override
    {
        ASSERT_FALSE(LiveMedia::get().file.empty());
        use(LiveMedia::get().file, 70.0);
    }
    // A fresh state over the file, whose item lasts that long.
    void use(const std::string& file, double duration)
    {
        if (state) {
            state = nullptr;
            ASSERT_TRUE(waitFor([] { return WatchedTranscoder::alive == 0; }));
        }
        topology = LiveTranscoderTests::regularTopology("1500", false, kSegmentSeconds, duration);
        AutoPtr<Transcoder> transcoder(new WatchedTranscoder(this, topology, file));
        state = new RegularTranscodingState(Ombrik::Talveen::Logging::LoggingContext("live", this), transcoder, topology, 15, 5);
        for (const auto& muxer : topology->getMuxers()) {
            AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
            for (const auto& playlist : live->getPlaylists())
                (playlist->isAlternative() ? alternative : main) = playlist->getName().str();
        }
        stateLog->take();
    }
    void TearDown() override
    {
        // The state takes its transcoder with it, on executor threads; the next test, or the
        // program's exit, comes once its pipeline is gone.
        state = nullptr;
        EXPECT_TRUE(waitFor([] { return WatchedTranscoder::alive == 0; }));
    }

    bool listed(const std::string& playlist, std::int32_t index)
    {
        for (const AutoPtr<Segment>& segment : state->getSegments())
            if (segment->getPlaylist().str() == playlist && segment->getIndex() == index)
                return true;
        return false;
    }

    static TranscodingTests::MainLoopThread mainLoop;
    AutoPtr<LiveTopology> topology;
    AutoPtr<RegularTranscodingState> state;
    std::string main, alternative;
};

TranscodingTests::MainLoopThread RegularStateLiveTest::mainLoop;

} // namespace

TEST_F(RegularStateLiveTest, SegmentsReadInOrderConcatenateToADecodableStream)
{
    ASSERT_FALSE(main.empty());
    ASSERT_FALSE(alternative.empty());
    // A reader per segment, each starting once the producer has begun its segment, as a
    // client fetches ahead; the alternative rendition is read alongside and asked for first,
    // as ffmpeg opens a master playlist's audio rendition first.
    std::vector<std::string> bytes(3);
    std::vector<int> statuses(3, -1);
    std::vector<std::thread> readers;
    auto read = [this](const std::string& playlist, std::int32_t index, std::string& into, int& status) {
        AutoPtr<Segment> segment = state->getSegment(playlist.c_str(), index, "reader", false);
        if (!segment)
            return;
        into = TranscodingTests::readAll(segment, 60, &status);
        state->segmentDelivered(segment);
    };
    std::vector<std::string> audio(3);
    std::vector<int> audioStatuses(3, -1);
    readers.emplace_back([&] {
        for (int index = 0; index < 3; ++index)
            read(alternative, index, audio[index], audioStatuses[index]);
    });
    for (int index = 0; index < 3; ++index) {
        const std::string& awaited = index == 0 ? alternative : main;
        if (!waitFor([&] { return listed(awaited, index); })) {
            ADD_FAILURE() << awaited << " " << index << " never listed";
            break;
        }
        readers.emplace_back([&, index] { read(main, index, bytes[index], statuses[index]); });
    }
    for (std::thread& reader : readers)
        reader.join();

    const auto messages = stateLog->take();
    EXPECT_EQ(countOf(messages, "Get Segment 0, " + alternative + " - segment not found, will perform a seek"), 1);
    EXPECT_EQ(countOf(messages, "Get Segment 0, " + main + " - segment not found, will perform a seek"), 0)
        << "one positioning for both playlists";
    EXPECT_FALSE(state->hasError()) << state->getErrorMessage().str();
    for (int index = 0; index < 3; ++index) {
        EXPECT_EQ(statuses[index], 1) << index;
        ASSERT_FALSE(bytes[index].empty()) << index;
        EXPECT_EQ(bytes[index][0], 0x47) << "segment " << index << " opens with a TS packet";
        EXPECT_EQ(audioStatuses[index], 1) << index;
        EXPECT_EQ(audio[index].substr(0, 3), "ID3") << "audio segment " << index << " opens with its timestamp tag";
    }
    const std::string file = temporaryFile(bytes[0] + bytes[1] + bytes[2]);
    ASSERT_FALSE(file.empty());
    const std::string decoded = commandOutput("ffmpeg -v error -i - -f null - < " + file + " 2>&1; echo exit=$?");
    std::remove(file.c_str());
    EXPECT_EQ(decoded, "exit=0\n");
}

TEST_F(RegularStateLiveTest, AFirstRequestForSegment20StartsAtItsTime)
{
    AutoPtr<Segment> segment = state->getSegment(main.c_str(), 20, "reader", false);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(state->getStartSegmentIndex(), 20);
    int status = -1;
    const std::string bytes = TranscodingTests::readAll(segment, 60, &status);
    EXPECT_EQ(status, 1);
    ASSERT_FALSE(bytes.empty());
    EXPECT_FALSE(state->hasError()) << state->getErrorMessage().str();

    const std::string file = temporaryFile(bytes);
    ASSERT_FALSE(file.empty());
    const std::string output = commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -read_intervals %+#1 -of csv=p=0 " + file);
    std::remove(file.c_str());
    double pts = -1;
    try {
        pts = std::stod(output);
    } catch (...) {
        ADD_FAILURE() << "no video packet: " << output;
    }
    // MPEG-TS time starts at one hour.
    EXPECT_GE(pts, 3600 + 20 * kSegmentSeconds - 0.1);
    EXPECT_LT(pts, 3600 + 21 * kSegmentSeconds);
}

TEST_F(RegularStateLiveTest, ARequestPastTheLastPacketIsAnsweredEmpty)
{
    ASSERT_FALSE(TailMedia::get().file.empty());
    const auto readWhole = [this](std::int32_t index) {
        AutoPtr<Segment> segment = state->getSegment(main.c_str(), index, "reader", false);
        if (!segment)
            return std::string("no segment");
        int status = -1;
        const std::string bytes = TranscodingTests::readAll(segment, 6, &status);
        return status == 1 ? bytes : std::string("not finished");
    };
    // Segment 8 (24 s to 25 s) holds nothing but subtitles, which the topology leaves out:
    // asked for first (the pipeline starts there) and after segment 2 played (it seeks there).
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "first request" : "after segment 2");
        use(TailMedia::get().file, 25.0);
        if (!first) {
            const std::string earlier = readWhole(2);
            EXPECT_NE(earlier, "not finished");
            EXPECT_GT(earlier.size(), 1000u);
        }
        for (const std::string& playlist : {main, alternative}) {
            SCOPED_TRACE(playlist);
            AutoPtr<Segment> segment = state->getSegment(playlist.c_str(), 8, "reader", false);
            ASSERT_NE(segment, nullptr);
            int status = -1;
            TranscodingTests::readAll(segment, 6, &status);
            EXPECT_EQ(status, 1) << "the segment ends";
        }
        EXPECT_FALSE(state->hasError()) << state->getErrorMessage().str();
        // The session is not stuck: an earlier segment plays again.
        EXPECT_GT(readWhole(first ? 2 : 1).size(), 1000u);
    }
}

TEST_F(RegularStateLiveTest, EverySegmentStartsWithAKeyFrameAndDecodesAlone)
{
    // Segments of 75 frames, key frames at most 60 apart: without a key frame asked for at each
    // segment's start, a segment after the first opens with frames that need earlier ones.
    // From the start and after a first request far in (the muxer is made at that time, its
    // output shifted by the encoder's reordering delay).
    ASSERT_FALSE(LiveMedia::getShort().file.empty());
    for (const std::int32_t start : {0, 7}) {
        SCOPED_TRACE("from segment " + std::to_string(start));
        use(LiveMedia::getShort().file, 30.0);
        // The audio rendition is read alongside, as a player does.
        std::thread audio([this, start] {
            for (std::int32_t index = start; index < 10; ++index) {
                AutoPtr<Segment> segment = state->getSegment(alternative.c_str(), index, "reader", false);
                if (!segment)
                    return;
                TranscodingTests::readAll(segment, 12);
                state->segmentDelivered(segment);
            }
        });
        for (std::int32_t index = start; index < 10; ++index) {
            SCOPED_TRACE(index);
            AutoPtr<Segment> segment = state->getSegment(main.c_str(), index, "reader", false);
            ASSERT_NE(segment, nullptr);
            int status = -1;
            const std::string bytes = TranscodingTests::readAll(segment, 12, &status);
            ASSERT_EQ(status, 1);
            state->segmentDelivered(segment);
            const std::string file = temporaryFile(bytes);
            ASSERT_FALSE(file.empty());
            const std::string first = commandOutput("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame "
                                                    "-read_intervals %+#1 -of csv=p=0 " + file);
            const std::string decoded = commandOutput("ffmpeg -v error -i " + file + " -f null - 2>&1; echo exit=$?");
            std::remove(file.c_str());
            EXPECT_EQ(first.substr(0, 1), "1") << "the first frame is a key frame";
            EXPECT_EQ(decoded.substr(0, 300), "exit=0\n");
        }
        audio.join();
        EXPECT_EQ(countOf(stateLog->take(),
                          "Get Segment " + std::to_string(start + 1) + ", " + main + " - segment not found, will perform a seek"),
                  0);
    }
}
