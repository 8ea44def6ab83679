#pragma once

#include <condition_variable>
#include <mutex>

namespace Ombrik::Talveen::Transcoding {

// Counts the objects of one kind that are not yet wholly destroyed. Pipelines owners are
// destroyed on executor threads after their last release returns; shut-down and tests wait
// here until the last one is gone, before the program's static objects go.
class LiveInstances
{
public:
    void added();
    void removed();
    int count() const;
    // True when none is left within the time.
    bool waitForNone(long milliseconds) const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int live = 0;
};

} // namespace Ombrik::Talveen::Transcoding
