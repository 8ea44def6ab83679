#pragma once

#include <functional>

namespace Ombrik::Platform::WindowKit {

// Calls its handler every interval on the user-interface thread while started.
class Timer
{
public:
    explicit Timer(unsigned milliseconds, std::function<void()> handler = {});
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void onTick(std::function<void()> handler) { tick = std::move(handler); }
    void start();
    void stop();
    bool isRunning() const { return source != 0; }

private:
    unsigned interval;
    unsigned source = 0;
    std::function<void()> tick;
};

} // namespace Ombrik::Platform::WindowKit
