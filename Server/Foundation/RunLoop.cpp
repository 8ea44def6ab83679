#include "Server/Foundation/RunLoop.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/ErrorHandlerCall.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

namespace Ombrik::Foundation {

namespace {

using Task = Poco::SharedPtr<Private::FutureCallbackPair>;

void cancelAll(List<Task>& tasks)
{
    for (Task& task : tasks) {
        task->cancel();
    }
}

// The process-wide loop and the future of its run on the executor. Made after the
// executor, so it is destroyed first: the loop's thread is free before the pool joins.
struct ProcessRunLoop
{
    Poco::FastMutex mutex;
    std::atomic<RunLoop*> loop{nullptr};
    std::optional<Future<void>> running;

    ~ProcessRunLoop() { RunLoop::shutdown(); }
};

ProcessRunLoop& processRunLoop()
{
    static ProcessRunLoop instance;
    return instance;
}

} // namespace

void RunLoop::initialize()
{
    AsyncExecutor* executor = AsyncExecutor::instance();
    ProcessRunLoop& process = processRunLoop();
    Poco::FastMutex::ScopedLock lock(process.mutex);
    if (process.loop) {
        throw Poco::IllegalStateException("Runloop already initialized");
    }
    auto* loop = new RunLoop;
    process.loop = loop;
    process.running = executor->execute(
        Callback<void>(loop, &RunLoop::run, DoNothingOwnershipPolicy<RunLoop>(), DoNothingOwnershipPolicy<RunLoop>()));
}

RunLoop& RunLoop::instance()
{
    RunLoop* loop = processRunLoop().loop;
    if (!loop) {
        throw Poco::IllegalStateException("Runloop not initialized");
    }
    return *loop;
}

void RunLoop::shutdown()
{
    ProcessRunLoop& process = processRunLoop();
    RunLoop* loop;
    std::optional<Future<void>> running;
    {
        Poco::FastMutex::ScopedLock lock(process.mutex);
        loop = process.loop.exchange(nullptr);
        running.swap(process.running);
    }
    if (!loop) {
        return;
    }
    loop->stop(false);
    // Completes once run has returned, or as cancelled when it never got a thread.
    running->wait();
    delete loop;
}

RunLoop::RunLoop() = default;

RunLoop::~RunLoop()
{
    List<Task> pending;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        pending.swap(m_tasks);
    }
    cancelAll(pending);
}

Future<void> RunLoop::schedule(const Callback<void>& callback, Poco::Int64 delayMilliseconds, Poco::Int64* taskId)
{
    if (delayMilliseconds < 0) {
        throw Poco::InvalidArgumentException("negative delay");
    }
    // 64-bit microseconds, saturated instead of wrapping.
    const Poco::Clock::ClockVal now = Poco::Clock().raw();
    const Poco::Clock::ClockVal limit = std::numeric_limits<Poco::Clock::ClockVal>::max();
    const Poco::Clock::ClockVal due =
        delayMilliseconds > (limit - now) / 1000 ? limit : now + delayMilliseconds * 1000;
    return addTask(callback, due, false, taskId);
}

void RunLoop::add(Task task, bool atFront, Poco::Int64* taskId)
{
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        task->id = m_nextTaskId++;
        if (taskId) {
            *taskId = task->id;
        }
        if (!m_stop) {
            if (atFront) {
                m_tasks->push_front(task);
            } else {
                m_tasks.append(task);
            }
            m_condition.signal();
            return;
        }
    }
    task->cancel();
}

bool RunLoop::cancel(Poco::Int64 taskId)
{
    Task task;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [taskId](const Task& t) { return t->id == taskId; });
        if (it == m_tasks.end()) {
            return false;
        }
        task = *it;
        m_tasks->erase(it);
    }
    task->cancel();
    return true;
}

void RunLoop::stop(bool wait)
{
    List<Task> pending;
    bool running;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        pending.swap(m_tasks);
        m_stop = true;
        running = m_hasLoopThread;
        m_condition.signal();
    }
    cancelAll(pending);
    if (wait && running && !isLoopThread()) {
        m_finished.wait();
    }
}

void RunLoop::run()
{
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        m_loopThread = Poco::Thread::currentTid();
        m_hasLoopThread = true;
        while (!m_stop) {
            const Poco::Clock::ClockVal now = Poco::Clock().raw();
            auto due = std::find_if(m_tasks.begin(), m_tasks.end(), [now](const Task& t) { return now >= t->due; });
            if (due != m_tasks.end()) {
                Task task = *due;
                m_tasks->erase(due);
                runUnlocked(task);
            } else if (!m_tasks.isEmpty()) {
                Poco::Clock::ClockVal wait = kMaxWaitMilliseconds;
                for (const Task& task : m_tasks) {
                    wait = std::min(wait, std::max<Poco::Clock::ClockVal>(0, (task->due - now) / 1000));
                }
                m_condition.tryWait(m_mutex, static_cast<long>(wait));
            } else {
                m_condition.wait(m_mutex);
            }
        }
        m_hasLoopThread = false;
    }
    m_finished.set();
}

void RunLoop::removeTask(const AbstractFuture& future)
{
    Task task;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [&future](const Task& t) { return t->isFor(future); });
        if (it == m_tasks.end()) {
            return;
        }
        task = *it;
        m_tasks->erase(it);
    }
    // What the task throws reaches the waiter; the task goes after the mutex, like in run.
    task->run();
}

void RunLoop::runUnlocked(Poco::SharedPtr<Private::FutureCallbackPair>& task)
{
    // Threads that log take their own locks and then the loop mutex (the log throttle
    // schedules its flush here), so nothing that may log runs under it: neither the task,
    // nor the error handler, nor the release of what the task holds.
    Poco::ScopedUnlock<Poco::Mutex> unlock(m_mutex);
    callReportingErrors([&task] { task->run(); });
    task.reset();
}

bool RunLoop::isLoopThread()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_hasLoopThread && m_loopThread == Poco::Thread::currentTid();
}

} // namespace Ombrik::Foundation
