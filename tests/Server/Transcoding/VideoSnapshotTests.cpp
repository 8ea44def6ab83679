/*
 * Runs VideoSnapshot against small clips that ffmpeg generates for the suite and compares the
 * pictures with frames that ffmpeg extracts itself. A test requests a time, the snapshot answers
 * through its delegate, and the test thread polls the recorder until the answer is there. A log
 * sink lets tests count pipelines, seeks and destructions by tag. Answers and messages may arrive
 * on other threads, so recorder and sink guard their lists with a mutex. A snapshot has to be
 * cancelled before its recorder goes away, and the shared main loop has to be running again when a
 * test ends.
 */
#include "Server/Transcoding/GstVideoSnapshot.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/BufferImage.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/VideoSnapshot.h"

#include "FifoWriter.h"
#include "ImageTestUtil.h"
#include "MainLoopThread.h"
#include "StartGStreamer.h"
#include "TranscodingHome.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <Poco/Exception.h>

#include <sys/stat.h>

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::waitFor;

using TranscodingTests::MainLoopThread;

namespace {

// What a snapshot handed to its delegate.
class Recorder : public VideoSnapshot::Delegate
{
public:
    // A delivered picture with its time in the stream and its pixel aspect ratio, which is 1 to 1
    // for square pixels.
    struct Frame
    {
        double seconds;
        int parN, parD;
        BufferImage image;
    };

    // Records the frame before it throws, so a frame whose delivery fails still counts in
    // frameCount().
    void onFrame(AutoPtr<VideoSnapshot>, const Image& image, double seconds, int parN, int parD) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            frames.push_back({seconds, parN, parD, BufferImage(image)});
        }
        if (throwOnFrame)
            throw Poco::RuntimeException("delegate failed");
    }
    void onError(AutoPtr<VideoSnapshot>, const Ombrik::Foundation::String& text) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        errors.push_back(text.c_str());
    }
    void onEndOfStream(AutoPtr<VideoSnapshot>) override { ++endsOfStream; }

    std::size_t frameCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return frames.size();
    }
    std::size_t errorCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return errors.size();
    }
    // Needs at least one recorded frame, as back() on an empty vector is undefined. Callers
    // therefore wait for frameCount() first.
    Frame lastFrame()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return frames.back();
    }
    // Returns a copy, so the caller can walk through it while further frames arrive.
    std::vector<double> times()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<double> result;
        for (const Frame& frame : frames)
            result.push_back(frame.seconds);
        return result;
    }
    std::vector<std::string> errorTexts()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return errors;
    }

    // Atomic, as a test changes it while the snapshot may be calling the delegate on another
    // thread.
    std::atomic<bool> throwOnFrame{false};
    std::atomic<int> endsOfStream{0};

private:
    std::mutex mutex;
    std::vector<Frame> frames;
    std::vector<std::string> errors;
};

// Keeps (logging group tag, text) of the snapshot's messages.
class TaggedSink : public Ombrik::Talveen::Logging::Sink
{
public:
    void log(const Ombrik::Talveen::Logging::Category* category, const Ombrik::Talveen::Logging::Message& message) override
    {
        // Other categories are dropped, so an equal text logged elsewhere cannot change the
        // counts.
        if (std::string(category->name().c_str()) != "transcoding.snapshot")
            return;
        std::lock_guard<std::mutex> guard(mutex);
        messages.emplace_back(message.context().tag().c_str(), message.text().c_str());
    }
    // Messages with the text, of any tag.
    int countAll(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int found = 0;
        for (const auto& [t, m] : messages)
            found += m == text;
        return found;
    }
    // Tag and text must both match in full; each match adds 1.
    int count(const std::string& tag, const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int found = 0;
        for (const auto& [t, m] : messages)
            found += t == tag && m == text;
        return found;
    }

private:
    std::mutex mutex;
    // Grows for the whole run and is never cleared, so a test has to look up its messages by its
    // own tag.
    std::vector<std::pair<std::string, std::string>> messages;
};

class VideoSnapshotTest : public ::testing::Test
{
protected:
    // Prepares what all tests share: GStreamer, the run loop, the sink, the main loop and the
    // clips. It needs an ffmpeg with libx264, and a command that fails ends the setup with a fatal
    // failure.
    static void SetUpTestSuite()
    {
        TranscodingTests::startGStreamer();
        Ombrik::TestSupport::ensureRunLoop();
        // One sink for the program, as sinks stay registered: it counts the destructions of
        // every snapshot that created counts.
        if (!recording)
        {
            recording = new TaggedSink;
            Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(recording);
        }
        mainLoop.start();

        char pattern[] = "/tmp/snapshot-test-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder = pattern;
        const std::string lavfi = "ffmpeg -v error -y -f lavfi -i ";
        // Key frames every 30 frames (0, 1.2, 2.4, 3.6 s) at 25 frames a second, with sound.
        ASSERT_EQ(std::system((lavfi + "testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 4 "
                               "-c:v libx264 -pix_fmt yuv420p -g 30 -keyint_min 30 -sc_threshold 0 -bf 0 -c:a aac "
                               "-shortest '" + file("main.mp4") + "'")
                                  .c_str()),
                  0);
        // The same with an open GOP: the key frames after the first are I pictures, no IDR.
        ASSERT_EQ(std::system((lavfi + "testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p -g 30 "
                               "-keyint_min 30 -sc_threshold 0 -bf 2 -x264-params open-gop=1 '" + file("open-gop.mp4") + "'")
                                  .c_str()),
                  0);
        // The pixels are wider than high, 32 to 27, so the stored 720 x 480 corresponds to about
        // 853 x 480 square pixels.
        ASSERT_EQ(std::system((lavfi + "testsrc2=size=720x480:rate=25 -t 1 -vf setsar=32/27 -c:v libx264 "
                               "-pix_fmt yuv420p '" + file("anamorphic.mkv") + "'")
                                  .c_str()),
                  0);
        // Both inputs are mapped, which gives the file two video streams of different size for the
        // test of the replaced sink.
        ASSERT_EQ(std::system((lavfi + "testsrc2=size=320x240:rate=25 -f lavfi -i testsrc=size=160x120:rate=25 -t 1 "
                               "-map 0:v -map 1:v -c:v libx264 -pix_fmt yuv420p '" + file("two-videos.mkv") + "'")
                                  .c_str()),
                  0);
        std::string noise(64 * 1024, '\0');
        // The bytes are computed from their index, so the file is no readable video but is the
        // same in each run.
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<char>((i * 2654435761u) >> 13);
        TranscodingTests::writeFile(file("broken.mp4"), noise.data(), noise.size());
    }
    static void TearDownTestSuite()
    {
        mainLoop.stop();
        // A failure to remove the folder says nothing about the snapshots, so it is ignored and
        // does not throw.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // The test's name and its run in this program (the sink keeps the messages of earlier runs).
    void SetUp() override
    {
        static int runs = 0;
        // The third test to run gets its name followed by #3. When tests are repeated in one
        // program the number goes on rising, so the log counts of a new run start at zero.
        tag = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "#" + std::to_string(++runs);
    }
    // Snapshots are destroyed on executor threads; none may still be on its way out when the
    // test program exits.
    void TearDown() override
    {
        // The first condition compares totals over all tests of the program, so it holds only if
        // each snapshot is created through makeSnapshot(), which counts it. The test body's locals
        // are already gone here, so the last references held by the test have been released.
        EXPECT_TRUE(waitFor([] {
            return recording->countAll("Destroying VideoSnapshot") == created && GstVideoSnapshot::instancesAlive() == 0;
        }));
    }

    static std::string file(const std::string& name) { return folder + "/" + name; }

    // The frame ffmpeg gives at the time, as BGRx.
    static BufferImage ffmpegFrame(const std::string& path, double seconds, int width, int height)
    {
        // With -ss before -i ffmpeg seeks close to the time and decodes up to it. The single
        // picture then arrives on standard output as bare pixels.
        const std::string bytes = commandOutput("ffmpeg -v error -ss " + std::to_string(seconds) + " -i '" + path
                                                + "' -frames:v 1 -pix_fmt bgr0 -f rawvideo -");
        // Raw pixels carry no header, so the length is the one thing to check: 320 x 240 with 4
        // bytes each is 307200. Any other length, such as the empty output of a failed command,
        // gives an image without a size.
        if (bytes.size() != std::size_t(width) * height * 4)
            return BufferImage(kImageFormatBGRx);
        BufferImage image(kImageFormatBGRx, width, height);
        std::copy(bytes.begin(), bytes.end(), image.data());
        return image;
    }

    // Messages of this test's snapshots with the text.
    int logged(const std::string& text) { return recording->count(tag, text); }

    // Callers cancel before they let go, so that no result reaches a delegate that is gone.
    struct Held
    {
        // Tests declare the recorder before the Held. Locals are destroyed in reverse order, so
        // this cancels while the delegate still exists, also when an ASSERT leaves the test early.
        ~Held() { reset(); }
        VideoSnapshot* operator->() const { return snapshot.get(); }
        void reset()
        {
            // The check allows a reset() by hand followed by the one in the destructor: the second
            // finds null and does nothing.
            if (snapshot)
                snapshot->cancel();
            snapshot = nullptr;
        }
        AutoPtr<VideoSnapshot> snapshot;
    };

    Held makeSnapshot(Recorder& recorder, const std::string& name, bool accurateSeek, bool copyFrame)
    {
        Held held{VideoSnapshot::create(&recorder, file(name), accurateSeek, copyFrame, kImageFormatBGRx)};
        // Goes with each create(), as TearDown() waits for exactly this many destructions.
        ++created;
        // Has to come before the first request, so that the messages about the pipeline and its
        // seeks carry the tag that logged() looks for.
        held->setLoggingGroup(Ombrik::Talveen::Logging::LoggingContext(tag.c_str()));
        return held;
    }

    static inline TaggedSink* recording = nullptr;
    // Counts over the whole program like the sink's messages; resetting one without the other
    // would make TearDown() wait in vain.
    static inline int created = 0;
    static inline MainLoopThread mainLoop;
    static inline std::string folder;
    std::string tag;
};

TEST_F(VideoSnapshotTest, AccurateSeekGivesTheFrameFfmpegGives)
{
    Recorder recorder;
    Held snapshot = makeSnapshot(recorder, "main.mp4", true, true);
    std::size_t expected = 0;
    // The order makes the snapshot seek forwards, back to the very start and forwards again.
    for (double seconds : {2.0, 3.0, 0.0, 1.0})
    {
        snapshot->getSnapshot(seconds);
        // Waits for one frame more than before, so the picture of the previous request cannot pass
        // for the new one.
        ASSERT_TRUE(waitFor([&] { return recorder.frameCount() > expected; })) << seconds;
        expected = recorder.frameCount();
        const Recorder::Frame frame = recorder.lastFrame();
        EXPECT_NEAR(frame.seconds, seconds, 0.001);
        ASSERT_EQ(frame.image.width(), 320);
        ASSERT_EQ(frame.image.height(), 240);
        EXPECT_EQ(frame.parN, 1);
        BufferImage reference = ffmpegFrame(file("main.mp4"), seconds, 320, 240);
        EXPECT_GT(TranscodingTests::psnr(frame.image, reference), 30.0) << seconds;
        // The neighbouring frame is further away: the match is the frame, not just the scene.
        BufferImage next = ffmpegFrame(file("main.mp4"), seconds + 0.04, 320, 240);
        // 0.04 s is one frame at 25 frames a second. The right frame has to match at least 3 dB
        // better than its neighbour, which a frame that is off by one would not.
        EXPECT_GT(TranscodingTests::psnr(frame.image, reference), TranscodingTests::psnr(frame.image, next) + 3.0);
    }
    snapshot->cancel();
    EXPECT_EQ(recorder.errorCount(), 0u);
    // All four requests share one pipeline; the later ones are seeks within it.
    EXPECT_EQ(logged("Creating pipeline"), 1);
}

TEST_F(VideoSnapshotTest, KeyUnitSeekGivesTheKeyFrameBeforeWithItsOwnTime)
{
    Recorder recorder;
    Held snapshot = makeSnapshot(recorder, "main.mp4", false, false);
    // 1.19 s finds the key frame at 0, which is moved forward to the segment start and still
    // reported at 0.
    const std::pair<double, double> cases[] = {{2.0, 1.2}, {3.0, 2.4}, {1.21, 1.2}, {1.19, 0.0}, {0.5, 0.0}};
    // The last two requests both end at the key frame at 0, so equal times prove nothing. The
    // count shows that each request got an answer of its own.
    std::size_t expected = 0;
    for (auto [requested, keyFrame] : cases)
    {
        snapshot->getSnapshot(requested);
        ASSERT_TRUE(waitFor([&] { return recorder.frameCount() > expected; })) << requested;
        expected = recorder.frameCount();
        const Recorder::Frame frame = recorder.lastFrame();
        // The reported time is that of the key frame, not the requested one: 3.0 lies between the
        // key frames at 2.4 and 3.6 and gives 2.4.
        EXPECT_NEAR(frame.seconds, keyFrame, 0.001) << requested;
        EXPECT_GT(TranscodingTests::psnr(frame.image, ffmpegFrame(file("main.mp4"), keyFrame, 320, 240)), 30.0)
            << requested;
    }
}

// Decoding that starts at an I picture without IDR announces a weak key frame: the three
// frames after it are dropped, so the picture comes from a later frame, decoded cleanly.
TEST_F(VideoSnapshotTest, AWeakKeyFrameDropsTheThreeFramesAfterIt)
{
    struct Case
    {
        const char* file;
        double requested, delivered;
    };
    // Three dropped frames of 0.04 s move the result by 0.12 s, so 2.0 becomes 2.12 and 3.0
    // becomes 3.12. The key frames of main.mp4 are IDR pictures, so nothing is dropped there.
    const Case cases[] = {{"main.mp4", 2.0, 2.0}, {"open-gop.mp4", 2.0, 2.12}, {"open-gop.mp4", 3.0, 3.12}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.requested));
        // Each case has its own recorder and snapshot, so decoding starts afresh and the first
        // frame is the one to check.
        Recorder recorder;
        Held snapshot = makeSnapshot(recorder, c.file, true, true);
        snapshot->getSnapshot(c.requested);
        ASSERT_TRUE(waitFor([&] { return recorder.frameCount() > 0; }));
        const Recorder::Frame frame = recorder.lastFrame();
        EXPECT_NEAR(frame.seconds, c.delivered, 0.001);
        EXPECT_GT(TranscodingTests::psnr(frame.image, ffmpegFrame(file(c.file), c.delivered, 320, 240)), 30.0);
    }
}

TEST_F(VideoSnapshotTest, RequestsBeforeTheFirstPrerollEndAtTheNewest)
{
    // The three requests must all come before the first preroll; a test thread that the
    // machine holds up longer than a preroll takes tries again with a new snapshot.
    const std::string base = tag;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        // A tag for each attempt keeps the seeks logged by an earlier attempt out of the counts
        // below.
        tag = base + "-" + std::to_string(attempt);
        Recorder recorder;
        Held snapshot = makeSnapshot(recorder, "main.mp4", true, true);
        snapshot->getSnapshot(1.0);
        snapshot->getSnapshot(2.0);
        snapshot->getSnapshot(3.0);
        // The frame of the first request may come before the final one, so the wait ends at a time
        // near 3.0 and not at the first frame.
        ASSERT_TRUE(waitFor([&] { return recorder.frameCount() > 0 && recorder.lastFrame().seconds > 2.9; }));
        // A seek to 2.0 shows that the pipeline was ready before the third request came, so this
        // attempt does not show the case under test.
        if (logged("Sending seek event to 0:00:02.000000000") > 0)
            continue;
        // The request for 1.0 may still be answered, but the one for 2.0 has been overtaken and
        // must not deliver a frame.
        for (double seconds : recorder.times())
            EXPECT_TRUE(std::abs(seconds - 1.0) < 0.001 || std::abs(seconds - 3.0) < 0.001) << seconds;
        EXPECT_EQ(logged("Creating pipeline"), 1);
        // Of the two requests made during the preroll just the newest leads to a seek.
        EXPECT_EQ(logged("Sending seek event to 0:00:03.000000000"), 1);
        return;
    }
    FAIL() << "every attempt was slower than a preroll";
}

TEST_F(VideoSnapshotTest, GetSnapshotAfterCancelDeliversAgain)
{
    Recorder recorder;
    Held snapshot = makeSnapshot(recorder, "main.mp4", true, true);
    snapshot->getSnapshot(1.0);
    ASSERT_TRUE(waitFor([&] { return recorder.frameCount() == 1; }));
    // Cancelling is not final: the same snapshot takes a new request afterwards and answers it.
    snapshot->cancel();
    snapshot->getSnapshot(2.0);
    ASSERT_TRUE(waitFor([&] { return recorder.frameCount() == 2; }));
    EXPECT_NEAR(recorder.lastFrame().seconds, 2.0, 0.001);
}

TEST_F(VideoSnapshotTest, AnamorphicFramesAreMadeSquareOnlyForACopyingDelegate)
{
    struct Case
    {
        bool copyFrame;
        int height, parN, parD;
    };
    // With copying the width stays at 720 and the height shrinks to 480 * 27 / 32 = 405, which
    // makes the pixels square. Without it the frame keeps its stored size and reports 32 to 27
    // instead.
    for (const Case& c : {Case{true, 405, 1, 1}, Case{false, 480, 32, 27}})
    {
        Recorder recorder;
        Held snapshot = makeSnapshot(recorder, "anamorphic.mkv", true, c.copyFrame);
        snapshot->getSnapshot(0.5);
        ASSERT_TRUE(waitFor([&] { return recorder.frameCount() > 0; }));
        const Recorder::Frame frame = recorder.lastFrame();
        EXPECT_EQ(frame.image.width(), 720);
        EXPECT_EQ(frame.image.height(), c.height);
        EXPECT_EQ(frame.parN, c.parN);
        EXPECT_EQ(frame.parD, c.parD);
    }
}

TEST_F(VideoSnapshotTest, ATimeBeyondTheEndGivesEndOfStream)
{
    Recorder recorder;
    Held snapshot = makeSnapshot(recorder, "main.mp4", true, true);
    snapshot->getSnapshot(1.0);
    ASSERT_TRUE(waitFor([&] { return recorder.frameCount() == 1; }));
    // The clip is 4 seconds long, so no frame exists at 60. The first request makes sure that the
    // pipeline works, and the frame count must stay at 1 afterwards.
    snapshot->getSnapshot(60.0);
    ASSERT_TRUE(waitFor([&] { return recorder.endsOfStream > 0; }));
    EXPECT_EQ(recorder.frameCount(), 1u);
}

// A named pipe reads like the file but cannot seek: the first frame comes without a seek, and
// the seek of the next request is refused, which answers that request with an error.
TEST_F(VideoSnapshotTest, ASeekTheSourceRefusesGivesAnError)
{
    const std::string source = file("piped-source.mkv");
    // Copies the video stream unchanged into Matroska, which can be read from front to back as a
    // pipe requires.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + file("main.mp4") + "' -map 0:v -c copy '" + source + "'").c_str()), 0);
    const std::string pipe = file("piped.mkv");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const TranscodingTests::FifoWriter writer(pipe, source);
    Recorder recorder;
    Held snapshot = makeSnapshot(recorder, "piped.mkv", false, false);
    snapshot->getSnapshot(0.0);
    ASSERT_TRUE(waitFor([&] { return recorder.frameCount() == 1; }));
    snapshot->getSnapshot(2.0);
    // Waits for either outcome, so an unexpected second frame ends the wait at once and fails the
    // next check.
    ASSERT_TRUE(waitFor([&] { return recorder.errorCount() > 0 || recorder.frameCount() > 1; }, 20000));
    EXPECT_EQ(recorder.frameCount(), 1u);
    ASSERT_EQ(recorder.errorCount(), 1u);
    EXPECT_EQ(recorder.errorTexts().front(), "Seeking failed.");
    // The snapshot lets go of the pipe before its name is removed and before the writer is
    // destroyed.
    snapshot.reset();
    ::unlink(pipe.c_str());
}

TEST_F(VideoSnapshotTest, ABrokenFileGivesAnErrorAndNoImage)
{
    // The first file exists but holds no video, and the second is never created. Both must end in
    // an error with a text and without a frame.
    for (const char* name : {"broken.mp4", "missing.mp4"})
    {
        Recorder recorder;
        Held snapshot = makeSnapshot(recorder, name, true, true);
        snapshot->getSnapshot(1.0);
        ASSERT_TRUE(waitFor([&] { return recorder.errorCount() > 0; })) << name;
        EXPECT_FALSE(recorder.errorTexts().front().empty());
        EXPECT_EQ(recorder.frameCount(), 0u);
    }
}

TEST_F(VideoSnapshotTest, ASecondVideoStreamReplacesTheSink)
{
    Recorder recorder;
    Held snapshot = makeSnapshot(recorder, "two-videos.mkv", true, true);
    snapshot->getSnapshot(0.5);
    // The message appears when a second stream gets a sink although the first already has one. The
    // tag limits the count to this snapshot.
    ASSERT_TRUE(waitFor([&] { return logged("Sink element already exists - replacing it with new one") == 1; }));
}

TEST_F(VideoSnapshotTest, AThrowingDelegateGetsAnError)
{
    Recorder recorder;
    recorder.throwOnFrame = true;
    Held snapshot = makeSnapshot(recorder, "main.mp4", true, true);
    snapshot->getSnapshot(1.0);
    ASSERT_TRUE(waitFor([&] { return recorder.errorCount() > 0; }));
    // The text of the delegate's own exception has to come back in the error.
    EXPECT_NE(recorder.errorTexts().front().find("delegate failed"), std::string::npos);
    recorder.throwOnFrame = false;
    snapshot->getSnapshot(2.0);
    // The frame whose delivery threw was recorded as well, so the answer to the second request is
    // frame number two. It shows that the snapshot survives an exception in its delegate.
    ASSERT_TRUE(waitFor([&] { return recorder.frameCount() >= 2; }));
}

// Gives up the one reference that was handed over as data. G_SOURCE_REMOVE makes it run once; a
// second call would release a reference it does not own.
gboolean releaseOnMainLoop(gpointer data)
{
    static_cast<VideoSnapshot*>(data)->release();
    return G_SOURCE_REMOVE;
}

gboolean markMainLoop(gpointer data)
{
    *static_cast<std::atomic<bool>*>(data) = true;
    return G_SOURCE_REMOVE;
}

TEST_F(VideoSnapshotTest, ReleasingOnTheMainLoopDoesNotBlockIt)
{
    Recorder recorder;
    Held snapshot = makeSnapshot(recorder, "main.mp4", true, true);
    snapshot->getSnapshot(1.0);
    ASSERT_TRUE(waitFor([&] { return recorder.frameCount() == 1; }));
    // Cancelled by hand, because the pointer is cleared below and the destructor of Held then
    // finds nothing to cancel.
    snapshot->cancel();
    std::atomic<bool> ranAfter{false};
    // The main loop takes over the last reference and releases it; the idle queued behind it
    // still runs, and the snapshot is destroyed elsewhere.
    VideoSnapshot* raw = snapshot.snapshot.get();
    // The extra reference must be taken before the pointer is cleared, or the snapshot would lose
    // its last reference here on the test thread.
    raw->retain();
    snapshot.snapshot = nullptr;
    g_idle_add(releaseOnMainLoop, raw);
    // Idles of equal priority run in the order they were added. If the release blocked the loop,
    // this one would not run and the wait below would fail.
    g_idle_add(markMainLoop, &ranAfter);
    ASSERT_TRUE(waitFor([&] { return ranAfter.load(); }));
    ASSERT_TRUE(waitFor([&] { return logged("Destroying VideoSnapshot") == 1; }));
}

TEST_F(VideoSnapshotTest, ReleasingAfterTheMainLoopStoppedDoesNotHang)
{
    Recorder recorder;
    Held snapshot = makeSnapshot(recorder, "main.mp4", true, true);
    snapshot->getSnapshot(1.0);
    ASSERT_TRUE(waitFor([&] { return recorder.frameCount() == 1; }));
    // From here on no idle or timeout is served, so the release and the destruction must get by
    // without the main loop.
    mainLoop.stop();
    snapshot.reset();
    // The result is kept and checked after the restart. An ASSERT here would leave the test with
    // the loop stopped, and the following tests share that loop.
    const bool destroyed = waitFor([&] { return logged("Destroying VideoSnapshot") == 1; }, 20000);
    mainLoop.start();
    EXPECT_TRUE(destroyed);
}

} // namespace
