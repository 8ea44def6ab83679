#include "Server/Core/Korvellink/Executor.h"

#include "Server/Foundation/AsyncExecutor.h"

namespace Ombrik::Korvellink {

namespace {

// A callback over a task that has no target object of its own.
class TaskImpl : public Foundation::Callback<void>::Impl {
public:
    explicit TaskImpl(std::function<void()> task) : _task(std::move(task)) {}
    void call() override { _task(); }
    bool hasTarget() const override { return false; }
    const std::type_info& targetType() const override { return typeid(void); }
    void* target() const override { return nullptr; }
    bool lockTarget() const override { return true; }
    void unlockTarget() const override {}

private:
    const std::function<void()> _task;
};

} // namespace

Foundation::Callback<void> taskCallback(std::function<void()> task)
{
    return Foundation::Callback<void>(Foundation::AutoPtr<Foundation::Callback<void>::Impl>(new TaskImpl(std::move(task))));
}

void ExecutorTasks::run(std::function<void()> task)
{
    ++_pending;
    try {
        Foundation::AsyncExecutor::instance()->execute(taskCallback([this, task = std::move(task)] {
            try {
                task();
            } catch (...) {
                // A service's failure stays with its own task.
            }
            finished();
        }));
    } catch (...) {
        finished();
        throw;
    }
}

void ExecutorTasks::finished()
{
    // Only the last task takes the mutex: a waiter then cannot see the count at zero, return and
    // destroy this object before the notification is out.
    int pending = _pending.load();
    while (pending > 1) {
        if (_pending.compare_exchange_weak(pending, pending - 1))
            return;
    }
    std::lock_guard<std::mutex> guard(_mutex);
    if (--_pending == 0)
        _idle.notify_all();
}

void ExecutorTasks::waitUntilIdle()
{
    std::unique_lock<std::mutex> guard(_mutex);
    _idle.wait(guard, [this] { return _pending == 0; });
}

} // namespace Ombrik::Korvellink
