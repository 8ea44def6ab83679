#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/Playback/ScrubbingPreviewDelegate.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/BranchPipelineSegment.h"
#include "Server/Transcoding/BufferImage.h"
#include "Server/Transcoding/GstVideoSnapshot.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "tests/Server/Core/Library/FileSystemLoaderFixture.h"
#include "tests/Server/Core/Playback/FakeSessionServer.h"
#include "tests/Server/Transcoding/LiveTranscoderSupport.h"
#include "tests/Server/Transcoding/MainLoopThread.h"
#include "tests/Server/Transcoding/StartGStreamer.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/WaitFor.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using namespace LoaderTest;
using Ombrik::Korvellink::Message;
using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::waitFor;
using Ombrik::Talveen::Transcoding::BufferImage;
using Ombrik::Talveen::Transcoding::Image;
using Ombrik::Talveen::Transcoding::ScrubbingPreviewDelegate;
using Ombrik::Talveen::Transcoding::VideoSnapshot;
using PlaybackTests::FakeServer;
using ScrubbingState = ScrubbingPreviewDelegate::ScrubbingState;
using ScrubbingRequest = ScrubbingPreviewDelegate::ScrubbingRequest;

namespace {

constexpr char kSession[] = "korvel-1";

// A generator that records what it is asked and delivers a frame when the test says so.
class FakeSnapshot : public VideoSnapshot
{
public:
    FakeSnapshot(Delegate* delegate, const String& path) : delegate(delegate), path(path.str()) {}

    void cancel() override
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        active = false;
        cancelled = true;
    }
    void getSnapshot(double seconds) override
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        active = true;
        asked.push_back(seconds);
    }
    // Under the lock that deliver holds, as the real generator does. Records whether its
    // delegate's lock was held meanwhile: another thread cannot take it within 2 s.
    void setLoggingGroup(const Ombrik::Talveen::Logging::LoggingContext&) override
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        configured = true;
        const Ombrik::Foundation::WeakPtr<ScrubbingState> state(dynamic_cast<ScrubbingState*>(delegate));
        auto reached = std::make_shared<std::promise<void>>();
        std::future<void> done = reached->get_future();
        std::thread([state, reached] {
            if (const AutoPtr<ScrubbingState> alive = state.lock())
                alive->generatorsCreated();
            reached->set_value();
        }).detach();
        configuredUnderDelegateLock = done.wait_for(std::chrono::seconds(2)) != std::future_status::ready;
    }

    // A black BGRx frame for the newest request, with the lock held as the real generator
    // does; false when no request is active.
    bool deliver(double seconds, int width = 720, int height = 576, int parN = 1, int parD = 1)
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        if (!active)
            return false;
        active = false;
        const BufferImage frame(Ombrik::Talveen::Transcoding::kImageFormatBGRx, width, height);
        retain();
        delegate->onFrame(AutoPtr<VideoSnapshot>(this), frame, seconds, parN, parD);
        return true;
    }
    // An error for the active request, with the lock held as the real generator reports one;
    // false when no request is active.
    bool fail(const char* text)
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        if (!active)
            return false;
        active = false;
        retain();
        delegate->onError(AutoPtr<VideoSnapshot>(this), String(text));
        return true;
    }
    std::vector<double> positions()
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        return asked;
    }
    bool wasCancelled()
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        return cancelled;
    }

    Delegate* const delegate;
    const std::string path;
    std::atomic<bool> configured{false};
    std::atomic<bool> configuredUnderDelegateLock{false};

private:
    std::recursive_mutex mutex;
    std::vector<double> asked;
    bool active = false;
    bool cancelled = false;
};

std::mutex fakesMutex;
std::vector<AutoPtr<FakeSnapshot>> fakes;

AutoPtr<VideoSnapshot> makeFake(VideoSnapshot::Delegate* delegate, const String& path, bool, bool, int)
{
    AutoPtr<FakeSnapshot> fake(new FakeSnapshot(delegate, path));
    std::lock_guard<std::mutex> guard(fakesMutex);
    fakes.push_back(fake);
    return AutoPtr<VideoSnapshot>(fake);
}

std::vector<AutoPtr<FakeSnapshot>> madeFakes()
{
    std::lock_guard<std::mutex> guard(fakesMutex);
    return fakes;
}

// Real generators, each watched through a weak pointer.
std::mutex realMutex;
std::vector<Ombrik::Foundation::WeakPtr<VideoSnapshot>> realGenerators;

AutoPtr<VideoSnapshot> makeWatched(VideoSnapshot::Delegate* delegate, const String& path, bool accurateSeek,
                                   bool copyFrame, int format)
{
    AutoPtr<VideoSnapshot> made = VideoSnapshot::create(delegate, path, accurateSeek, copyFrame, format);
    std::lock_guard<std::mutex> guard(realMutex);
    realGenerators.emplace_back(made);
    return made;
}

std::size_t liveGenerators()
{
    std::lock_guard<std::mutex> guard(realMutex);
    return std::count_if(realGenerators.begin(), realGenerators.end(),
                         [](const Ombrik::Foundation::WeakPtr<VideoSnapshot>& weak) { return bool(weak.lock()); });
}

void noop() {}

// Lets the run loop get past the re-check of every position sent so far and what it posted.
void settle()
{
    using Ombrik::Foundation::RunLoop;
    RunLoop::instance().schedule(Ombrik::Foundation::Callback<void>(&noop), ScrubbingPreviewDelegate::timings().recheckMilliseconds + 20).wait();
    RunLoop::instance().post(Ombrik::Foundation::Callback<void>(&noop)).wait();
}

Message scrubbing(const Json::Value& body)
{
    return Message(ScrubbingPreviewDelegate::serviceUrn(), body);
}

Message setPosition(const ItemId& item, double position, Json::Value body = Json::Value(Json::objectValue))
{
    body["type"] = "SET_POSITION";
    body["itemId"] = item.serialize().str();
    body["position"] = position;
    return scrubbing(body);
}

Message acknowledgement(const String& id)
{
    Json::Value body(Json::objectValue);
    body["type"] = "ACKNOWLEDGEMENT";
    body["messageId"] = id.str();
    return scrubbing(body);
}

Message stop()
{
    Json::Value body(Json::objectValue);
    body["type"] = "STOP";
    return scrubbing(body);
}

struct Picture
{
    int width = 0;
    int height = 0;
};

// The size djpeg reads from the JPEG.
Picture decodedSize(const Ombrik::Foundation::Buffer& jpeg, const std::string& folder)
{
    const std::string path = folder + "/preview.jpg";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(&jpeg.getBytes()[0]), static_cast<std::streamsize>(jpeg.getSize()));
    std::istringstream header(commandOutput("djpeg -pnm '" + path + "'"));
    std::string magic;
    Picture picture;
    header >> magic >> picture.width >> picture.height;
    return magic == "P6" ? picture : Picture();
}

// The first (DC) entry of the JPEG's luminance quantisation table: 16 scaled by the quality
// (8 at quality 75, 1 at 97); -1 when there is none.
int luminanceDcQuantiser(const Ombrik::Foundation::Buffer& jpeg)
{
    const std::string bytes(reinterpret_cast<const char*>(&jpeg.getBytes()[0]), jpeg.getSize());
    for (std::size_t at = bytes.find("\xFF\xDB"); at != std::string::npos && at + 5 < bytes.size();
         at = bytes.find("\xFF\xDB", at + 2))
        if ((bytes[at + 4] & 0x0F) == 0)
            return static_cast<unsigned char>(bytes[at + 5]);
    return -1;
}

class ScrubbingPreviewTest : public SharesFixture
{
protected:
    static void SetUpTestSuite()
    {
        Ombrik::TestSupport::ensureRunLoop();
        TranscodingTests::startGStreamer();
        loop.start();
        media = Poco::TemporaryFile::tempName();
        Poco::File(media).createDirectories();
        // Key frames every second, so that key-frame seeks land on whole seconds.
        for (const auto& [name, filter] : {std::pair<const char*, const char*>{"pal.mp4", "testsrc2=size=720x576:rate=25,setsar=16/15"},
                                           {"wide.mp4", "testsrc2=size=640x360:rate=25"}}) {
            const std::string command = "ffmpeg -v error -y -f lavfi -i " + std::string(filter) +
                                        " -t 4 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p '" + media + "/" + name + "'";
            ASSERT_EQ(0, std::system(command.c_str()));
        }
    }
    static void TearDownTestSuite()
    {
        // Generators end their destruction on executor threads; none may still run at the exit.
        EXPECT_TRUE(Ombrik::Talveen::Transcoding::GstVideoSnapshot::waitForAllDestroyed(60000));
        EXPECT_TRUE(Ombrik::Talveen::Transcoding::BaseGstTranscoder::waitForAllDestroyed(60000));
        loop.stop();
        Poco::File(media).remove(true);
    }

    void SetUp() override
    {
        SharesFixture::SetUp();
        registeredLoader();
        addShare("open", "Open", media);
        addShare("own", "Own", media, {"alice"});
        // Real generators of a sanitizer build take that much longer for a preview.
        ScrubbingPreviewDelegate::Timings timings;
        timings.previewTimeoutMilliseconds = Ombrik::TestSupport::scaledMilliseconds(timings.previewTimeoutMilliseconds);
        ScrubbingPreviewDelegate::setTimingsForTesting(timings);
    }
    void TearDown() override
    {
        ScrubbingPreviewDelegate::setSnapshotFactoryForTesting(nullptr);
        {
            std::lock_guard<std::mutex> guard(fakesMutex);
            fakes.clear();
        }
        SharesFixture::TearDown();
    }

    void useFakes() { ScrubbingPreviewDelegate::setSnapshotFactoryForTesting(&makeFake); }

    AutoPtr<ScrubbingState> stateOf(const std::string& session = kSession)
    {
        return server.setSessionAttribute<ScrubbingState>(String(session), String(), nullptr);
    }
    std::vector<Message> previews(const std::string& session = kSession)
    {
        return server.capture->sentTo(session, ScrubbingPreviewDelegate::serviceUrn());
    }
    bool previewCountReaches(std::size_t count, const std::string& session = kSession)
    {
        return waitFor([&] { return previews(session).size() >= count; });
    }
    // Ends the session's scrubbing and waits until its state is gone, so that no generator
    // calls it any more.
    void dropState(const std::string& session = kSession)
    {
        Ombrik::Foundation::WeakPtr<ScrubbingState> weak(stateOf(session));
        delegate.messageReceived(String(session), stop());
        ASSERT_TRUE(waitFor([&] { return !weak.lock(); }));
    }

    FakeServer server;
    ScrubbingPreviewDelegate delegate{server};
    static TranscodingTests::MainLoopThread loop;
    static std::string media;
};

TranscodingTests::MainLoopThread ScrubbingPreviewTest::loop;
std::string ScrubbingPreviewTest::media;

TEST(ScrubbingPreviewSize, LimitsAspectAndScale)
{
    struct Case
    {
        int width, height, parN, parD, maxWidth, maxHeight;
        double scale;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        // a = 1.25 × 16/15; 250 / a = 187.5 → 187; doubled.
        {720, 576, 16, 15, 250, -1, 2, 500, 374},
        // 16:9: 250 / a = 140 > 100, so 100 high and 100 × a = 177 wide.
        {640, 360, 1, 1, 250, 100, 1, 177, 100},
        {1920, 1080, 1, 1, 250, -1, 1, 250, 140},
        // Never enlarged; no limit keeps the frame's width.
        {200, 150, 1, 1, 250, -1, 1, 200, 150},
        {320, 240, 1, 1, -1, -1, 0.5, 160, 120},
        // A final side beyond 4096, or below one pixel, gives no preview.
        {1920, 1080, 1, 1, -1, -1, 4, 0, 0},
        {4000, 2, 1, 1, 250, -1, 1, 0, 0},
        {0, 576, 1, 1, 250, -1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        ScrubbingRequest request;
        request.maxWidth = c.maxWidth;
        request.maxHeight = c.maxHeight;
        request.scale = c.scale;
        const ScrubbingPreviewDelegate::Size size =
            ScrubbingPreviewDelegate::previewSize(c.width, c.height, c.parN, c.parD, request);
        EXPECT_EQ(size.width, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(size.height, c.expectedHeight) << c.width << "x" << c.height;
    }
}

// Real generators on real files, before and after login: the JPEG and its size as djpeg reads
// them, and a new generator for a new item.
TEST_F(ScrubbingPreviewTest, PreviewsOfRealFilesInTheSharesTheSessionMaySee)
{
    struct Case
    {
        const char* file;
        int maxWidth;
        int maxHeight;
        double scale;
        int width;
        int height;
    };
    const Case cases[] = {{"pal.mp4", 250, -1, 2, 500, 374}, {"wide.mp4", 250, 100, 1, 177, 100}};
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Json::Value limits(Json::objectValue);
        limits["maxWidth"] = c.maxWidth;
        limits["maxHeight"] = c.maxHeight;
        limits["scale"] = c.scale;
        delegate.messageReceived(kSession, setPosition(itemAt("open", c.file), 2.0, limits));
        ASSERT_TRUE(previewCountReaches(++sent));
        const Message preview = previews().back();
        const Json::Value body = preview.body();
        EXPECT_EQ(body["type"].asString(), "SCRUBBING_PREVIEW");
        EXPECT_DOUBLE_EQ(body["scale"].asDouble(), c.scale);
        EXPECT_NEAR(body["timestamp"].asDouble(), 2.0, 0.05);
        EXPECT_TRUE(preview.inReplyTo.isEmpty());
        ASSERT_TRUE(preview.attachments.contains(String("imageData")));
        const Picture picture = decodedSize(preview.attachments.at(String("imageData")), base);
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
        EXPECT_EQ(luminanceDcQuantiser(preview.attachments.at(String("imageData"))), 8) << "quality 75";
        delegate.messageReceived(kSession, acknowledgement(preview.id));
    }
    EXPECT_EQ(stateOf()->generatorsCreated(), 2);

    // Alice's share stays closed before login and opens with her login.
    const std::string other = "korvel-2";
    delegate.messageReceived(String(other), setPosition(itemAt("own", "pal.mp4"), 1.0));
    settle();
    EXPECT_EQ(stateOf(other)->generatorsCreated(), 0);
    server.setSessionAttribute<Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo>(
        String(other), String(),
        AutoPtr<Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo>(
            new Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo("alice")));
    delegate.messageReceived(String(other), setPosition(itemAt("own", "pal.mp4"), 1.0));
    EXPECT_TRUE(previewCountReaches(1, other));
    // Nothing outside a share.
    delegate.messageReceived(String(other), setPosition(itemAt("open", "../pal.mp4"), 1.0));
    settle();
    EXPECT_EQ(stateOf(other)->generatorsCreated(), 1);
    dropState();
    dropState(other);
}

TEST_F(ScrubbingPreviewTest, BurstsCoalesceIntoTheNewestPosition)
{
    useFakes();
    struct Case
    {
        const char* name;
        Poco::Timestamp::TimeDiff redirectWindow;
        double tolerance;
        std::vector<double> askedBeforeTheFrame;
    };
    // Far positions wait for the running preview; a near one redirects it while previews come
    // quickly.
    const Case cases[] = {{"far", 100000, 15, {0.5, 1}}, {"near, quick", 60000000, 40, {0.5, 1, 30}},
                          {"near, slow", 0, 40, {0.5, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScrubbingPreviewDelegate::Timings timings;
        timings.redirectWindowMicroseconds = c.redirectWindow;
        // Long enough that the three positions surely arrive before the re-check.
        timings.recheckMilliseconds = 150;
        ScrubbingPreviewDelegate::setTimingsForTesting(timings);
        Json::Value tolerance(Json::objectValue);
        tolerance["forceTolerance"] = c.tolerance;
        delegate.messageReceived(kSession, setPosition(itemAt("open", "pal.mp4"), 0.5, tolerance));
        settle();
        AutoPtr<FakeSnapshot> fake = madeFakes().back();
        ASSERT_TRUE(fake->deliver(0.5));
        settle();
        // The 0.5 s preview has just finished; 1 s runs while 10, 20 and 30 s come in.
        delegate.messageReceived(kSession, setPosition(itemAt("open", "pal.mp4"), 1, tolerance));
        settle();
        for (double position : {10.0, 20.0, 30.0})
            delegate.messageReceived(kSession, setPosition(itemAt("open", "pal.mp4"), position, tolerance));
        settle();
        EXPECT_EQ(fake->positions(), c.askedBeforeTheFrame);
        fake->deliver(c.askedBeforeTheFrame.back());
        settle();
        // Only the newest is taken after the running one; 10 and 20 s are never started.
        std::vector<double> expected = c.askedBeforeTheFrame;
        if (expected.back() != 30)
            expected.push_back(30);
        EXPECT_EQ(fake->positions(), expected);
        EXPECT_EQ(madeFakes().size(), 1u);
        dropState();
        std::lock_guard<std::mutex> guard(fakesMutex);
        fakes.clear();
    }
}

TEST_F(ScrubbingPreviewTest, OnePreviewInFlightUntilItsAcknowledgement)
{
    useFakes();
    // An acknowledgement first makes an empty state and sends nothing.
    delegate.messageReceived(kSession, acknowledgement(String("nothing-sent-yet")));
    settle();
    ASSERT_TRUE(stateOf());
    EXPECT_TRUE(madeFakes().empty());

    auto previewAt = [&](double position) {
        delegate.messageReceived(kSession, setPosition(itemAt("open", "pal.mp4"), position));
        settle();
        ASSERT_TRUE(madeFakes().back()->deliver(position));
        settle();
    };
    previewAt(1);
    ASSERT_EQ(previews().size(), 1u);
    const Message first = previews()[0];
    // A client that does not acknowledge gets nothing more; only the newest finished preview
    // is kept.
    previewAt(2);
    previewAt(3);
    EXPECT_EQ(previews().size(), 1u);
    delegate.messageReceived(kSession, acknowledgement(String("unknown")));
    settle();
    EXPECT_EQ(previews().size(), 1u);

    delegate.messageReceived(kSession, acknowledgement(first.id));
    settle();
    ASSERT_EQ(previews().size(), 2u);
    const Message held = previews()[1];
    EXPECT_EQ(held.body()["timestamp"].asDouble(), 3);
    EXPECT_NE(held.id, first.id);
    // The first preview, still queued for the socket, was taken out before the held one went.
    {
        std::lock_guard<std::mutex> guard(server.capture->mutex);
        ASSERT_EQ(server.capture->queued.size(), 1u);
        EXPECT_EQ(server.capture->queued[0].second.id, held.id);
    }
    delegate.messageReceived(kSession, acknowledgement(held.id));
    settle();
    EXPECT_EQ(previews().size(), 2u);
    // A preview still queued when the next one goes is dropped and not waited for.
    previewAt(4);
    EXPECT_EQ(previews().size(), 3u);
    dropState();
}

// The state makes and configures its generator without its own lock: the generator takes its
// lock for that, and calls onFrame, which takes the state's, with it held.
TEST_F(ScrubbingPreviewTest, TheGeneratorIsMadeWithoutTheStatesLock)
{
    useFakes();
    delegate.messageReceived(kSession, setPosition(itemAt("open", "pal.mp4"), 1));
    settle();
    const std::vector<AutoPtr<FakeSnapshot>> made = madeFakes();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0]->configured);
    EXPECT_FALSE(made[0]->configuredUnderDelegateLock);
    EXPECT_TRUE(made[0]->deliver(1));
    EXPECT_TRUE(previewCountReaches(1));
    dropState();
}

TEST_F(ScrubbingPreviewTest, ANewItemRestartsTheGeneratorAndStopDropsTheState)
{
    useFakes();
    delegate.messageReceived(kSession, setPosition(itemAt("open", "pal.mp4"), 1));
    settle();
    delegate.messageReceived(kSession, setPosition(itemAt("open", "wide.mp4"), 2));
    settle();
    std::vector<AutoPtr<FakeSnapshot>> made = madeFakes();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0]->wasCancelled());
    EXPECT_NE(made[1]->path.find("wide.mp4"), std::string::npos);
    EXPECT_EQ(made[1]->positions(), std::vector<double>{2});
    EXPECT_FALSE(made[0]->deliver(1));
    EXPECT_TRUE(made[1]->deliver(2, 640, 360));
    ASSERT_TRUE(previewCountReaches(1));

    // STOP while a preview is made: the state goes, and its generator delivers nothing more.
    delegate.messageReceived(kSession, acknowledgement(previews()[0].id));
    delegate.messageReceived(kSession, setPosition(itemAt("open", "wide.mp4"), 3));
    settle();
    dropState();
    EXPECT_TRUE(made[1]->wasCancelled());
    EXPECT_FALSE(made[1]->deliver(3, 640, 360));
    settle();
    EXPECT_EQ(previews().size(), 1u);
    // A position after STOP starts a new state with a new generator.
    delegate.messageReceived(kSession, setPosition(itemAt("open", "wide.mp4"), 3));
    settle();
    EXPECT_EQ(madeFakes().size(), 3u);
    EXPECT_EQ(stateOf()->generatorsCreated(), 1);
    dropState();
}

// A generator that fails, or gives no preview in time, is replaced: its position is tried once
// more with a new one, a second failure gives the position up, and the next position gets a
// new generator again.
TEST_F(ScrubbingPreviewTest, AFailedOrSilentGeneratorIsReplacedAndItsPositionTriedOnceMore)
{
    useFakes();
    const ItemId item = itemAt("open", "pal.mp4");
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "no answer" : "an error");
        ScrubbingPreviewDelegate::Timings timings;
        if (silent)
            timings.previewTimeoutMilliseconds = 300;
        ScrubbingPreviewDelegate::setTimingsForTesting(timings);
        auto askedAndFailed = [&](std::size_t index) {
            ASSERT_TRUE(waitFor([&] { return madeFakes().size() > index && !madeFakes()[index]->positions().empty(); }));
            const AutoPtr<FakeSnapshot> fake = madeFakes()[index];
            EXPECT_EQ(fake->positions(), std::vector<double>{1});
            if (!silent) {
                ASSERT_TRUE(fake->fail("Seeking failed."));
            }
            // The state lets go of it either way.
            ASSERT_TRUE(waitFor([&] { return fake->wasCancelled(); }));
        };
        delegate.messageReceived(kSession, setPosition(item, 1));
        askedAndFailed(0);
        askedAndFailed(1);
        settle();
        EXPECT_EQ(madeFakes().size(), 2u);
        EXPECT_TRUE(previews().empty());

        ScrubbingPreviewDelegate::setTimingsForTesting(ScrubbingPreviewDelegate::Timings());
        delegate.messageReceived(kSession, setPosition(item, 2));
        ASSERT_TRUE(waitFor([] { return madeFakes().size() == 3 && !madeFakes()[2]->positions().empty(); }));
        EXPECT_EQ(madeFakes()[2]->positions(), std::vector<double>{2});
        ASSERT_TRUE(madeFakes()[2]->deliver(2));
        ASSERT_TRUE(previewCountReaches(1));
        EXPECT_EQ(previews()[0].body()["timestamp"].asDouble(), 2);
        dropState();
        std::lock_guard<std::mutex> guard(fakesMutex);
        fakes.clear();
        std::lock_guard<std::mutex> sent(server.capture->mutex);
        server.capture->sent.clear();
        server.capture->queued.clear();
    }
}

TEST_F(ScrubbingPreviewTest, RequestsOutOfRangeOrOfWrongTypesAreIgnored)
{
    useFakes();
    struct Case
    {
        const char* key;
        Json::Value value;
    };
    const Case cases[] = {
        {"maxWidth", 0},      {"maxWidth", -5},     {"maxWidth", 4097},  {"maxHeight", 0},     {"maxHeight", -2},
        {"maxHeight", 5000},  {"scale", 0},         {"scale", -1},       {"scale", 4097},      {"position", -3},
        {"position", 1e300},  {"position", "soon"}, {"maxWidth", 1e12},  {"itemId", Json::Value(Json::objectValue)},
        {"forceTolerance", "wide"},
    };
    int session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string id = "hostile-" + std::to_string(++session);
        Message message = setPosition(itemAt("open", "pal.mp4"), 1);
        Json::Value body = message.body();
        body[c.key] = c.value;
        message.setBody(body);
        delegate.messageReceived(String(id), message);
        EXPECT_FALSE(stateOf(id));
    }
    // A body that is not an object, and a "type" of the wrong kind.
    delegate.messageReceived(kSession, Message(ScrubbingPreviewDelegate::serviceUrn(), Json::Value("SET_POSITION")));
    Json::Value wrongType(Json::objectValue);
    wrongType["type"] = Json::Value(Json::arrayValue);
    delegate.messageReceived(kSession, scrubbing(wrongType));
    settle();
    EXPECT_FALSE(stateOf());
    EXPECT_TRUE(madeFakes().empty());
}

// 10,000 positions from one session as fast as it can send them, on a real generator.
TEST_F(ScrubbingPreviewTest, AFloodOfPositionsKeepsOneGeneratorAndOnePreviewInFlight)
{
    const long idle = Ombrik::TestSupport::heldKilobytes();
    for (int i = 0; i < 10000; ++i)
        delegate.messageReceived(kSession, setPosition(itemAt("open", "pal.mp4"), (i % 40) / 10.0));
    ASSERT_TRUE(previewCountReaches(1));
    // Time for more previews to finish; none goes out without an acknowledgement.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    settle();
    EXPECT_EQ(previews().size(), 1u);
    EXPECT_EQ(stateOf()->generatorsCreated(), 1);
    EXPECT_LT(Ombrik::TestSupport::heldKilobytes() - idle, 50 * 1024);
    delegate.messageReceived(kSession, acknowledgement(previews()[0].id));
    settle();
    EXPECT_LE(previews().size(), 2u);
    dropState();
}

} // namespace

namespace {

// 100 sessions scrubbing at once before login: one generator each, all gone when the sessions end.
TEST_F(ScrubbingPreviewTest, ManySessionsHoldOneGeneratorEachUntilTheyEnd)
{
    ScrubbingPreviewDelegate::setSnapshotFactoryForTesting(&makeWatched);
    constexpr int kSessions = 100;
    auto sessionName = [](int i) { return "crowd-" + std::to_string(i); };
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < kSessions; ++i)
            delegate.messageReceived(String(sessionName(i)), setPosition(itemAt("open", "wide.mp4"), round * 0.7));
    for (int i = 0; i < kSessions; ++i)
        ASSERT_TRUE(previewCountReaches(1, sessionName(i))) << i;
    for (int i = 0; i < kSessions; ++i)
        EXPECT_EQ(stateOf(sessionName(i))->generatorsCreated(), 1);
    EXPECT_EQ(liveGenerators(), std::size_t(kSessions));
    for (int i = 0; i < kSessions; ++i)
        server.endSession(String(sessionName(i)));
    EXPECT_TRUE(waitFor([] { return liveGenerators() == 0; }));
    std::lock_guard<std::mutex> guard(realMutex);
    realGenerators.clear();
}

} // namespace

namespace {

// A live transcoder of a client over the file, running from the start.
struct LiveRun
{
    AutoPtr<Ombrik::Talveen::Transcoding::GstLiveTranscoder> transcoder;
    AutoPtr<LiveTranscoderTests::RecordingDelegate> delegate;

    LiveRun(const char* clientId, const std::string& path)
    {
        using Ombrik::Talveen::Transcoding::BaseGstTranscoder;
        using Ombrik::Talveen::Transcoding::GstLiveTranscoder;
        const AutoPtr<Ombrik::Talveen::Transcoding::LiveTopology> topology = LiveTranscoderTests::regularTopology(nullptr, false);
        transcoder = new GstLiveTranscoder(Ombrik::Talveen::Logging::LoggingContext("live", reinterpret_cast<const void*>(1)),
                                           clientId, AutoPtr<Ombrik::Talveen::Transcoding::Topology>(topology), path.c_str(),
                                           BaseGstTranscoder::Options());
        delegate = new LiveTranscoderTests::RecordingDelegate(topology->getSegmentDuration());
        delegate->transcoder = transcoder;
        transcoder->setDelegate(Ombrik::Foundation::WeakPtr<Ombrik::Talveen::Transcoding::Transcoder::Delegate>(delegate.get()));
        transcoder->setPosition(0);
    }
    ~LiveRun() { reset(); }
    void reset()
    {
        if (delegate)
            delegate->transcoder = nullptr;
        delegate = nullptr;
        transcoder = nullptr;
    }
};

} // namespace

// "pauseTranscoding" with the id of a live session pauses that session's client's live
// transcoders for a while, and no other client's.
TEST_F(ScrubbingPreviewTest, PauseTranscodingPausesTheClientsLiveTranscoders)
{
    using Ombrik::Talveen::Transcoding::InitRequest;
    using Ombrik::Talveen::Transcoding::TranscodingManager;
    namespace Keys = Ombrik::Talveen::Model::MediaInfoKeys;
    useFakes();
    const std::string av = media + "/av.mkv";
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=20 -f lavfi -i "
                              "sine=frequency=440:sample_rate=48000:duration=20 -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p "
                              "-preset ultrafast -g 25 -c:a aac -ac 2 '" + av + "'").c_str()));

    AutoPtr<Ombrik::Talveen::Model::MediaInfo> info(new Ombrik::Talveen::Model::MediaInfo);
    info->setProperty(Keys::Duration, Value(20.0));
    info->addStream(AutoPtr<Ombrik::Talveen::Model::MediaInfo::Stream>(
        new Ombrik::Talveen::Model::MediaInfo::Stream(Ombrik::Talveen::Model::MediaInfo::eVideoStream, "video0")));
    InitRequest init;
    init.filePath = av;
    init.clientId = "phone";
    init.videoStreamName = "video0";
    init.videoProfiles->push_back("600");
    init.userName = "user";
    init.deviceName = "device";
    init.clientAddress = "127.0.0.1";
    const Ombrik::Talveen::Transcoding::InitResponse session = TranscodingManager::instance().initLiveTranscoding(init, info);
    ASSERT_FALSE(session.playbackId.isEmpty()) << session.errorMessage.str();

    LiveRun phone("phone", av);
    LiveRun tablet("tablet", av);
    for (LiveRun* run : {&phone, &tablet})
        ASSERT_TRUE(waitFor([&] { return !run->transcoder->branchSegmentsSnapshot().isEmpty(); }));

    const auto paused = [](LiveRun& run) { return run.transcoder->isPaused(); };
    struct Case
    {
        const char* name;
        Json::Value pauseTranscoding;
        const char* transcodingId;
    };
    const std::string id = session.playbackId.str();
    // None of these pauses anything.
    const Case ignored[] = {{"no pause asked", false, id.c_str()},
                            {"no transcoding id", true, ""},
                            {"an unknown transcoding id", true, "session-unknown"}};
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.name);
        Json::Value body(Json::objectValue);
        body["pauseTranscoding"] = c.pauseTranscoding;
        if (*c.transcodingId)
            body["transcodingId"] = c.transcodingId;
        delegate.messageReceived(String(kSession), setPosition(itemAt("open", "pal.mp4"), 1, body));
        settle();
        EXPECT_FALSE(paused(phone));
        EXPECT_FALSE(paused(tablet));
    }

    Json::Value body(Json::objectValue);
    body["pauseTranscoding"] = true;
    body["transcodingId"] = id;
    const auto sent = std::chrono::steady_clock::now();
    delegate.messageReceived(String(kSession), setPosition(itemAt("open", "pal.mp4"), 2, body));
    ASSERT_TRUE(waitFor([&] { return paused(phone); }));
    // Every pause has been decided once a task posted after them has run.
    Ombrik::Foundation::RunLoop::instance().post(Ombrik::Foundation::Callback<void>(&noop)).wait();
    EXPECT_FALSE(paused(tablet));
    // The pause ends by itself, no sooner than its 250 ms after the request.
    ASSERT_TRUE(waitFor([&] { return !paused(phone); }));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(ScrubbingPreviewDelegate::timings().pauseMilliseconds));

    dropState();
    TranscodingManager::instance().closeLiveTranscoding(session.playbackId);
    // The transcoders end their clean-up on executor threads, which a weak reference does not
    // see to its end; none may still run at the exit.
    phone.reset();
    tablet.reset();
    EXPECT_TRUE(Ombrik::Talveen::Transcoding::BaseGstTranscoder::waitForAllDestroyed(Ombrik::TestSupport::kEventWaitMilliseconds));
}
