#pragma once

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/CallbackRunnable.h"
#include "Server/Foundation/CancellableRunnable.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/List.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

namespace Ombrik::Foundation {

// Runs callbacks on the threads of a Poco::ThreadPool and hands back a future for each.
// Never asks the pool for more threads than it has: work that finds no free thread waits
// in a first-in, first-out queue, which threads drain after finishing their work.
class AsyncExecutor
{
public:
    static constexpr int kMinThreads = 2;
    static constexpr int kMaxThreads = 16;
    static constexpr int kIdleTimeSeconds = 60;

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

    // Cancels and completes the futures of all queued work; running work goes on.
    void cancelAll();

    // After the pool has stopped its threads (its destructor or stopAll): work handed to a
    // thread that was stopped before it took it is cancelled, so the destructor does not
    // wait for it.
    void poolStopped();

    Poco::ThreadPool& pool() const { return *m_pool; }

private:
    class RunnableWrapper;

    // Starts the runnable on a free pool thread or queues it; takes its reference.
    void submit(CancellableRunnable* runnable);
    // The oldest queued runnable, or null for a wrapper that ends.
    Poco::Runnable* takePending();
    // Called by a wrapper as its thread begins to run it.
    void wrapperStarted(RunnableWrapper* wrapper);

    Poco::ThreadPool* m_pool;
    Poco::Mutex m_mutex;
    List<Poco::Runnable*> m_pending;
    int m_activeWrappers = 0;
    // Wrappers handed to a pool thread that has not begun to run them.
    List<RunnableWrapper*> m_unstarted;
    Poco::Condition m_wrappersDone;
};

} // namespace Ombrik::Foundation
