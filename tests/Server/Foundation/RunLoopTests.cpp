/*
 * Drives the run loop that executes posted and delayed tasks on one thread, and checks order, ids,
 * cancellation, failures and shutdown. Each test adds callbacks to the loop and follows them
 * through the returned futures, while a shared recorder notes the order in which they ran. A gate
 * task can block the loop so that several tasks queue up before any is picked. Most tests run a
 * private loop on the fixture's thread; the last two use the process-wide loop, which has to be
 * initialized before use.
 */
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Foundation;

namespace {

// Upper limit in milliseconds for waits that should end much sooner; it turns a hang into a
// failure.
constexpr long kWait = 10000;

// Tasks of the tests: each records its name when it runs.
class Recorder : public RefCountedObject
{
public:
    // Recorders live in the fixture or on the stack, so a count of zero must not delete them.
    void deleteThis() override {}

    void record(const std::string& name)
    {
        // The loop thread records while the test thread reads, so both take the lock and names()
        // returns a copy.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names.push_back(name);
    }

    std::vector<std::string> names()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_names;
    }

    Callback<void> task(const std::string& name)
    {
        // With these policies a queued task does not keep the recorder alive: one release() after
        // posting is enough to make it dying, and the task is then cancelled instead of run.
        return Callback<void, TypeList<std::string, NullType>>(this, &Recorder::record,
                                                              DoNothingOwnershipPolicy<Recorder>(),
                                                              ReferenceOwnershipPolicy<Recorder>())
            .bind(name);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
};

// Occupies the loop until opened.
class Gate
{
public:
    void hold()
    {
        // Signals first and then blocks, so a test that has seen entered knows the loop is inside
        // this task and can start no other.
        entered.set();
        opened.wait();
    }

    Callback<void> task()
    {
        // Gate has no reference count, so neither policy may touch it; it must outlive the task.
        return Callback<void>(this, &Gate::hold, DoNothingOwnershipPolicy<Gate>(), DoNothingOwnershipPolicy<Gate>());
    }

    Poco::Event entered;
    Poco::Event opened;
};

struct RunLoopTest : ::testing::Test
{
    // body refers to loop and so comes after it; members are destroyed in reverse order.
    RunLoop loop;
    Recorder recorder;
    Poco::RunnableAdapter<RunLoop> body{loop, &RunLoop::run};
    Poco::Thread thread;

    // Lets a test join the thread itself, after which the join in TearDown() does nothing.
    bool started = false;

    void start()
    {
        thread.start(body);
        started = true;
    }

    void join()
    {
        if (started) {
            thread.join();
            started = false;
        }
    }

    void TearDown() override
    {
        // The stop has to come first, since the thread ends only when run() returns.
        loop.stop(true);
        join();
    }

    // Holds the loop until the returned gate is opened.
    void occupy(Gate& gate)
    {
        loop.post(gate.task());
        // A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(gate.entered.tryWait(kWait));
    }
};

} // namespace

TEST_F(RunLoopTest, TasksRunByDueTimeThenByListPosition)
{
    start();
    Future<void> later = loop.schedule(recorder.task("200"), 200);
    Future<void> sooner = loop.schedule(recorder.task("100"), 100);
    later.wait(kWait);
    sooner.wait(kWait);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"100", "200"}));

    // Both due while the loop is busy: the one scheduled first runs first.
    Gate gate;
    occupy(gate);
    // Due after 30 and 10 ms, and both overdue after the 60 ms sleep. The loop then goes by list
    // position, so "first" runs although "second" was due earlier.
    Future<void> first = loop.schedule(recorder.task("first"), 30);
    Future<void> second = loop.schedule(recorder.task("second"), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    gate.opened.set();
    second.wait(kWait);
    first.wait(kWait);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"100", "200", "first", "second"}));
}

TEST_F(RunLoopTest, PostedTasksRunFirst)
{
    start();
    Gate gate;
    occupy(gate);
    Future<void> scheduled = loop.schedule(recorder.task("scheduled"), 50);
    loop.post(recorder.task("tail"));
    // true puts the task at the head of the list, ahead of "tail", which was posted before it. The
    // delayed task runs last, so once it is done front can be checked without a wait.
    Future<void> front = loop.post(recorder.task("front"), true);
    gate.opened.set();
    scheduled.wait(kWait);
    EXPECT_TRUE(front.isDone());
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"front", "tail", "scheduled"}));
}

TEST_F(RunLoopTest, IdsAndCancellation)
{
    // The loop is not started yet, so no task can run while the ids are checked. Ids count up from
    // 1, so 0 and 99 match nothing and cancel() returns false.
    Poco::Int64 first = 0;
    Poco::Int64 second = 0;
    Future<void> cancelled = loop.schedule(recorder.task("cancelled"), 60000, &first);
    Future<bool> posted = loop.post(Callback<bool>(), false, &second);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_FALSE(loop.cancel(0));
    EXPECT_FALSE(loop.cancel(99));

    EXPECT_TRUE(loop.cancel(first));
    EXPECT_TRUE(cancelled.isDone());
    EXPECT_TRUE(cancelled.isCancelled());
    EXPECT_FALSE(loop.cancel(first));

    start();
    // The empty callback still completes its future, and a finished task can no longer be
    // cancelled.
    posted.wait(kWait);
    EXPECT_FALSE(loop.cancel(second));
    EXPECT_TRUE(recorder.names().empty());
}

TEST_F(RunLoopTest, NegativeDelayIsRefused)
{
    // The bad delay is reported to the caller at once, not through a future.
    EXPECT_THROW(loop.schedule(recorder.task("never"), -1), Poco::InvalidArgumentException);
}

TEST_F(RunLoopTest, DelaysBeyondThirtyTwoBitsOfMicrosecondsDoNotWrap)
{
    start();
    Poco::Int64 id = 0;
    // 4294968 ms is 704 µs past 2^32 µs: wrapped, it would be due at once.
    Future<void> far = loop.schedule(recorder.task("far"), 4294968, &id);
    // Gives a wrapped delay time to show itself by running "far". The cancel at the end succeeds
    // only if that task is still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop.post(recorder.task("near")).wait(kWait);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"near"}));
    EXPECT_TRUE(loop.cancel(id));
}

namespace {

// A task that schedules another task and, on the loop thread, waits for tasks.
class Nesting : public RefCountedObject
{
public:
    Nesting(RunLoop& loop, Recorder& recorder) : m_loop(loop), m_recorder(recorder) {}
    void deleteThis() override {}

    void scheduleAndReturn()
    {
        // Even with no delay the inner task must wait for the running one to return, so "outer
        // done" is recorded first.
        m_loop.schedule(m_recorder.task("inner"), 0);
        m_recorder.record("outer done");
    }

    void waitForFarTask()
    {
        // The wait is on the thread that would have to run the task, so it cannot simply block.
        // The task is run in place at once, despite its 60 second delay.
        Future<void> far = m_loop.schedule(m_recorder.task("far"), 60000);
        far.wait();
        m_recorder.record("wait returned");
        // The posted task must have run by the time isDone() returns, although control has not
        // gone back to the loop in between.
        Future<bool> polled = m_loop.post(Callback<bool>(&isLoopRunning));
        polledDone = polled.isDone() && polled.result();
    }

    static bool isLoopRunning() { return true; }

    Callback<void> task(void (Nesting::*method)())
    {
        return Callback<void>(this, method, DoNothingOwnershipPolicy<Nesting>(), DoNothingOwnershipPolicy<Nesting>());
    }

    bool polledDone = false;

private:
    RunLoop& m_loop;
    Recorder& m_recorder;
};

} // namespace

TEST_F(RunLoopTest, TaskScheduledByATaskRunsAfterIt)
{
    start();
    // nesting is on the test's stack, so the test waits for its task before leaving.
    Nesting nesting(loop, recorder);
    loop.post(nesting.task(&Nesting::scheduleAndReturn)).wait(kWait);
    loop.post(recorder.task("last")).wait(kWait);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"outer done", "inner", "last"}));
}

TEST_F(RunLoopTest, WaitOnTheLoopThreadRunsTheTaskInPlace)
{
    start();
    Nesting nesting(loop, recorder);
    Future<void> outer = loop.post(nesting.task(&Nesting::waitForFarTask));
    outer.wait(kWait);
    EXPECT_FALSE(outer.isFailed());
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"far", "wait returned"}));
    EXPECT_TRUE(nesting.polledDone);
}

TEST_F(RunLoopTest, TaskOfADyingTargetDoesNotRunAndIsCancelled)
{
    Recorder dying;
    Future<void> future = loop.post(dying.task("dying"));
    // Drops the only reference before the loop starts, so the task is sure to meet a dying target.
    // The memory stays valid and names() can still be read.
    dying.release();
    start();
    future.wait(kWait);
    EXPECT_TRUE(future.isCancelled());
    EXPECT_TRUE(dying.names().empty());
}

TEST_F(RunLoopTest, FailuresStayInTheirFuture)
{
    struct Failing
    {
        static void runtime() { throw std::runtime_error("task failed"); }
        static void poco() { throw Poco::FileNotFoundException("gone.txt"); }
        static bool yes() { return true; }
    };
    start();
    Future<void> runtime = loop.post(Callback<void>(&Failing::runtime));
    Future<void> poco = loop.post(Callback<void>(&Failing::poco));
    Future<bool> after = loop.post(Callback<bool>(&Failing::yes));
    // Posted tasks run in order, so waiting for the last one is enough to know that both failing
    // ones are finished and that the loop survived them.
    after.wait(kWait);
    EXPECT_TRUE(after.result());
    EXPECT_EQ(runtime.errorMessage(), "task failed");
    EXPECT_NE(dynamic_cast<const Poco::FileNotFoundException*>(poco.exception()), nullptr);
}

TEST_F(RunLoopTest, ErrorHandlerAndReleasedTargetsRunWithoutTheLoopMutex)
{
    // Each records whether another thread could use the loop meanwhile, as a thread that
    // logs does when the log throttle moves its flush.
    struct Probe
    {
        RunLoop& loop;
        std::vector<std::thread> threads;
        std::vector<bool> gotThrough;

        void check()
        {
            // The event is shared because the helper thread may set it after this call has timed
            // out.
            auto done = std::make_shared<Poco::Event>();
            threads.emplace_back([this, done] {
                // Id 0 matches no task, so the call changes nothing but still needs the loop
                // mutex. If the thread running check() held it, the wait below would time out and
                // record false.
                loop.cancel(0);
                done->set();
            });
            gotThrough.push_back(done->tryWait(kWait));
        }
        void joinAll()
        {
            // Joined only at the end: a join inside check() would deadlock if the mutex were held
            // there.
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    } probe{loop, {}, {}};

    class ProbingErrorHandler : public Poco::ErrorHandler
    {
    public:
        explicit ProbingErrorHandler(Probe& probe) : m_probe(probe) {}
        void exception(const Poco::Exception&) override { m_probe.check(); }
        void exception(const std::exception&) override { m_probe.check(); }
        void exception() override { m_probe.check(); }

    private:
        Probe& m_probe;
    } handler(probe);
    // A task target whose last reference the loop gives back after the task ran.
    class Target : public RefCountedObject
    {
    public:
        explicit Target(Probe& probe) : m_probe(probe) {}
        ~Target() override { m_probe.check(); }
        void run() {}

    private:
        Probe& m_probe;
    };

    Poco::ErrorHandler* previous = Poco::ErrorHandler::set(&handler);
    Gate gate;
    start();
    occupy(gate);
    // The gate keeps this task from finishing before its handler is attached; otherwise whenDone()
    // would run the handler on the test thread.
    Future<void> throwing = loop.post(recorder.task("throwing"));
    throwing.whenDone([] { throw std::runtime_error("completion handler failed"); });
    auto* target = new Target(probe);
    // Here the callback holds a reference to the target. After the release() below it is the last
    // one, so the destructor, and its check, run when the loop lets go of the callback.
    Future<void> released = loop.post(
        Callback<void>(target, &Target::run, ReferenceOwnershipPolicy<Target>(), ReferenceOwnershipPolicy<Target>()));
    target->release();
    gate.opened.set();
    released.wait(kWait);
    loop.post(recorder.task("after")).wait(kWait);
    loop.stop(true);
    // The loop thread fills the probe's vectors, so they are read only after this join. The error
    // handler is also on the stack and is replaced once nothing can call it.
    join();
    probe.joinAll();
    Poco::ErrorHandler::set(previous);
    // One entry comes from the throwing completion handler and one from the target's destructor.
    EXPECT_EQ(probe.gotThrough, (std::vector<bool>{true, true}));
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"throwing", "after"}));
}

TEST_F(RunLoopTest, StoppedLoopCancelsPendingAndLaterTasks)
{
    start();
    Future<void> pending = loop.schedule(recorder.task("pending"), 60000);
    loop.stop(true);
    join();
    EXPECT_TRUE(pending.isDone());
    EXPECT_TRUE(pending.isCancelled());
    // A stopped loop still returns a future, already completed as cancelled, so a late caller does
    // not wait for ever.
    Future<void> later = loop.post(recorder.task("later"));
    EXPECT_TRUE(later.isDone());
    EXPECT_TRUE(later.isCancelled());
    EXPECT_TRUE(recorder.names().empty());
}

TEST(RunLoop, ProcessWideLoop)
{
    // The loop exists only between initialize() and shutdown(): instance() throws before and
    // after, and a second initialize() is refused.
    EXPECT_THROW(RunLoop::instance(), Poco::IllegalStateException);
    RunLoop::initialize();
    EXPECT_THROW(RunLoop::initialize(), Poco::IllegalStateException);
    struct Where
    {
        static bool onExecutor()
        {
            // current() is null on a thread that Poco did not start. The rfind() at position 0 is
            // a prefix test, so any suffix in the name is accepted.
            Poco::Thread* thread = Poco::Thread::current();
            return thread && thread->name().rfind("Async Executor", 0) == 0;
        }
    };
    Future<bool> where = RunLoop::instance().post(Callback<bool>(&Where::onExecutor));
    where.wait(kWait);
    EXPECT_TRUE(where.result());
    Future<void> pending = RunLoop::instance().schedule(Callback<void>(), 60000);
    RunLoop::shutdown();
    EXPECT_TRUE(pending.isCancelled());
    EXPECT_THROW(RunLoop::instance(), Poco::IllegalStateException);
}

TEST(RunLoopDeathTest, ProcessExitsWhileTheLoopRuns)
{
    // This style runs the test binary again for the child, so the loop starts in a fresh process
    // and the parent never initializes one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The waited task proves that the loop is running when exit() is called with a 60 second task
    // pending and no shutdown(). The process must still end with code 0.
    EXPECT_EXIT(
        {
            RunLoop::initialize();
            RunLoop::instance().schedule(Callback<void>(), 60000);
            RunLoop::instance().post(Callback<void>()).wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
