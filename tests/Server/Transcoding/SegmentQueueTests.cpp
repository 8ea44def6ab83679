// The segment queue of the I-frame playlist over a recording delegate: which range a request
// sets or slides, which entry serves a segment, when the producer is held back and when the
// delegate is asked to re-position it.
#include "Server/Transcoding/SegmentQueue.h"

#include "StateTestSupport.h"
#include "TranscodingHome.h"

#include "tests/support/WaitFor.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::TestSupport::waitFor;

namespace {

TranscodingTests::RecordingSink& queueLog()
{
    return TranscodingTests::recordingSink("transcoding.stateIFrame");
}

int logged(const std::vector<std::pair<int, std::string>>& messages, const std::string& text)
{
    int count = 0;
    for (const auto& message : messages)
        count += message.second == text;
    return count;
}

// Records what the queue asks of the producer. stopOutput also tells whether the queue's lock
// was free, as the transcoder needs it there.
class RecordingDelegate : public SegmentQueueDelegate
{
public:
    explicit RecordingDelegate(const SegmentQueue::SharedLock& lock) : lock(lock) {}

    void seekToSegment(std::int32_t startIndex) override { seeks.push_back(startIndex); }
    void stopOutput() override
    {
        ++stops;
        std::thread other([this] {
            if (lock->tryLock()) {
                lockFree = true;
                lock->unlock();
            }
        });
        other.join();
    }
    Ombrik::Talveen::Logging::LoggingContext getLoggingContext() const override
    {
        return Ombrik::Talveen::Logging::LoggingContext("iframe");
    }

    SegmentQueue::SharedLock lock;
    std::vector<std::int32_t> seeks;
    int stops = 0;
    bool lockFree = false;
};

// A queue of window 40 with its delegate, driven as the producer and the readers drive it.
struct Rig
{
    SegmentQueue::SharedLock lock{new Poco::Mutex};
    RecordingDelegate delegate{lock};
    SegmentQueue queue{delegate, lock, "iframe-mx0-pl0", 40};
    // The readers' segments by index, kept so that the queue's weak references stay valid.
    std::map<std::int32_t, AutoPtr<Segment>> requested;

    AutoPtr<Segment> request(std::int32_t index) { return requested[index] = queue.getSegment(index); }
    void add(std::int32_t index, const std::string& text)
    {
        SegmentQueue::Bytes bytes;
        bytes->assign(text.begin(), text.end());
        Poco::Mutex::ScopedLock guard(*lock);
        queue.addSegmentData(index, bytes);
    }
    bool eos()
    {
        Poco::Mutex::ScopedLock guard(*lock);
        return queue.eos();
    }
    void shutDown()
    {
        Poco::Mutex::ScopedLock guard(*lock);
        queue.shutDown();
    }
    std::pair<std::int32_t, std::int32_t> range()
    {
        Poco::Mutex::ScopedLock guard(*lock);
        return {queue.getStart(), queue.getEnd()};
    }
    // "waiting", "cancelled", or the bytes of a finished segment.
    std::string stateOf(std::int32_t index)
    {
        const AutoPtr<Segment>& segment = requested.at(index);
        if (segment->isCancelled())
            return "cancelled";
        if (!segment->isFinished())
            return "waiting";
        return TranscodingTests::bytesOf(segment);
    }
};

} // namespace

TEST(SegmentQueueTest, RangesEntriesAndSeeks)
{
    // r: request, a: producer data, e: end of stream, s: shut down.
    struct Step
    {
        char op;
        std::int32_t index = 0;
        std::string bytes;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::int32_t> seeks;
        std::pair<std::int32_t, std::int32_t> range;
        std::map<std::int32_t, std::string> segments;
        const char* warning = nullptr;
    };
    const Case cases[] = {
        {"a first request seeks a quarter window before it", {{'r', 30}, {'a', 30, "I30"}}, {20}, {20, 60}, {{30, "I30"}}},
        {"a seek never starts before 0", {{'r', 5}}, {0}, {0, 40}, {{5, "waiting"}}},
        {"a request past the middle slides the window",
         {{'r', 30}, {'a', 30, "I30"}, {'r', 41}},
         {20},
         {21, 61},
         {{30, "I30"}, {41, "waiting"}}},
        {"a waiting segment holds the window's start",
         {{'r', 30}, {'r', 20}, {'r', 41}},
         {20},
         {20, 60},
         {{20, "waiting"}, {30, "waiting"}, {41, "waiting"}}},
        {"a gap is served with the entry before it, the end with the last entry",
         {{'r', 30}, {'a', 20, "A"}, {'a', 25, "B"}, {'r', 23}, {'r', 26}, {'e'}},
         {20},
         {20, 60},
         {{23, "A"}, {26, "B"}, {30, "B"}}},
        {"a later entry closes the gap before it", {{'r', 26}, {'a', 20, "A"}, {'a', 25, "B"}, {'a', 28, "C"}},
         {16}, {16, 56}, {{26, "B"}}},
        {"a segment waits in a gap until the end of the stream",
         {{'r', 30}, {'a', 20, "A"}, {'a', 25, "B"}, {'r', 26}},
         {20},
         {20, 60},
         {{26, "waiting"}, {30, "waiting"}}},
        {"a request before the first entry gets the first entry",
         {{'r', 30}, {'a', 25, "C"}, {'r', 22}},
         {20},
         {20, 60},
         {{22, "C"}, {30, "waiting"}},
         "No segment at the beginning of range."},
        {"a far request waits for the waiting segment in range", {{'r', 30}, {'r', 100}}, {20}, {20, 60},
         {{30, "waiting"}, {100, "waiting"}}},
        {"the far request seeks once the segment in range is served",
         {{'r', 30}, {'r', 100}, {'a', 30, "I30"}, {'a', 90, "I90"}, {'a', 102, "I102"}},
         {20, 90},
         {90, 130},
         {{30, "I30"}, {100, "I90"}}},
        {"the end of stream cancels what no entry serves",
         {{'r', 30}, {'e'}},
         {20},
         {20, 60},
         {{30, "cancelled"}},
         "Received EOS but some segments are still waiting for data. Cancelling!"},
        {"shutting down cancels every waiting segment and every later request",
         {{'r', 30}, {'r', 100}, {'s'}, {'r', 50}},
         {20},
         {-1, -1},
         {{30, "cancelled"}, {100, "cancelled"}, {50, "cancelled"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        queueLog().take();
        for (const Step& step : c.steps) {
            switch (step.op) {
            case 'r': rig.request(step.index); break;
            case 'a': rig.add(step.index, step.bytes); break;
            case 'e': rig.eos(); break;
            case 's': rig.shutDown(); break;
            }
        }
        EXPECT_EQ(rig.delegate.seeks, c.seeks);
        EXPECT_EQ(rig.delegate.stops, static_cast<int>(c.seeks.size()));
        EXPECT_EQ(rig.range(), c.range);
        for (const auto& [index, expected] : c.segments)
            EXPECT_EQ(rig.stateOf(index), expected) << "segment " << index;
        if (c.warning)
            EXPECT_GE(logged(queueLog().take(), c.warning), 1) << c.warning;
        if (!c.seeks.empty())
            EXPECT_TRUE(rig.delegate.lockFree);
    }
}

TEST(SegmentQueueTest, RequestsForOneIndexShareASegmentAndUnheldOnesDropOut)
{
    Rig rig;
    AutoPtr<Segment> first = rig.request(30);
    EXPECT_EQ(rig.queue.getSegment(30), first);
    EXPECT_EQ(first->getPlaylist(), Ombrik::Foundation::String("iframe-mx0-pl0"));
    EXPECT_EQ(first->getBufferLimit(), 0u);

    // Nobody reads 30 any more: the far request seeks without waiting for it.
    rig.requested.clear();
    first = nullptr;
    rig.request(100);
    EXPECT_EQ(rig.delegate.seeks, (std::vector<std::int32_t>{20, 90}));
}

TEST(SegmentQueueTest, AQueueWithoutLockRefusesRequests)
{
    SegmentQueue::SharedLock none;
    RecordingDelegate delegate(none);
    SegmentQueue queue(delegate, none, "iframe", 40);
    EXPECT_THROW(queue.getSegment(0), Poco::NullPointerException);
}

// The producer may run one piece past the window while the window is not filled to its end;
// then it waits until the window slides far enough, and a seek or a shut-down lets it go with
// its piece dropped.
TEST(SegmentQueueTest, AProducerPastTheWindowWaitsUntilTheWindowMoves)
{
    enum class End
    {
        slide,
        seek,
        shutDown
    };
    for (End how : {End::slide, End::seek, End::shutDown}) {
        SCOPED_TRACE(static_cast<int>(how));
        Rig rig;
        queueLog().take();
        rig.request(5);
        ASSERT_EQ(rig.range(), (std::pair<std::int32_t, std::int32_t>{0, 40}));
        rig.add(0, "I0");
        rig.add(39, "I39");
        rig.add(45, "I45");
        std::atomic<bool> returned{false};
        std::thread producer([&] {
            rig.add(46, "I46");
            returned = true;
        });
        EXPECT_TRUE(waitFor([&] { return logged(queueLog().take(), "Index is out of current bounds. Waiting...") == 1; }));
        EXPECT_FALSE(returned);
        switch (how) {
        case End::slide:
            // 5..45 leaves no room for 46 yet; 10..50 does.
            rig.request(25);
            rig.request(30);
            EXPECT_EQ(rig.range(), (std::pair<std::int32_t, std::int32_t>{10, 50}));
            break;
        case End::seek:
            rig.request(200);
            EXPECT_EQ(rig.range(), (std::pair<std::int32_t, std::int32_t>{190, 230}));
            break;
        case End::shutDown: rig.shutDown(); break;
        }
        producer.join();
        EXPECT_TRUE(returned);
        if (how == End::slide) {
            // 46 was kept: a segment past it is served with it at the end.
            rig.request(48);
            rig.eos();
            EXPECT_EQ(rig.stateOf(48), "I46");
        } else if (how == End::seek) {
            EXPECT_EQ(rig.delegate.seeks, (std::vector<std::int32_t>{0, 190}));
            rig.add(190, "I190");
            rig.add(201, "I201");
            EXPECT_EQ(rig.stateOf(200), "I190");
        }
    }
}
