#pragma once

#include <pthread.h>

#include <thread>

namespace Ombrik {
namespace Talveen {
namespace External {

// What stands for the console control handler: SIGINT, SIGQUIT and SIGHUP (Ctrl+C,
// Ctrl+Break, the console closed) end the process with 0, SIGTERM (log-off, shut-down) with
// 42, at once, after giving back the shared memory. The signals are taken by sigwait on a
// thread of their own, so they are handled (and logged) in ordinary code. SIGPIPE is ignored:
// a write to a closed pipe fails instead.
class ConsoleSignals
{
public:
    // Blocks the signals for this thread and every thread started after it: call it first.
    ConsoleSignals();
    // Stops the signal thread.
    ~ConsoleSignals();

    ConsoleSignals(const ConsoleSignals&) = delete;
    ConsoleSignals& operator=(const ConsoleSignals&) = delete;

private:
    void run();

    std::thread _thread;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
