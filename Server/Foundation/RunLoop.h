#pragma once

#include "Server/Foundation/AbstractFuture.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/FutureCallbackPair.h"
#include "Server/Foundation/FutureHolder.h"
#include "Server/Foundation/List.h"

#include <Poco/Clock.h>
#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/Types.h>

namespace Ombrik::Foundation {

// The process-wide loop for timed and deferred work: tasks run one after another on one
// thread, in order of due time and then of list position, each handing its outcome to a
// future. Timed by the monotonic clock. A stopped loop stays stopped: the futures of tasks
// it can no longer run are completed as cancelled.
class RunLoop
{
public:
    // The longest sleep of one round while tasks are pending.
    static constexpr long kMaxWaitMilliseconds = 10000;

    // Creates the process-wide loop and starts it on a thread of the process-wide executor;
    // Poco::IllegalStateException "Runloop already initialized" the second time.
    static void initialize();
    // Poco::IllegalStateException "Runloop not initialized" before initialize.
    static RunLoop& instance();
    // Stops the process-wide loop, waits for its thread to leave it and destroys it. Also
    // done at process exit, before the executor's pool joins its threads.
    static void shutdown();

    RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    // Cancels what is still pending. The loop must not be running any more.
    ~RunLoop();

    // Runs the callback once delayMilliseconds have passed (Poco::InvalidArgumentException
    // for a negative delay). taskId, when given, receives the task's id.
    Future<void> schedule(const Callback<void>& callback, Poco::Int64 delayMilliseconds, Poco::Int64* taskId = nullptr);

    // Runs the callback as soon as the loop gets to it, before every pending task when
    // atFront is set.
    template <class R>
    Future<R> post(const Callback<R>& callback, bool atFront = false, Poco::Int64* taskId = nullptr)
    {
        return addTask(callback, 0, atFront, taskId);
    }

    // Removes the pending task and completes its future as cancelled; false when no pending
    // task has the id (0 never names one).
    bool cancel(Poco::Int64 taskId);

    // Ends the loop: pending tasks are cancelled, and so is every task added later; a run that
    // has not begun yet returns at once. With wait, and a run in progress on another thread,
    // returns once that run has returned.
    void stop(bool wait);

    // The loop body; returns once stopped.
    void run();

    // Takes the pending task of future out of the list and runs it at once on this thread;
    // nothing when there is none.
    void removeTask(const AbstractFuture& future);

    // The state of run-loop futures: a wait on the loop thread runs the awaited task in place,
    // since the loop could never get to it while the waiter occupies it.
    template <class R>
    class EventLoopFutureHolder : public FutureHolder<R>
    {
    public:
        explicit EventLoopFutureHolder(RunLoop* runLoop) : m_runLoop(runLoop) {}

        void wait(long milliseconds) override
        {
            runHereIfOnLoop();
            FutureHolder<R>::wait(milliseconds);
        }

        void wait() override
        {
            runHereIfOnLoop();
            FutureHolder<R>::wait();
        }

        bool tryWait(long milliseconds) override
        {
            runHereIfOnLoop();
            return FutureHolder<R>::tryWait(milliseconds);
        }

    private:
        void runHereIfOnLoop()
        {
            {
                Poco::Mutex::ScopedLock lock(this->m_mutex);
                if (this->m_done) {
                    return;
                }
            }
            if (m_runLoop->isLoopThread()) {
                this->retain();
                m_runLoop->removeTask(Future<R>(this));
            }
        }

        RunLoop* m_runLoop;
    };

private:
    template <class R>
    Future<R> addTask(const Callback<R>& callback, Poco::Clock::ClockVal due, bool atFront, Poco::Int64* taskId)
    {
        Future<R> future(new EventLoopFutureHolder<R>(this));
        add(Poco::SharedPtr<Private::FutureCallbackPair>(new Private::FutureCallbackPairImpl<R>(due, future, callback)),
            atFront, taskId);
        return future;
    }

    // Gives the task its id and puts it in the list, or cancels it on a stopped loop.
    void add(Poco::SharedPtr<Private::FutureCallbackPair> task, bool atFront, Poco::Int64* taskId);
    bool isLoopThread();
    // Runs the task and drops it with the loop mutex released; called with it held.
    void runUnlocked(Poco::SharedPtr<Private::FutureCallbackPair>& task);

    bool m_stop = false;
    List<Poco::SharedPtr<Private::FutureCallbackPair>> m_tasks;
    Poco::Mutex m_mutex;
    Poco::Event m_finished{Poco::Event::EVENT_MANUALRESET};
    bool m_hasLoopThread = false;
    Poco::Thread::TID m_loopThread{};
    Poco::Int64 m_nextTaskId = 1;
    Poco::Condition m_condition;
};

} // namespace Ombrik::Foundation
