#include "Server/Foundation/AsyncExecutor.h"

#include "Server/Foundation/ErrorHandlerCall.h"
#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <atomic>

namespace Ombrik::Foundation {

namespace {

std::atomic<int> idleTimeSeconds{AsyncExecutor::kIdleTimeSeconds};

// Gives up what the queue holds of an entry.
void disposeEntry(Poco::Runnable* entry)
{
    if (auto* counted = dynamic_cast<RefCountedObject*>(entry)) {
        counted->release();
    } else {
        delete entry;
    }
}

void runGuarded(Poco::Runnable* runnable)
{
    callReportingErrors([runnable] { runnable->run(); });
}

// The process-wide pool and executor. At exit, queued work is cancelled first so that busy
// threads find nothing left to drain, then the pool joins its threads.
struct ProcessExecutor
{
    Poco::FastMutex mutex;
    Poco::ThreadPool* pool = nullptr;
    AsyncExecutor* executor = nullptr;

    ~ProcessExecutor()
    {
        if (executor) {
            executor->cancelAll();
        }
        delete pool;
        if (executor) {
            executor->poolStopped();
        }
        delete executor;
    }
};

ProcessExecutor& processExecutor()
{
    static ProcessExecutor instance;
    return instance;
}

} // namespace

// Started on the pool: runs its runnable, then queued work until the queue is empty.
class AsyncExecutor::RunnableWrapper : public Poco::Runnable
{
public:
    RunnableWrapper(CancellableRunnable* wrapped, AsyncExecutor* executor) : m_wrapped(wrapped), m_executor(executor)
    {
        if (!wrapped) {
            Poco::Bugcheck::nullPointer("wrapped", __FILE__, __LINE__);
        }
    }

    void run() override
    {
        m_executor->wrapperStarted(this);
        runGuarded(m_wrapped);
        m_wrapped = nullptr;
        while (Poco::Runnable* next = m_executor->takePending()) {
            runGuarded(next);
        }
        delete this;
    }

    // For a wrapper whose thread was stopped before it ran: its work is cancelled.
    void cancelUnstarted()
    {
        m_wrapped->cancel();
        disposeEntry(m_wrapped);
        delete this;
    }

private:
    CancellableRunnable* m_wrapped;
    AsyncExecutor* m_executor;
};

AsyncExecutor* AsyncExecutor::instance()
{
    ProcessExecutor& process = processExecutor();
    Poco::FastMutex::ScopedLock lock(process.mutex);
    if (!process.executor) {
        process.pool = new Poco::ThreadPool("Async Executor", kMinThreads, kMaxThreads, idleTimeSeconds.load());
        process.executor = new AsyncExecutor(process.pool);
    }
    return process.executor;
}

void AsyncExecutor::setIdleTimeSecondsForTesting(int seconds)
{
    idleTimeSeconds = seconds;
}

AsyncExecutor::AsyncExecutor(Poco::ThreadPool* pool) : m_pool(pool)
{
}

AsyncExecutor::~AsyncExecutor()
{
    cancelAll();
    // Wrappers still draining would look at the queue of a destroyed executor.
    Poco::Mutex::ScopedLock lock(m_mutex);
    while (m_activeWrappers > 0) {
        m_wrappersDone.wait(m_mutex);
    }
}

void AsyncExecutor::submit(CancellableRunnable* runnable)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (m_pool->available() >= 1) {
        auto* wrapper = new RunnableWrapper(runnable, this);
        ++m_activeWrappers;
        m_unstarted.append(wrapper);
        try {
            m_pool->start(*wrapper);
            return;
        } catch (const Poco::Exception&) {
            // Taken by another user of the pool, or no thread could be made: queue it.
            m_unstarted->remove(wrapper);
            --m_activeWrappers;
            delete wrapper;
        }
    }
    m_pending.append(runnable);
}

void AsyncExecutor::wrapperStarted(RunnableWrapper* wrapper)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_unstarted->remove(wrapper);
}

void AsyncExecutor::poolStopped()
{
    // A stopping Poco pool drops the target of a thread that has not taken it yet.
    List<RunnableWrapper*> lost;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        lost.swap(m_unstarted);
        m_activeWrappers -= static_cast<int>(lost->size());
        if (m_activeWrappers == 0) {
            m_wrappersDone.broadcast();
        }
    }
    for (RunnableWrapper* wrapper : lost) {
        wrapper->cancelUnstarted();
    }
}

Poco::Runnable* AsyncExecutor::takePending()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (m_pending.isEmpty()) {
        // The asking wrapper ends now.
        if (--m_activeWrappers == 0) {
            m_wrappersDone.broadcast();
        }
        return nullptr;
    }
    Poco::Runnable* next = m_pending->front();
    m_pending->pop_front();
    return next;
}

void AsyncExecutor::cancelAll()
{
    // Completion handlers run without the executor's lock; work they start is not cancelled.
    List<Poco::Runnable*> cancelled;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        cancelled.swap(m_pending);
    }
    for (Poco::Runnable* entry : cancelled) {
        if (auto* cancellable = dynamic_cast<CancellableRunnable*>(entry)) {
            cancellable->cancel();
        }
        disposeEntry(entry);
    }
}

} // namespace Ombrik::Foundation
