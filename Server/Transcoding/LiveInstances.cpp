/*
 * Keeps a mutex-guarded count of live objects and wakes the callers blocked in waitForNone when it
 * drops to zero.
 */
#include "Server/Transcoding/LiveInstances.h"

#include <chrono>

namespace Ombrik::Talveen::Transcoding {

void LiveInstances::added()
{
    std::lock_guard<std::mutex> guard(mutex);
    ++live;
}

void LiveInstances::removed()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (--live == 0)
        changed.notify_all();
}

int LiveInstances::count() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return live;
}

bool LiveInstances::waitForNone(long milliseconds) const
{
    std::unique_lock<std::mutex> guard(mutex);
    // The predicate is tested before waiting, so a count already at zero returns true at once.
    return changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return live == 0; });
}

} // namespace Ombrik::Talveen::Transcoding
