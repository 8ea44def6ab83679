#pragma once

#include "Server/Foundation/Callback.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace Ombrik::Korvellink {

// A callback over task, which has no target object whose life it must watch.
Foundation::Callback<void> taskCallback(std::function<void()> task);

// Tasks handed to the async executor by one owner, counted so that the owner can wait for the
// last of them before it goes away.
class ExecutorTasks {
public:
    ExecutorTasks() = default;
    ~ExecutorTasks() { waitUntilIdle(); }

    // Starts task on the executor and returns at once.
    void run(std::function<void()> task);
    void waitUntilIdle();

private:
    ExecutorTasks(const ExecutorTasks&) = delete;
    ExecutorTasks& operator=(const ExecutorTasks&) = delete;

    void finished();

    // Counted without the mutex, which only the last finisher and a waiter take.
    std::atomic<int> _pending{0};
    std::mutex _mutex;
    std::condition_variable _idle;
};

} // namespace Ombrik::Korvellink
