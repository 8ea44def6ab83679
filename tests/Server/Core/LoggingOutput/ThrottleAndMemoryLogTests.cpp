/*
 * Tests how a memory profile folds repeated messages into summaries and how it stores messages
 * under ids, up to a capacity. The first message of a kind is kept at once and its repeats are
 * counted, until a different message from the same thread or a flush on the run loop writes the
 * summary. The fixture therefore starts the run loop and shortens the timings, which are shared by
 * the whole process. Later tests destroy profiles during a flush and log from several threads at
 * once; those that could deadlock end the process instead of hanging.
 */
#include "LoggingOutputTestSupport.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include "Server/Core/LoggingOutput/MemoryLoggingProfile.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <Poco/Thread.h>

#include <Poco/ErrorHandler.h>
#include <Poco/Event.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace LoggingOutputTest;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::List;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Logging::MemoryLog;
using Ombrik::Talveen::Logging::MemoryLoggingProfile;
using Ombrik::Talveen::Logging::ThrottledLoggingProfile;

namespace {

// Window 400 ms and flush 100 ms stand for the real 5 s and 1000 ms.
constexpr Poco::Timestamp::TimeDiff kWindow = 400000;
// In milliseconds, while the window is in microseconds as Poco time differences are; hence the
// division by 1000 where a test sleeps past the window.
constexpr unsigned kFlushMs = 100;

class ThrottleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Summaries that no later message pushes out are written by a task on the run loop, so
        // without it the flush tests would time out.
        Ombrik::TestSupport::ensureRunLoop();
    }

    void SetUp() override { ThrottledLoggingProfile::setTimingForTesting(kWindow, kFlushMs); }

    // Puts the real timings back, as the short ones would otherwise apply to later tests in the
    // same process.
    void TearDown() override { ThrottledLoggingProfile::setTimingForTesting(5000000, 1000); }

    void log(const Message& m) { m_profile->log(category("core.throttle"), m); }

    std::vector<std::string> texts() const
    {
        List<MemoryLog::MessageItem> items(m_profile->messagesSince(0));
        std::vector<std::string> result;
        for (const auto& item : items) {
            result.push_back(item.message.text().str());
        }
        return result;
    }

    // Waits until the kept texts reach count (the flush runs on the run loop), bounded.
    std::vector<std::string> textsAfterFlush(std::size_t count) const
    {
        const Poco::Timestamp start;
        // After 30 seconds the loop gives up and returns what is there, so the caller's comparison
        // fails and shows the texts.
        while (texts().size() < count && start.elapsed() < 30 * Poco::Timespan::SECONDS) {
            Poco::Thread::sleep(10);
        }
        return texts();
    }

    AutoPtr<MemoryLoggingProfile> m_profile{new MemoryLoggingProfile("memory.test", 1000)};
};

} // namespace

TEST_F(ThrottleTest, RepeatsAreSummarisedByTheFlush)
{
    m_profile->setThreshold(7);
    for (int i = 0; i < 10; ++i) {
        log(message(4, "again"));
    }
    // Checked right after logging, before the flush is due: the first message is stored, the other
    // nine are merely counted.
    EXPECT_EQ(texts(), std::vector<std::string>{"again"});
    EXPECT_EQ(textsAfterFlush(2), (std::vector<std::string>{"again", "again (repeated 9 times)"}));
}

TEST_F(ThrottleTest, DifferentMessageWritesSummaryFirst)
{
    m_profile->setThreshold(7);
    log(message(4, "A"));
    log(message(4, "A"));
    log(message(4, "B"));
    // The summary goes in ahead of B, so the log keeps the order of events. A single repeat gets a
    // summary too.
    EXPECT_EQ(texts(), (std::vector<std::string>{"A", "A (repeated 1 times)", "B"}));
}

TEST_F(ThrottleTest, SameMessageAfterTheWindowWithoutRepeatsIsNotWrittenAgain)
{
    m_profile->setThreshold(7);
    log(message(4, "once"));
    // Sleeps 500 ms, past the 400 ms window, so the second message arrives when the first has aged
    // out. With no repeats counted in between, it must still not be stored in full again.
    Poco::Thread::sleep(kWindow / 1000 + 100);
    log(message(4, "once"));
    EXPECT_EQ(texts(), std::vector<std::string>{"once"});
}

TEST_F(ThrottleTest, MessagesDifferingOnlyInFunctionAreRepeats)
{
    m_profile->setThreshold(7);
    log(message(4, "x"));
    // Differs from the message before in the function name alone, so it is counted as a repeat.
    log(Message(Message::Info, "/src/Server.cpp", 42, "other", "Ns::Class::f", nullptr, LoggingContext(), String("x")));
    // A new line number makes it a different message, even with the same text: it pushes out the
    // summary and is stored itself.
    log(message(4, "x", 43));
    EXPECT_EQ(texts(), (std::vector<std::string>{"x", "x (repeated 1 times)", "x"}));
}

TEST_F(ThrottleTest, ThreadsAreIndependentAndNoSummaryIsLost)
{
    m_profile->setThreshold(7);
    // These fix the order: both T messages are logged before U, and the first thread ends after U.
    Poco::Event firstLogged, secondDone;
    // The first thread stays alive until the second has logged, so their ids differ.
    std::thread first([&] {
        log(message(4, "T"));
        log(message(4, "T"));
        firstLogged.set();
        secondDone.wait();
    });
    firstLogged.wait();
    // Another thread's different message must not drop the first thread's pending summary.
    std::thread second([&] { log(message(4, "U")); });
    second.join();
    secondDone.set();
    first.join();
    const auto kept = textsAfterFlush(3);
    // Repeats are tracked per thread, so U does not push out T's summary; that follows later with
    // the flush.
    EXPECT_EQ(kept, (std::vector<std::string>{"T", "U", "T (repeated 1 times)"}));
}

TEST_F(ThrottleTest, ProfileCanBeDestroyedWithAFlushPending)
{
    // Static because a local struct cannot use the function's ordinary local variables.
    static std::atomic<int> written{0};
    struct CountingProfile : MemoryLoggingProfile
    {
        CountingProfile() : MemoryLoggingProfile("memory.counting", 10) {}
        void writeMessage(const Category* c, const Message& m) override
        {
            ++written;
            MemoryLoggingProfile::writeMessage(c, m);
        }
    };
    AutoPtr<CountingProfile> profile(new CountingProfile());
    profile->setThreshold(7);
    profile->log(category("core"), message(4, "pending"));
    profile->log(category("core"), message(4, "pending"));
    // Drops the last reference while one repeat is still counted and its flush is due.
    profile = nullptr;
    Poco::Thread::sleep(kFlushMs * 3);
    // The one write is the first message; the pending repeat is given up together with the
    // profile.
    EXPECT_EQ(written.load(), 1) << "no flush ran on the destroyed profile";
}

// Holds a flush in the middle of its write, releases the profile from another thread, and checks
// that the destructor of the derived class does not run until the write has returned.
TEST_F(ThrottleTest, ReleaseWaitsForAFlushThatIsWriting)
{
    // What the derived profile's writes see; it outlives the profile.
    struct Trace
    {
        Poco::Event flushWriting;
        Poco::Event releaseFlush;
        std::atomic<bool> derivedDestroyed{false};
        std::atomic<int> writesAfterDestruction{0};
    } trace;
    struct SlowProfile : MemoryLoggingProfile
    {
        explicit SlowProfile(Trace& trace) : MemoryLoggingProfile("memory.slow", 10), trace(trace) {}
        ~SlowProfile() override { trace.derivedDestroyed = true; }
        void writeMessage(const Category* c, const Message& m) override
        {
            // Only a summary contains this word, so the first message passes straight through and
            // the flush stops here.
            if (m.text().str().find("repeated") != std::string::npos) {
                trace.flushWriting.set();
                trace.releaseFlush.wait();
            }
            // A write that wakes up after the destructor has run must not touch the stored log any
            // more, so it is counted and left there.
            if (trace.derivedDestroyed) {
                ++trace.writesAfterDestruction;
                return;
            }
            MemoryLoggingProfile::writeMessage(c, m);
        }
        Trace& trace;
    };
    // A plain pointer, so that the thread below gives up the single reference by calling release()
    // at a chosen moment.
    auto* profile = new SlowProfile(trace);
    profile->setThreshold(7);
    profile->log(category("core"), message(4, "slow"));
    profile->log(category("core"), message(4, "slow"));
    ASSERT_TRUE(trace.flushWriting.tryWait(30000)) << "the flush wrote its summary";

    std::thread releasing([profile] { profile->release(); });
    // Long enough for a release that does not wait to have destroyed the derived part.
    Poco::Thread::sleep(200);
    EXPECT_FALSE(trace.derivedDestroyed) << "the profile stays whole while its flush writes";
    // Must come before the join: the release is waiting for the flush, and the flush is waiting
    // for this event.
    trace.releaseFlush.set();
    releasing.join();
    EXPECT_TRUE(trace.derivedDestroyed);
    EXPECT_EQ(trace.writesAfterDestruction.load(), 0);
}

TEST_F(ThrottleTest, LoggingFromTheLoopThreadWhileAnotherThreadRepeatsFinishes)
{
    // The loop thread logs through the same profile from the error handler (a completion
    // handler of a task throws), while another thread's repeats move the flush on the loop.
    class LoggingErrorHandler : public Poco::ErrorHandler
    {
    public:
        explicit LoggingErrorHandler(MemoryLoggingProfile& profile) : m_profile(profile) {}
        void exception(const Poco::Exception&) override { report(); }
        void exception(const std::exception&) override { report(); }
        void exception() override { report(); }
        std::atomic<int> reports{0};

    private:
        void report()
        {
            // Runs on the loop thread when a completion handler throws there, so the profile is
            // entered from inside the loop's own error handling.
            ++reports;
            m_profile.log(category("core"), message(2, "handler failed"));
        }
        MemoryLoggingProfile& m_profile;
    } handler(*m_profile);
    m_profile->setThreshold(7);
    Poco::ErrorHandler* previous = Poco::ErrorHandler::set(&handler);

    std::atomic<bool> finished{false};
    std::thread repeating([&] {
        while (!finished) {
            log(message(4, "same again"));
        }
    });
    std::thread scheduling([&] {
        struct Task
        {
            static void nothing() {}
        };
        for (int i = 0; i < 300; ++i) {
            Ombrik::Foundation::Future<void> done =
                Ombrik::Foundation::RunLoop::instance().schedule(Ombrik::Foundation::Callback<void>(&Task::nothing), 1);
            try {
                // Throws on purpose. If the task is still pending, the handler runs on the loop
                // and the exception ends up in the error handler above.
                done.whenDone([] { throw std::runtime_error("completion handler failed"); });
            } catch (const std::runtime_error&) {
                // The task had already completed: the handler ran here.
            }
            // Takes one task at a time, so the 300 rounds are spread over the time in which the
            // other thread keeps repeating.
            done.wait(30000);
        }
    });
    Poco::Event joined;
    // A thread cannot be joined with a time limit, so a helper does the joining and the test waits
    // for its event, for two minutes at most.
    std::thread watch([&] {
        scheduling.join();
        // Stops the repeating thread once the scheduling is over; joining it earlier would never
        // return.
        finished = true;
        repeating.join();
        joined.set();
    });
    if (!joined.tryWait(120000)) {
        ADD_FAILURE() << "logging and the run loop are deadlocked";
        // Deadlocked threads can never be joined, and leaving the test would destroy them
        // unjoined, so the process ends here without running destructors.
        std::_Exit(1);
    }
    watch.join();
    // Let the last task's handler finish before the handler object goes.
    Ombrik::Foundation::RunLoop::instance().post(Ombrik::Foundation::Callback<void>(+[] {})).wait(30000);
    // Poco keeps a bare pointer, so the old handler has to be back before this local one is
    // destroyed.
    Poco::ErrorHandler::set(previous);
    EXPECT_GT(handler.reports.load(), 0);
    const std::vector<std::string> kept = texts();
    EXPECT_NE(std::find(kept.begin(), kept.end(), "handler failed"), kept.end());
}

TEST_F(ThrottleTest, ADelegateThatLogsDuringAFlushWhileAnotherThreadRepeatsFinishes)
{
    // Inside the flush, on the loop thread, the delegate logs repeats of its own, which move the
    // flush, while the other thread's next burst of repeats moves it as well.
    struct Relogging : MemoryLog::Delegate
    {
        MemoryLoggingProfile* profile = nullptr;
        // Written by the repeating thread and read on the loop thread, hence atomic. Until it is
        // set, it equals the id of no running thread.
        std::atomic<std::thread::id> repeater;
        std::atomic<int> flushes{0};
        void memoryLogChanged(MemoryLog* log) override
        {
            List<MemoryLog::MessageItem> items(log->messagesSince(0));
            // Goes on only if the call comes from another thread than the repeating one and the
            // newest item is a summary. The counter is reached after both checks, so it counts
            // just these calls; beyond 21 the delegate stops logging.
            if (std::this_thread::get_id() == repeater ||
                items->back().message.text().str().find("(repeated") == std::string::npos || flushes++ > 20)
                return;
            // Keeps the flush busy long enough for the other thread to start its next burst.
            Poco::Thread::sleep(100);
            // After the first, the messages are repeats, so they ask for a new flush while the
            // current one is still running.
            for (int i = 0; i < 3; ++i)
                profile->log(category("core"), message(4, "from the flush"));
        }
    } delegate;
    delegate.profile = m_profile.get();
    m_profile->setThreshold(7);
    m_profile->addDelegate(&delegate);
    std::atomic<bool> finished{false};
    std::thread repeating([&] {
        delegate.repeater = std::this_thread::get_id();
        // Bursts, with pauses in which the flush comes due.
        while (!finished) {
            const Poco::Timestamp burst;
            while (burst.elapsed() < 200000)
                log(message(4, "again and again"));
            // The pause of 120 ms is slightly longer than the flush delay, so the flush runs
            // before the next burst starts.
            Poco::Thread::sleep(kFlushMs + 20);
        }
    });
    Poco::Event joined;
    std::thread watch([&] {
        Ombrik::TestSupport::waitFor([&] { return delegate.flushes > 3; });
        finished = true;
        repeating.join();
        joined.set();
    });
    if (!joined.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds)) {
        ADD_FAILURE() << "the flush and a logging thread are deadlocked";
        std::_Exit(1);
    }
    watch.join();
    EXPECT_GT(delegate.flushes.load(), 3);
    // The delegate is a local object and the profile outlives it, so it has to be taken out first.
    m_profile->removeDelegate(&delegate);
}

TEST(MemoryLogTest, KeepsTheNewestItemsAndTellsDelegates)
{
    struct Counter : MemoryLog::Delegate
    {
        int calls = 0;
        void memoryLogChanged(MemoryLog*) override { ++calls; }
    } counter, removed;

    AutoPtr<MemoryLoggingProfile> profile(new MemoryLoggingProfile("memory.cap", 1000));
    profile->setThreshold(7);
    profile->addDelegate(&counter);
    profile->addDelegate(&removed);
    // Added twice and removed once, the delegate must be gone altogether; it is expected to hear
    // nothing.
    profile->addDelegate(&removed);
    profile->removeDelegate(&removed);
    for (int i = 0; i < 1500; ++i) {
        // The texts all differ, so none is folded and each call stores one item and tells the
        // delegate once.
        profile->log(category("core"), message(4, ("m" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(counter.calls, 1500);
    EXPECT_EQ(removed.calls, 0);

    // Of the ids 0 to 1499 the newest thousand remain, 500 to 1499. The given id is included:
    // since 1400 returns 1400 to 1499, which is 100 items, and since 2000 returns none, so its
    // first id is not used.
    struct Case
    {
        int since;
        std::size_t count;
        int firstId;
    } cases[] = {{1400, 100, 1400}, {0, 1000, 500}, {2000, 0, -1}};
    for (const Case& c : cases) {
        List<MemoryLog::MessageItem> items(profile->messagesSince(c.since));
        ASSERT_EQ(items.size(), c.count) << c.since;
        if (c.count > 0) {
            EXPECT_EQ(items->front().id, c.firstId);
            EXPECT_EQ(items->back().id, 1499);
            EXPECT_EQ(items->back().message.text().str(), "m1499");
        }
    }
}

TEST(MemoryLogTest, RegistryListsLiveMemoryLogs)
{
    // Compares addresses without following them, so it can also be asked about a log that has been
    // destroyed.
    auto contains = [](MemoryLog* log) {
        auto logs = MemoryLog::memoryLogs();
        return std::find(logs.begin(), logs.end(), log) != logs.end();
    };
    MemoryLog* raw = nullptr;
    {
        AutoPtr<MemoryLoggingProfile> profile(new MemoryLoggingProfile("memory.reg", 10));
        raw = profile.get();
        EXPECT_TRUE(contains(raw));
        EXPECT_EQ(raw->name().str(), "memory.reg");
        EXPECT_EQ(raw->capacity(), 10);
    }
    // The profile went with the block above, and its entry in the registry must have gone with it.
    EXPECT_FALSE(contains(raw));
}
