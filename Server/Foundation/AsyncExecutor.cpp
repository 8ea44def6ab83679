#include "Server/Foundation/AsyncExecutor.h"

#include "Server/Foundation/ErrorHandlerCall.h"
#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <atomic>
#include <chrono>
#include <vector>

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

// Tells the processor that this is a spin loop.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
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
        m_started.store(true, std::memory_order_release);
        runGuarded(m_wrapped);
        m_wrapped = nullptr;
        while (Poco::Runnable* next = m_executor->takePending(this)) {
            runGuarded(next);
        }
        delete this;
    }

    bool started() const { return m_started.load(std::memory_order_acquire); }

    // For a wrapper whose thread was stopped before it ran: its work is cancelled.
    void cancelUnstarted()
    {
        m_wrapped->cancel();
        disposeEntry(m_wrapped);
        delete this;
    }

    // Links of the executor's live list, under its mutex.
    RunnableWrapper* previous = nullptr;
    RunnableWrapper* next = nullptr;

private:
    CancellableRunnable* m_wrapped;
    AsyncExecutor* m_executor;
    std::atomic<bool> m_started{false};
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
    bool collect = false;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        collect = ++m_submitted % kSubmitsPerCollect == 0;
        if (m_pendingCount.load(std::memory_order_relaxed) < m_hotWrappers.load(std::memory_order_relaxed)) {
            // A wrapper waits for work and has nothing handed to it yet.
            m_pending.append(runnable);
            m_pendingCount.fetch_add(1, std::memory_order_release);
        } else {
            startOrQueue(runnable);
        }
    }
    if (collect) {
        // The pool ends threads idle past their time only when it has started 32 pieces of
        // work: work handed to waiting wrappers starts none, so the pool is asked to look
        // after every 32 submissions.
        m_pool->collect();
    }
}

void AsyncExecutor::startOrQueue(CancellableRunnable* runnable)
{
    auto* wrapper = new RunnableWrapper(runnable, this);
    wrapper->next = m_live;
    if (m_live) {
        m_live->previous = wrapper;
    }
    m_live = wrapper;
    ++m_activeWrappers;
    try {
        // The pool refuses when it has no free thread left (NoThreadAvailableException), so
        // one look at its threads decides, instead of counting them first and then starting.
        m_pool->start(*wrapper);
        return;
    } catch (const Poco::Exception&) {
        // No free thread, or none could be made: queue it.
        unlink(wrapper);
        --m_activeWrappers;
        delete wrapper;
    }
    m_pending.append(runnable);
    m_pendingCount.fetch_add(1, std::memory_order_release);
}

void AsyncExecutor::unlink(RunnableWrapper* wrapper)
{
    if (wrapper->previous) {
        wrapper->previous->next = wrapper->next;
    } else {
        m_live = wrapper->next;
    }
    if (wrapper->next) {
        wrapper->next->previous = wrapper->previous;
    }
    wrapper->previous = wrapper->next = nullptr;
}

void AsyncExecutor::poolStopped()
{
    // A stopping Poco pool drops the target of a thread that has not taken it yet.
    std::vector<RunnableWrapper*> lost;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        for (RunnableWrapper* wrapper = m_live; wrapper;) {
            RunnableWrapper* following = wrapper->next;
            if (!wrapper->started()) {
                unlink(wrapper);
                lost.push_back(wrapper);
            }
            wrapper = following;
        }
        m_activeWrappers -= static_cast<int>(lost.size());
        if (m_activeWrappers == 0) {
            m_wrappersDone.broadcast();
        }
    }
    for (RunnableWrapper* wrapper : lost) {
        wrapper->cancelUnstarted();
    }
}

bool AsyncExecutor::claimPending()
{
    int count = m_pendingCount.load(std::memory_order_acquire);
    while (count > 0) {
        if (m_pendingCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

Poco::Runnable* AsyncExecutor::takePending(RunnableWrapper* wrapper)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point until{};
    bool claimed = false;
    for (;;) {
        {
            Poco::Mutex::ScopedLock lock(m_mutex);
            // An entry claimed through the count is still queued unless cancelAll took it.
            if ((claimed || claimPending()) && !m_pending.isEmpty()) {
                Poco::Runnable* next = m_pending->front();
                m_pending->pop_front();
                return next;
            }
            if (until == Clock::time_point{}) {
                until = Clock::now() + std::chrono::microseconds(kHotWaitMicroseconds);
            }
            if (m_hotWrappers.load(std::memory_order_relaxed) >= kMaxHotWrappers || Clock::now() >= until) {
                // The asking wrapper ends now.
                unlink(wrapper);
                if (--m_activeWrappers == 0) {
                    m_wrappersDone.broadcast();
                }
                return nullptr;
            }
            m_hotWrappers.fetch_add(1, std::memory_order_relaxed);
        }
        // Spins without the mutex until it claims a queued entry or the time is up, so that
        // waiting wrappers do not all run for the mutex when one entry comes.
        claimed = false;
        for (unsigned spins = 1;; ++spins) {
            if (m_pendingCount.load(std::memory_order_relaxed) > 0 && claimPending()) {
                claimed = true;
                break;
            }
            if (spins % 64 == 0 && Clock::now() >= until) {
                break;
            }
            cpuRelax();
        }
        m_hotWrappers.fetch_sub(1, std::memory_order_relaxed);
    }
}

void AsyncExecutor::cancelAll()
{
    // Completion handlers run without the executor's lock; work they start is not cancelled.
    List<Poco::Runnable*> cancelled;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        cancelled.swap(m_pending);
        m_pendingCount.store(0, std::memory_order_relaxed);
    }
    for (Poco::Runnable* entry : cancelled) {
        if (auto* cancellable = dynamic_cast<CancellableRunnable*>(entry)) {
            cancellable->cancel();
        }
        disposeEntry(entry);
    }
}

} // namespace Ombrik::Foundation
