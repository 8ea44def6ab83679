/*
 * Checks Segment, the buffer between a producer and its readers, with scripted single cases and
 * with free-running threads. A script's producer writes bytes that carry their offset, so a read
 * can be checked for where it began as well as for size and status. Cases that need a waiting
 * reader learn of it from the segment's log line, and only then act. How long a read waits is a
 * static setting of Segment, so the tests that shorten it put the default back.
 */
#include "Server/Transcoding/Segment.h"

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Foundation/AutoPtr.h"
#include "tests/support/Logging/WarningSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Buffer;
using Ombrik::Talveen::Transcoding::Segment;

namespace {

// Bounds waits that should end soon; it is used up only when a thread hangs, so a passing test
// doesn't get slower from it.
constexpr auto generous = std::chrono::seconds(30);

// Counts the "not ready yet, waiting..." lines, so a test acts only once a reader waits.
class WaitLineSink : public Ombrik::Talveen::Logging::Sink
{
public:
    // Runs on whichever thread logs, usually a reader's, so the count changes under the mutex.
    void log(const Ombrik::Talveen::Logging::Category* category,
             const Ombrik::Talveen::Logging::Message& message) override
    {
        if (category->name() != "transcoding.segment" ||
            message.text().str().find("is not ready yet, waiting...") == std::string::npos)
            return;
        std::lock_guard<std::mutex> guard(_mutex);
        ++_count;
        _changed.notify_all();
    }

    int count()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _count;
    }

    // The caller takes count before it starts the reader. A line logged before this wait begins is
    // then still seen, because the predicate compares counts and doesn't depend on the
    // notification.
    bool waitBeyond(int count)
    {
        std::unique_lock<std::mutex> guard(_mutex);
        return _changed.wait_for(guard, generous, [&] { return _count > count; });
    }

    static WaitLineSink& instance()
    {
        // Added to the registry once, so that a line isn't counted twice, and not deleted here, as
        // the registry goes on calling it.
        static WaitLineSink* sink = [] {
            auto* created = new WaitLineSink;
            Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(created);
            return created;
        }();
        return *sink;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
};

struct Read
{
    std::size_t size;
    std::int32_t status;
    // Absolute offset of the first byte returned (bytes carry their offset modulo 251).
    std::size_t from;

    friend bool operator==(const Read& a, const Read& b)
    {
        // A byte tells its offset only modulo 251, so an expected 300 matches a first byte of 49.
        return a.size == b.size && a.status == b.status && a.from % 251 == b.from % 251;
    }
    friend std::ostream& operator<<(std::ostream& out, const Read& read)
    {
        return out << "{size " << read.size << ", status " << read.status << ", from " << read.from << "}";
    }
};

// One segment with a producer whose bytes carry their offset, so reads show what they got.
class SegmentScript
{
public:
    // Index 4 and playlist "main" also appear in the expected warning texts below.
    explicit SegmentScript(std::uint32_t bufferLimit) : segment(new Segment(4, "main", bufferLimit)) {}

    ~SegmentScript()
    {
        // A segment that failed a case must not leave its threads blocked.
        segment->cancel();
        for (auto& producer : producers)
            producer.wait();
    }

    Segment::Bytes bytes(std::size_t count)
    {
        // Numbering goes on over calls: after add(8) the next add(8) brings 8 to 15. Bytes that
        // the segment drops are counted too.
        Segment::Bytes bytes;
        for (std::size_t i = 0; i < count; ++i)
            bytes->push_back(static_cast<unsigned char>((produced + i) % 251));
        produced += count;
        return bytes;
    }

    void add(std::size_t count, bool last = false) { segment->addData(bytes(count), last); }

    Read describe(const Buffer& buffer, std::int32_t status) const
    {
        const auto& got = buffer.getBytes();
        // An empty read has no first byte and reports 0, which is why expected empty reads end in
        // 0.
        std::size_t from = got.isEmpty() ? 0 : got[0];
        for (std::size_t i = 1; i < got.size(); ++i)
            if (got[i] != (from + i) % 251)
                ADD_FAILURE() << "byte " << i << " out of sequence";
        return Read{got.size(), status, from};
    }

    // A read that does not wait: bytes are there, or the pass ends at once (short wait).
    Read read(std::uint64_t offset)
    {
        std::int32_t status = -1;
        Buffer buffer = segment->getDataFromOffset(offset, status);
        return describe(buffer, status);
    }

    // A read that waits, woken by what action does once the reader is inside its wait.
    Read readWokenBy(std::uint64_t offset, const std::function<void()>& action)
    {
        // Longer than the 30 seconds allowed below, so a reader that nobody wakes shows up as a
        // failure and not as an ordinary timeout.
        Segment::setReadWaitForTesting(60000);
        WaitLineSink& sink = WaitLineSink::instance();
        const int before = sink.count();
        auto reader = std::async(std::launch::async, [&] {
            std::int32_t status = -1;
            Buffer buffer = segment->getDataFromOffset(offset, status);
            return describe(buffer, status);
        });
        EXPECT_TRUE(sink.waitBeyond(before)) << "the reader never waited";
        action();
        if (reader.wait_for(generous) != std::future_status::ready) {
            ADD_FAILURE() << "the reader was not woken";
            // Ends the read so that get() can return and the remaining cases can run.
            segment->cancel();
        }
        Read result = reader.get();
        Segment::setReadWaitForTesting(shortWait);
        return result;
    }

    // A producer that should block (bufferLimit mode); joinProducers waits for it.
    void startProducer(std::size_t count)
    {
        // The bytes are made on the calling thread, so produced is never touched by the producer
        // threads and the numbering follows the order of the calls.
        auto bytes = std::make_shared<Segment::Bytes>(this->bytes(count));
        producers.push_back(std::async(std::launch::async, [this, bytes] { segment->addData(*bytes, false); }));
    }

    // Waits until count producers are blocked in addData.
    bool producersBlocked(int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + generous;
        // Polled, and compared for the exact count: with three producers started, two blocked ones
        // are not enough.
        while (segment->blockedWritersForTesting() != count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool joinProducers()
    {
        // On a timeout the futures stay in the list, and the destructor cancels the segment before
        // it waits for them.
        for (auto& producer : producers)
            if (producer.wait_for(generous) != std::future_status::ready)
                return false;
        producers.clear();
        return true;
    }

    // Looks without waiting and without consuming: in bufferLimit mode a read after it still gets
    // the same bytes.
    std::size_t kept() { return segment->waitUntilFinished(false).getSize(); }

    static constexpr long shortWait = 100;
    AutoPtr<Segment> segment;
    std::size_t produced = 0;
    std::vector<std::future<void>> producers;
};

struct SegmentCase
{
    const char* name;
    std::uint32_t bufferLimit;
    std::function<void(SegmentScript&)> script;
    // The complete list in the order logged; an empty list means that the case must not warn at
    // all.
    std::vector<std::string> warnings;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the object's raw
// bytes.
void PrintTo(const SegmentCase& segmentCase, std::ostream* out)
{
    *out << segmentCase.name;
}

// Texts are compared whole, so the blank at the end counts.
const std::string emptyFinish = "Finishing empty segment (index 4, playlist: main) ";
const std::string nonEmptyPause = "Trying to pause non empty segment";
const std::string appendFinished = "Appending data to finished segment (index: 4, playlist: main, current size: 8bytes)";
const std::string skipping = "Segment with bufferLimit - skipping through data";

const std::vector<SegmentCase> segmentCases = {
    {"EmptyReadTimesOutThenGetsTheAppendedBytes", 0,
     [](SegmentScript& s) {
         EXPECT_EQ(s.read(0), (Read{0, Segment::statusTimedOut, 0}));
         s.add(100);
         EXPECT_EQ(s.read(0), (Read{100, Segment::statusMoreData, 0}));
     },
     {}},
    {"ReadsWhileFillingFollowTheProducer", 0,
     [](SegmentScript& s) {
         s.add(30);
         EXPECT_EQ(s.read(10), (Read{20, Segment::statusMoreData, 10}));
         // Offset 30 is the end of what has been produced, so this read has to wait and then gets
         // only the 5 new bytes.
         EXPECT_EQ(s.readWokenBy(30, [&] { s.add(5); }), (Read{5, Segment::statusMoreData, 30}));
         EXPECT_EQ(s.read(35), (Read{0, Segment::statusTimedOut, 0}));
         EXPECT_FALSE(s.segment->isEmpty());
     },
     {}},
    {"FinishedSegmentGivesTheRestWithStatus1", 0,
     [](SegmentScript& s) {
         s.add(1000, true);
         EXPECT_EQ(s.read(0), (Read{1000, Segment::statusFinished, 0}));
         EXPECT_EQ(s.read(999), (Read{1, Segment::statusFinished, 999}));
         // At or past the end of a finished segment a read returns empty with the finished status
         // and doesn't wait, since nothing more is expected.
         EXPECT_EQ(s.read(1000), (Read{0, Segment::statusFinished, 0}));
         EXPECT_EQ(s.read(5000), (Read{0, Segment::statusFinished, 0}));
     },
     {}},
    {"WaitingReaderWokenByFinish", 0,
     [](SegmentScript& s) {
         EXPECT_EQ(s.readWokenBy(0, [&] { s.segment->finish(); }), (Read{0, Segment::statusFinished, 0}));
         EXPECT_TRUE(s.segment->isFinished());
     },
     {emptyFinish}},
    {"WaitingReaderWokenByAFinishingAppend", 0,
     [](SegmentScript& s) {
         s.add(10);
         EXPECT_EQ(s.readWokenBy(10, [&] { s.add(6, true); }), (Read{6, Segment::statusFinished, 10}));
     },
     {}},
    {"CancelDropsTheBytesAndWakesTheReader", 0,
     [](SegmentScript& s) {
         s.add(50);
         // The 50 bytes were already read; the cancel drops them and gives the waiting reader a
         // finished status, so it stops asking.
         EXPECT_EQ(s.readWokenBy(50, [&] { s.segment->cancel(); }), (Read{0, Segment::statusFinished, 0}));
         EXPECT_TRUE(s.segment->isCancelled());
         EXPECT_EQ(s.read(0), (Read{0, Segment::statusFinished, 0}));
     },
     {}},
    {"CancelledSegmentStoresNothing", 0,
     [](SegmentScript& s) {
         s.segment->cancel();
         s.add(20, true);
         EXPECT_TRUE(s.segment->isCancelled());
         EXPECT_TRUE(s.segment->isFinished());
         EXPECT_TRUE(s.segment->isEmpty());
         EXPECT_EQ(s.read(0), (Read{0, Segment::statusFinished, 0}));
     },
     {}},
    {"AppendToFinishedSegmentIsKeptAndWarned", 0,
     [](SegmentScript& s) {
         s.add(8, true);
         s.add(4);
         // The late 4 bytes join the first 8 and make 12; the warning quotes the 8 from before the
         // append.
         EXPECT_EQ(s.read(0), (Read{12, Segment::statusFinished, 0}));
     },
     {appendFinished}},
    {"PausedSegmentHoldsItsReaderUntilUnpause", 0,
     [](SegmentScript& s) {
         s.add(40);
         s.segment->pause();
         EXPECT_TRUE(s.segment->isPaused());
         // Pausing hides the 40 bytes but keeps them: the same read gets them all after the
         // unpause.
         EXPECT_EQ(s.read(0), (Read{0, Segment::statusTimedOut, 0}));
         s.segment->unpause();
         EXPECT_TRUE(s.segment->isUnpaused());
         EXPECT_EQ(s.read(0), (Read{40, Segment::statusMoreData, 0}));
     },
     {nonEmptyPause}},
    {"UnpauseWakesTheWaitingReader", 0,
     [](SegmentScript& s) {
         s.segment->pause();
         s.add(7);
         EXPECT_EQ(s.readWokenBy(0, [&] { s.segment->unpause(); }), (Read{7, Segment::statusMoreData, 0}));
     },
     {}},
    {"AppendWakesAPausedReaderEmptyHanded", 0,
     [](SegmentScript& s) {
         s.segment->pause();
         // The wake-up is not a timeout: the status says more data, so the reader asks again,
         // although the pause still withholds the 9 bytes.
         EXPECT_EQ(s.readWokenBy(0, [&] { s.add(9); }), (Read{0, Segment::statusMoreData, 0}));
         EXPECT_EQ(s.readWokenBy(0, [&] { s.segment->finish(); }), (Read{0, Segment::statusMoreData, 0}));
         // Finished while paused: still held back, the bytes kept for the unpause.
         EXPECT_EQ(s.read(0), (Read{0, Segment::statusTimedOut, 0}));
         s.segment->unpause();
         EXPECT_EQ(s.read(0), (Read{9, Segment::statusFinished, 0}));
     },
     {}},
    {"CancelClearsAPause", 0,
     [](SegmentScript& s) {
         s.segment->pause();
         EXPECT_EQ(s.readWokenBy(0, [&] { s.segment->cancel(); }), (Read{0, Segment::statusFinished, 0}));
         EXPECT_FALSE(s.segment->isPaused());
     },
     {}},
    {"ResetOfAPausedSegmentMakesItNewAgain", 0,
     [](SegmentScript& s) {
         s.segment->pause();
         s.add(12, true);
         s.segment->setFlaggedForRemoval(true);
         s.segment->resetPaused();
         EXPECT_TRUE(s.segment->isEmpty());
         EXPECT_FALSE(s.segment->isFinished());
         EXPECT_FALSE(s.segment->isPaused());
         EXPECT_FALSE(s.segment->isFlaggedForRemoval());
         EXPECT_EQ(s.read(0), (Read{0, Segment::statusTimedOut, 0}));
         s.add(3);
         // The 3 bytes sit at offset 0 of the renewed segment but carry 12 to 14, because the
         // script's numbering runs on past the dropped 12.
         EXPECT_EQ(s.read(0), (Read{3, Segment::statusMoreData, 12}));
     },
     {}},
    {"ResetOfASegmentThatIsNotPausedChangesNothing", 0,
     [](SegmentScript& s) {
         s.add(12);
         s.segment->pause();
         s.segment->unpause();
         s.segment->finish();
         s.segment->setFlaggedForRemoval(true);
         // Being unpaused again is enough for the reset to do nothing: bytes, finished state and
         // removal flag all stay.
         s.segment->resetPaused();
         EXPECT_TRUE(s.segment->isUnpaused());
         EXPECT_TRUE(s.segment->isFlaggedForRemoval());
         EXPECT_EQ(s.read(0), (Read{12, Segment::statusFinished, 0}));
     },
     {nonEmptyPause}},
    {"BufferLimitBlocksTheProducerUntilAReadConsumes", 10,
     [](SegmentScript& s) {
         // The limit is checked before the append: at 8, below 10, the second 8 still go in and
         // make 16, so only the third append blocks.
         s.add(8);
         s.add(8);
         s.startProducer(8);
         ASSERT_TRUE(s.producersBlocked(1));
         EXPECT_EQ(s.kept(), 16u);
         EXPECT_EQ(s.read(0), (Read{16, Segment::statusMoreData, 0}));
         ASSERT_TRUE(s.joinProducers());
         EXPECT_EQ(s.read(16), (Read{8, Segment::statusMoreData, 16}));
         // Consuming doesn't make the segment empty in this sense: isEmpty stays false while kept
         // gives 0.
         EXPECT_FALSE(s.segment->isEmpty());
         EXPECT_EQ(s.kept(), 0u);
     },
     {}},
    {"BufferLimitReadAheadSkipsAndConsumesTheSkippedBytes", 10,
     [](SegmentScript& s) {
         s.add(8);
         s.add(8);
         EXPECT_EQ(s.read(0), (Read{16, Segment::statusMoreData, 0}));
         s.add(8);
         // Bytes 16 to 23 are held. Reading at 20 skips 16 to 19, which are gone afterwards, and
         // returns 20 to 23, so the next read finds data at 24.
         EXPECT_EQ(s.read(20), (Read{4, Segment::statusMoreData, 20}));
         s.add(2);
         EXPECT_EQ(s.read(24), (Read{2, Segment::statusMoreData, 24}));
     },
     {skipping}},
    {"BufferLimitReaderBehindTheBufferGetsWhatIsUnread", 10,
     [](SegmentScript& s) {
         s.add(8);
         EXPECT_EQ(s.read(0), (Read{8, Segment::statusMoreData, 0}));
         s.add(5);
         // Bytes 0 to 7 were consumed by the first read, so offset 3 can't be served and the read
         // starts at the oldest byte left, 8.
         EXPECT_EQ(s.read(3), (Read{5, Segment::statusMoreData, 8}));
     },
     {}},
    {"BufferLimitFinishReleasesTheProducer", 10,
     [](SegmentScript& s) {
         s.add(11);
         s.startProducer(3);
         ASSERT_TRUE(s.producersBlocked(1));
         s.segment->finish();
         ASSERT_TRUE(s.joinProducers());
         // The blocked 3 bytes are stored after the finish, 11 + 3 = 14, and without the warning
         // for appending to a finished segment.
         EXPECT_EQ(s.read(0), (Read{14, Segment::statusFinished, 0}));
     },
     {}},
    {"BufferLimitCancelReleasesTheProducerWithoutStoring", 10,
     [](SegmentScript& s) {
         s.add(11);
         s.startProducer(3);
         // Two producers, so that a cancel which wakes only one of them is noticed.
         s.startProducer(3);
         ASSERT_TRUE(s.producersBlocked(2));
         s.segment->cancel();
         ASSERT_TRUE(s.joinProducers());
         EXPECT_TRUE(s.segment->isEmpty());
         EXPECT_EQ(s.read(0), (Read{0, Segment::statusFinished, 0}));
     },
     {}},
    {"BufferLimitReadReturnsWhileAReleasedProducerBlocksAgain", 10,
     [](SegmentScript& s) {
         s.add(16);
         s.startProducer(8);
         s.startProducer(8);
         s.startProducer(8);
         ASSERT_TRUE(s.producersBlocked(3));
         // Two of the released producers fill the buffer again; the third blocks anew, and
         // the read must not wait for it.
         EXPECT_EQ(s.read(0), (Read{16, Segment::statusMoreData, 0}));
         // Checked straight after the read, so the read must return only when the released
         // producers have refilled the buffer: 0 to 8 to 16, with the third one held at 16.
         EXPECT_EQ(s.kept(), 16u);
         EXPECT_EQ(s.segment->blockedWritersForTesting(), 1);
         std::int32_t status = -1;
         // The producers appended in any order, so only the size is checked.
         EXPECT_EQ(s.segment->getDataFromOffset(16, status).getSize(), 16u);
         ASSERT_TRUE(s.joinProducers());
         // The second read took 16 bytes and let the last producer in with its 8.
         EXPECT_EQ(s.kept(), 8u);
     },
     {}},
    {"PausingInBufferLimitModeWarns", 10, [](SegmentScript& s) { s.segment->pause(); },
     {"Pausing segment with bufferLimit is undefined behavior"}},
};

class SegmentEdgeCases : public ::testing::TestWithParam<SegmentCase>
{
protected:
    // Set for each case and undone in TearDown, which GoogleTest also runs after a failed
    // assertion, so a failure doesn't leave the short wait to later tests.
    void SetUp() override { Segment::setReadWaitForTesting(SegmentScript::shortWait); }
    void TearDown() override { Segment::setReadWaitForTesting(Segment::defaultReadWaitMilliseconds); }
};

TEST_P(SegmentEdgeCases, Script)
{
    auto& warnings = Ombrik::TestSupport::warningsOf("transcoding.segment");
    {
        SegmentScript script(GetParam().bufferLimit);
        GetParam().script(script);
        // Taken while the script is alive, so that what its destructor's cancel may log isn't
        // compared.
        EXPECT_EQ(warnings.take(), GetParam().warnings);
    }
    // Drops whatever the script's destruction logged, or the next case would find it among its own
    // warnings.
    warnings.take();
}

// GoogleTest takes only unique names made of letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Segment, SegmentEdgeCases, ::testing::ValuesIn(segmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentTest, WaitUntilFinishedBlocksUntilTheSegmentEnds)
{
    struct Ending
    {
        const char* name;
        bool pause;
        std::function<void(Segment&)> end;
        std::size_t expected;
    };
    // The last append brings no bytes, so the 6 from before remain; cancelling drops them, and
    // finishing while paused still withholds them.
    const std::vector<Ending> endings = {
        {"finish", false, [](Segment& s) { s.finish(); }, 6},
        {"last append", false, [](Segment& s) { s.addData(Segment::Bytes(), true); }, 6},
        {"cancel", false, [](Segment& s) { s.cancel(); }, 0},
        {"finish while paused", true, [](Segment& s) { s.finish(); }, 0},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        AutoPtr<Segment> segment(new Segment(1, "audio", 0));
        Segment::Bytes bytes;
        bytes->assign(6, 0x47);
        segment->addData(bytes, false);
        if (ending.pause)
            segment->pause();
        EXPECT_EQ(segment->waitUntilFinished(false).getSize(), ending.pause ? 0u : 6u);

        auto waiter = std::async(std::launch::async, [&] { return segment->waitUntilFinished(true).getSize(); });
        // Unpause and appends wake the waiter, which must go on waiting for the end.
        if (!ending.pause) {
            // The extra wake-ups are left out for the paused ending, as the unpause would release
            // its bytes and change the expected 0.
            segment->pause();
            segment->unpause();
        }
        // A waiter that took a wake-up for the end would be ready within these 50 ms.
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        ending.end(*segment);
        ASSERT_EQ(waiter.wait_for(generous), std::future_status::ready);
        EXPECT_EQ(waiter.get(), ending.expected);
    }
}

// Several readers follow one producer from the first byte to the last: each ends with status 1
// and exactly the produced bytes, whatever the interleaving.
TEST(SegmentTest, ConcurrentReadersFollowTheProducer)
{
    // Short, so that a reader which catches up with the producer also goes through the timeout
    // path.
    Segment::setReadWaitForTesting(20);
    AutoPtr<Segment> segment(new Segment(0, "main", 0));
    constexpr std::size_t chunks = 300;
    constexpr std::size_t chunkSize = 188;

    auto readAll = [&] {
        std::vector<unsigned char> got;
        std::int32_t status = Segment::statusMoreData;
        while (status != Segment::statusFinished) {
            // The bytes got so far give the next offset, so a timeout, which adds nothing, just
            // repeats the same read.
            Buffer buffer = segment->getDataFromOffset(got.size(), status);
            got.insert(got.end(), buffer.getBytes().begin(), buffer.getBytes().end());
        }
        return got;
    };
    std::vector<std::future<std::vector<unsigned char>>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(std::async(std::launch::async, readAll));

    std::vector<unsigned char> produced;
    for (std::size_t c = 0; c < chunks; ++c) {
        Segment::Bytes bytes;
        // Neighbouring chunks start 7 apart, so a chunk lost, doubled or swapped with its
        // neighbour changes the result.
        for (std::size_t i = 0; i < chunkSize; ++i)
            bytes->push_back(static_cast<unsigned char>((c * 7 + i) & 0xff));
        produced.insert(produced.end(), bytes.begin(), bytes.end());
        // The last chunk carries the finish itself; without it the readers would loop forever.
        segment->addData(bytes, c + 1 == chunks);
        if (c % 50 == 0)
            std::this_thread::yield();
    }
    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(generous), std::future_status::ready);
        // Compared inside EXPECT_TRUE so that a failure doesn't print two vectors of up to 56400
        // bytes.
        EXPECT_TRUE(reader.get() == produced);
    }
    Segment::setReadWaitForTesting(Segment::defaultReadWaitMilliseconds);
}

// A bounded segment between a fast producer and a reader: every byte arrives once and in
// order, and the producer never holds more than the limit plus one chunk.
TEST(SegmentTest, BufferLimitStreamsEveryByteOnce)
{
    Segment::setReadWaitForTesting(20);
    // At 1000 bytes the producer may still add a chunk, at 1100 it blocks; the bound checked at
    // the end is 1124.
    AutoPtr<Segment> segment(new Segment(0, "main", 1024));
    constexpr std::size_t chunks = 500;
    constexpr std::size_t chunkSize = 100;

    auto producer = std::async(std::launch::async, [&] {
        for (std::size_t c = 0; c < chunks; ++c) {
            Segment::Bytes bytes;
            // The pattern runs on over chunk borders, so the byte at offset 300 is 49 wherever the
            // reads cut the stream.
            for (std::size_t i = 0; i < chunkSize; ++i)
                bytes->push_back(static_cast<unsigned char>((c * chunkSize + i) % 251));
            segment->addData(bytes, c + 1 == chunks);
        }
    });
    std::size_t offset = 0;
    std::size_t mostKept = 0;
    bool inOrder = true;
    std::int32_t status = Segment::statusMoreData;
    while (status != Segment::statusFinished) {
        // Sampled before each read, when the buffer is fullest from the reader's side; the look
        // itself frees no room for the producer.
        mostKept = std::max(mostKept, segment->waitUntilFinished(false).getSize());
        Buffer buffer = segment->getDataFromOffset(offset, status);
        for (unsigned char byte : buffer.getBytes())
            inOrder = inOrder && byte == offset++ % 251;
    }
    ASSERT_EQ(producer.wait_for(generous), std::future_status::ready);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(offset, chunks * chunkSize);
    EXPECT_LE(mostKept, 1024u + chunkSize);
    // Later tests in the process share this setting.
    Segment::setReadWaitForTesting(Segment::defaultReadWaitMilliseconds);
}

} // namespace
