#include "Server/Core/Network/SleepPreventerImpl.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Core::SleepPreventerImpl, "core.sleepPreventer")

namespace Ombrik::Talveen::Core {

SleepPreventer& SleepPreventer::instance()
{
    static SleepPreventerImpl* preventer = new SleepPreventerImpl;
    return *preventer;
}

void SleepPreventerImpl::increaseUsageCounter()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    ++_usageCount;
}

void SleepPreventerImpl::decreaseUsageCounter()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_usageCount == 0) {
        OMBRIK_LOG(Error, "usage counter is invalid (0)!");
        return;
    }
    --_usageCount;
}

int SleepPreventerImpl::usageCount() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _usageCount;
}

} // namespace Ombrik::Talveen::Core
