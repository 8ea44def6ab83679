#pragma once

namespace Ombrik::Talveen::Core {

// Counts the usages that keep the computer awake while clients are served: the first usage
// starts sleep prevention and the last one ends it, both through the run loop's thread.
class SleepPreventer {
public:
    // The process-wide preventer, created on first use and never destroyed.
    static SleepPreventer& instance();

    virtual void increaseUsageCounter() = 0;
    virtual void decreaseUsageCounter() = 0;

    // Ends a usage held for one request: decreaseUsageCounter on the instance.
    static void releaseUsage();

protected:
    ~SleepPreventer() = default;
};

} // namespace Ombrik::Talveen::Core
