/*
 * Tests how AsyncExecutor spreads work over a Poco thread pool: queueing once the threads are
 * taken, cancelling, failing work, many callers at once, the process-wide instance, idle threads
 * and a stopped pool. The fixture fills a private pool with jobs held at gates, so that a test
 * decides which thread becomes free and when. Jobs append their numbers to a shared list under a
 * mutex, and the tests read order and count from it. The death tests do their work in a child
 * process and report through its exit code.
 */
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/Future.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace Ombrik::Foundation;

namespace {

// In milliseconds. An upper limit for waits that normally end quickly, so lost work fails a test
// instead of hanging it.
constexpr long kWait = 10000;

// A piece of work that records where and in which order it ran, optionally held at a gate.
class Job : public RefCountedObject
{
public:
    // The list and its mutex are kept by reference and must outlive the job.
    Job(std::vector<int>& order, std::mutex& orderMutex, int number, bool gated = false, bool fail = false)
        : m_order(order), m_orderMutex(orderMutex), m_number(number), m_gated(gated), m_fail(fail)
    {
    }

    void run()
    {
        // Stored before started is set, so whoever has seen that event can read the thread id.
        thread = Poco::Thread::currentTid();
        started.set();
        if (m_gated) {
            // A gate set before the job gets here is remembered by the event, so the releasing
            // side need not care which comes first.
            gate.wait();
        }
        {
            std::lock_guard<std::mutex> lock(m_orderMutex);
            m_order.push_back(m_number);
        }
        // Thrown only after the number is recorded, so a failing job still shows up in the order.
        if (m_fail) {
            throw std::runtime_error("job failed");
        }
    }

    Callback<void> callback()
    {
        // The policies do nothing for ownership, so the tests hold an AutoPtr to each job until
        // its future is done.
        return Callback<void>(this, &Job::run, DoNothingOwnershipPolicy<Job>(), DoNothingOwnershipPolicy<Job>());
    }

    Poco::Event started;
    Poco::Event gate;
    std::atomic<Poco::Thread::TID> thread{};

private:
    std::vector<int>& m_order;
    std::mutex& m_orderMutex;
    int m_number;
    bool m_gated;
    bool m_fail;
};

// A private pool filled with sixteen jobs held at their gates.
struct BusyPool : ::testing::Test
{
    // Declared before the executor, which works on a pointer to it, so that the pool is destroyed
    // after it.
    Poco::ThreadPool pool{"Test Executor", AsyncExecutor::kMinThreads, AsyncExecutor::kMaxThreads};
    std::unique_ptr<AsyncExecutor> executor = std::make_unique<AsyncExecutor>(&pool);
    std::vector<int> order;
    std::mutex orderMutex;
    std::vector<AutoPtr<Job>> blockers;
    std::vector<Future<void>> blockerFutures;

    void SetUp() override
    {
        for (int i = 0; i < AsyncExecutor::kMaxThreads; ++i) {
            // Blockers count from 100, so blockers[5] records 105 and cannot be mistaken for a
            // test's own small numbers.
            blockers.emplace_back(new Job(order, orderMutex, 100 + i, true));
            blockerFutures.push_back(executor->execute(blockers.back()->callback()));
        }
        // Accepted work need not be running yet. Only after each blocker has reported its start
        // are all threads known to be taken, which the tests rely on when they expect further work
        // to queue.
        for (AutoPtr<Job>& blocker : blockers) {
            ASSERT_TRUE(blocker->started.tryWait(kWait));
        }
        ASSERT_EQ(pool.available(), 0);
    }

    void TearDown() override
    {
        // Every gate opens before the first wait, because joinAll() below would block as long as a
        // job stood at its gate. Setting the gate of a blocker that a test has already released
        // does no harm.
        for (AutoPtr<Job>& blocker : blockers) {
            blocker->gate.set();
        }
        for (Future<void>& future : blockerFutures) {
            future.wait(kWait);
        }
        executor.reset();
        pool.joinAll();
    }

    std::vector<int> recorded()
    {
        // Copied under the lock, as pool threads may still be appending.
        std::lock_guard<std::mutex> lock(orderMutex);
        return order;
    }
};

using AsyncExecutorBusy = BusyPool;

} // namespace

TEST_F(AsyncExecutorBusy, WorkBeyondTheThreadsWaitsAndRunsInOrder)
{
    AutoPtr<Job> seventeenth(new Job(order, orderMutex, 17));
    AutoPtr<Job> eighteenth(new Job(order, orderMutex, 18));
    Future<void> first = executor->execute(seventeenth->callback());
    Future<void> second = executor->execute(eighteenth->callback());
    // No timing is involved here: every thread is held at a gate, so nothing can have taken these
    // two jobs.
    EXPECT_FALSE(first.isDone());
    EXPECT_FALSE(second.isDone());

    // Only one thread ever finishes: it runs both queued jobs, oldest first.
    blockers[5]->gate.set();
    first.wait(kWait);
    second.wait(kWait);
    // The released blocker appends 105, then its thread takes 17 and 18. The other blockers are
    // still held, so nothing else can get into the list and the comparison can be exact.
    EXPECT_EQ(recorded(), (std::vector<int>{105, 17, 18}));
    EXPECT_EQ(seventeenth->thread.load(), blockers[5]->thread.load());
    EXPECT_EQ(eighteenth->thread.load(), blockers[5]->thread.load());
    // Another blocker is still unfinished, so the queue was drained without a second thread coming
    // free.
    EXPECT_FALSE(blockerFutures[0].isDone());
}

TEST_F(AsyncExecutorBusy, CancelAllCompletesQueuedFuturesAsCancelled)
{
    std::vector<AutoPtr<Job>> queued;
    std::vector<Future<void>> futures;
    for (int i = 0; i < 3; ++i) {
        queued.emplace_back(new Job(order, orderMutex, i));
        futures.push_back(executor->execute(queued.back()->callback()));
    }
    executor->cancelAll();
    for (Future<void>& future : futures) {
        // Checked without a wait while all the threads are still held: the futures must be
        // completed by cancelAll() itself, not by a pool thread later.
        EXPECT_TRUE(future.isDone());
        EXPECT_TRUE(future.isCancelled());
    }
    for (AutoPtr<Job>& blocker : blockers) {
        blocker->gate.set();
    }
    for (Future<void>& future : blockerFutures) {
        future.wait(kWait);
        // Work that had already started is not touched by cancelAll() and ends normally.
        EXPECT_FALSE(future.isCancelled());
    }
    // One entry for each blocker and no more, so none of the three cancelled jobs ran.
    EXPECT_EQ(recorded().size(), blockers.size());
}

TEST_F(AsyncExecutorBusy, FailingWorkDoesNotStopTheDraining)
{
    AutoPtr<Job> failing(new Job(order, orderMutex, 1, false, true));
    AutoPtr<Job> next(new Job(order, orderMutex, 2));
    Future<void> failed = executor->execute(failing->callback());
    Future<void> after = executor->execute(next->callback());
    blockers[0]->gate.set();
    // Waiting for the second job is enough: one thread is free and takes the queue in order, so
    // the failing job is over by then.
    after.wait(kWait);
    EXPECT_TRUE(failed.isDone());
    // The text of the thrown exception is carried into the future.
    EXPECT_EQ(failed.errorMessage(), "job failed");
    EXPECT_FALSE(after.isFailed());
    EXPECT_EQ(recorded(), (std::vector<int>{100, 1, 2}));
}

namespace {

bool onAsyncExecutorThread()
{
    Poco::Thread* thread = Poco::Thread::current();
    // The current thread is null for threads not started by Poco, such as the main thread. rfind()
    // from position 0 tests for a prefix, so a number that the pool adds to the name does not
    // matter.
    return thread && thread->name().rfind("Async Executor", 0) == 0;
}

} // namespace

// Counts its runs; many threads hand it to the executor at once.
class Counter : public RefCountedObject
{
public:
    // Relaxed order is enough, as only the total counts and it is read after the callers have been
    // joined.
    void run() { runs.fetch_add(1, std::memory_order_relaxed); }
    Callback<void> callback()
    {
        return Callback<void>(this, &Counter::run, DoNothingOwnershipPolicy<Counter>(),
                              DoNothingOwnershipPolicy<Counter>());
    }
    std::atomic<int> runs{0};
};

// Waits for the future until the deadline; false when it passed first.
bool finishes(const Future<void>& future, std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    try {
        // Past the deadline the time left is negative, say -250, and is raised to 1 millisecond. A
        // future that is already done then still counts as finished.
        future.wait(std::max<long>(static_cast<long>(left.count()), 1));
        return true;
    } catch (const Poco::TimeoutException&) {
        return false;
    }
}

TEST(AsyncExecutor, WorkFromManyThreadsAtOnceAllRuns)
{
    // Short work handed over while threads wait for more, start or queue it: none may be left
    // in the queue with no thread to take it, nor run twice. Half the callers wait for each
    // piece before the next (a waiting thread takes it), half hand over many at once.
    Poco::ThreadPool pool{"Test Executor", AsyncExecutor::kMinThreads, AsyncExecutor::kMaxThreads};
    AsyncExecutor executor(&pool);
    AutoPtr<Counter> counter(new Counter);
    constexpr int kCallers = 8;
    constexpr int kEach = 400;
    std::atomic<int> unfinished{0};
    // One deadline for everything, so that lost work fails the test at once instead of after
    // a wait for each piece.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            std::vector<Future<void>> futures;
            for (int i = 0; i < kEach; ++i) {
                futures.push_back(executor.execute(counter->callback()));
                // Callers 0, 2, 4 and 6 wait for each piece at once; the odd ones queue all their
                // pieces first.
                if (c % 2 == 0 && !finishes(futures.back(), deadline)) {
                    ++unfinished;
                }
            }
            // Even callers check their futures a second time, so a lost piece may count twice.
            // That is harmless, as only zero passes.
            for (Future<void>& future : futures) {
                if (!finishes(future, deadline)) {
                    ++unfinished;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(unfinished.load(), 0);
    // 8 callers with 400 pieces each make 3200 runs. A smaller number means lost work, a larger
    // one work that ran twice.
    EXPECT_EQ(counter->runs.load(), kCallers * kEach);
    pool.joinAll();
}

TEST(AsyncExecutor, OneProcessWideExecutor)
{
    // Atomic because two threads fill the slots; both may ask for the instance at the same moment
    // and must get the same one.
    std::atomic<AsyncExecutor*> seen[2] = {};
    std::thread a([&] { seen[0] = AsyncExecutor::instance(); });
    std::thread b([&] { seen[1] = AsyncExecutor::instance(); });
    a.join();
    b.join();
    ASSERT_NE(seen[0].load(), nullptr);
    EXPECT_EQ(seen[0].load(), seen[1].load());
    EXPECT_EQ(seen[0].load(), AsyncExecutor::instance());
    EXPECT_EQ(AsyncExecutor::instance()->pool().name(), "Async Executor");
    EXPECT_EQ(AsyncExecutor::instance()->pool().capacity(), AsyncExecutor::kMaxThreads);

    // Runs a plain function that looks at its own thread's name, which shows that the work really
    // reaches the named pool.
    Future<bool> onPool = AsyncExecutor::instance()->execute(Callback<bool>(&onAsyncExecutorThread));
    onPool.wait(kWait);
    EXPECT_TRUE(onPool.result());
}

TEST(AsyncExecutorDeathTest, SurplusThreadsEndAfterTheIdleTime)
{
    // This style starts the test binary anew for the child, instead of carrying on in a fork of a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, so that the process-wide pool is made with the shortened idle time.
    EXPECT_EXIT(
        {
            AsyncExecutor::setIdleTimeSecondsForTesting(1);
            AsyncExecutor* executor = AsyncExecutor::instance();
            std::vector<int> order;
            std::mutex orderMutex;
            std::vector<AutoPtr<Job>> jobs;
            std::vector<Future<void>> futures;
            for (int i = 0; i < 6; ++i) {
                jobs.emplace_back(new Job(order, orderMutex, i, true));
                futures.push_back(executor->execute(jobs.back()->callback()));
            }
            for (AutoPtr<Job>& job : jobs) {
                // All six jobs must be running at once before any gate opens, which forces the
                // pool to hold at least six threads.
                job->started.wait();
            }
            for (AutoPtr<Job>& job : jobs) {
                job->gate.set();
            }
            for (Future<void>& future : futures) {
                future.wait();
            }
            const int busiest = executor->pool().allocated();
            std::this_thread::sleep_for(std::chrono::milliseconds(2200));
            // The pool looks for expired threads every 32 starts.
            for (int i = 0; i < 32; ++i) {
                // Waiting for each job before starting the next needs only one thread at a time,
                // so these starts do not push the pool back up to its peak. The child exits with 0
                // only if the peak was six or more and fewer threads remain.
                AutoPtr<Job> quick(new Job(order, orderMutex, i));
                executor->execute(quick->callback()).wait();
            }
            std::exit(busiest >= 6 && executor->pool().allocated() < busiest ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AsyncExecutorDeathTest, APoolStoppedBeforeItsThreadsTookTheirWorkLeavesNothingToWaitFor)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A stopping Poco pool drops the work of a thread that has not taken it yet; the executor
    // then waited for it for ever. The alarm turns such a hang into a failure.
    EXPECT_EXIT(
        {
            alarm(120);
            std::vector<int> order;
            std::mutex orderMutex;
            for (int round = 0; round < 200; ++round) {
                // Between 2 and 16 threads with 60 seconds of idle time, so expiring threads play
                // no part in a round.
                auto* pool = new Poco::ThreadPool("Stopped pool", 2, 16, 60);
                auto* executor = new AsyncExecutor(pool);
                std::vector<AutoPtr<Job>> jobs;
                std::vector<Future<void>> futures;
                for (int i = 0; i < 16; ++i) {
                    jobs.emplace_back(new Job(order, orderMutex, i));
                    futures.push_back(executor->execute(jobs.back()->callback()));
                }
                // Deleted straight after the hand-over, without waiting for the jobs, so that some
                // threads may not have taken their work yet. Whether that happens is a matter of
                // timing, hence the 200 rounds.
                delete pool;
                // The order matters: the pool is gone first, then the executor is told, and only
                // then is it deleted.
                executor->poolStopped();
                delete executor;
                for (Future<void>& future : futures) {
                    // Does not wait: once the executor is gone, each future must be done, whether
                    // its job ran or was dropped. Exit code 2 sets this failure apart from a
                    // normal end.
                    if (!future.isDone()) {
                        std::_Exit(2);
                    }
                }
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
