#pragma once

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/CallbackRunnable.h"
#include "Server/Foundation/CancellableRunnable.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/List.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

#include <atomic>

namespace Ombrik::Foundation {

// Runs callbacks on the threads of a Poco::ThreadPool and hands back a future for each.
// Never asks the pool for more threads than it has: work that finds no free thread waits
// in a first-in, first-out queue, which threads drain after finishing their work. A thread
// that finds the queue empty waits a moment for more before it goes back to the pool, and
// new work goes to such a waiting thread first.
class AsyncExecutor
{
public:
    static constexpr int kMinThreads = 2;
    static constexpr int kMaxThreads = 16;
    static constexpr int kIdleTimeSeconds = 60;
    // How long a wrapper that found the queue empty stays on its thread for more work before
    // it ends, and how many wrappers wait so at once: work handed to a waiting wrapper costs
    // no thread wake-up, which is most of a short task's cost.
    static constexpr int kHotWaitMicroseconds = 300;
    static constexpr int kMaxHotWrappers = 4;

    // The process-wide executor over the pool "Async Executor"; never deleted by callers.
    static AsyncExecutor* instance();

    // Idle time of the process-wide pool; takes effect when instance creates it.
    static void setIdleTimeSecondsForTesting(int seconds);

    // Runs on pool, which the caller owns and which must outlive the executor.
    explicit AsyncExecutor(Poco::ThreadPool* pool);
    AsyncExecutor(const AsyncExecutor&) = delete;
    AsyncExecutor& operator=(const AsyncExecutor&) = delete;
    // Cancels what is still queued and waits until no thread drains the queue any more;
    // does not touch the pool.
    ~AsyncExecutor();

    template <class R>
    Future<R> execute(const Callback<R>& callback)
    {
        Future<R> future;
        submit(new CallbackRunnable<R>(future, callback, true));
        return future;
    }

    // Runs (object->*method)() on the process-wide executor, unwatched; inline when the
    // executor refuses the work (the process is ending), so the call is never lost. True when
    // it was handed over.
    template <class T>
    static bool runDetached(T* object, void (T::*method)())
    {
        try
        {
            instance()->execute(Callback<void>(object, method, DoNothingOwnershipPolicy<T>(), DoNothingOwnershipPolicy<T>()));
            return true;
        }
        catch (...)
        {
        }
        (object->*method)();
        return false;
    }

    // Cancels and completes the futures of all queued work; running work goes on.
    void cancelAll();

    // After the pool has stopped its threads (its destructor or stopAll): work handed to a
    // thread that was stopped before it took it is cancelled, so the destructor does not
    // wait for it.
    void poolStopped();

    Poco::ThreadPool& pool() const { return *m_pool; }

private:
    class RunnableWrapper;

    // As often as the pool itself looks for idle threads to end (every 32 starts).
    static constexpr unsigned kSubmitsPerCollect = 32;

    // Hands the runnable to a waiting wrapper, starts it on a free pool thread or queues it;
    // takes its reference.
    void submit(CancellableRunnable* runnable);
    // The last two of those; with the mutex held.
    void startOrQueue(CancellableRunnable* runnable);
    // The oldest queued runnable, or null for a wrapper that ends (and leaves the live list).
    Poco::Runnable* takePending(RunnableWrapper* wrapper);
    // Claims one queued entry through m_pendingCount; true when there was one to claim.
    bool claimPending();
    // Takes wrapper out of the live list; with the mutex held.
    void unlink(RunnableWrapper* wrapper);

    Poco::ThreadPool* m_pool;
    Poco::Mutex m_mutex;
    List<Poco::Runnable*> m_pending;
    // Entries of m_pending that no wrapper has claimed yet: raised under the mutex as entries
    // come, lowered by a wrapper that claims one, before it takes the mutex to take it.
    std::atomic<int> m_pendingCount{0};
    // Wrappers waiting for work after an empty look, spinning without the mutex.
    std::atomic<int> m_hotWrappers{0};
    int m_activeWrappers = 0;
    unsigned m_submitted = 0;
    // Every wrapper handed to the pool that has not ended, linked through the wrappers
    // themselves: no node to allocate, and a starting wrapper takes no lock to leave it.
    RunnableWrapper* m_live = nullptr;
    Poco::Condition m_wrappersDone;
};

} // namespace Ombrik::Foundation
