/*
 * Turns a count of active usages into requests to keep the system awake. Callers change the count
 * under a mutex, and just the steps between 0 and 1 post a callback to the run loop, where
 * SynchronizedPreventer changes the execution state. Each increase needs one matching decrease, or
 * the system stays awake.
 */
#include "Server/Core/Network/SleepPreventerImpl.h"

#include "Platform/ExecutionState/ExecutionState.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Core::SleepPreventerImpl, "core.sleepPreventer")
OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Core::SleepPreventerImpl::SynchronizedPreventer, "core.sleepPreventer")

namespace Ombrik::Talveen::Core {

using Platform::ExecutionState;

SleepPreventer& SleepPreventer::instance()
{
    // Posted callbacks hold a plain pointer into this object, so leaking it keeps them valid even
    // during process exit.
    static SleepPreventerImpl* preventer = new SleepPreventerImpl;
    return *preventer;
}

void SleepPreventer::releaseUsage()
{
    instance().decreaseUsageCounter();
}

void SleepPreventerImpl::increaseUsageCounter()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // Counts going 0, 1, 2, 1, 0 post one prevent and one allow.
    if (_usageCount == 0)
        preventSleep();
    ++_usageCount;
}

void SleepPreventerImpl::decreaseUsageCounter()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // An unmatched decrease must not reach -1: the next increase would then find a nonzero count
    // and skip preventSleep.
    if (_usageCount == 0) {
        OMBRIK_LOG(Error, "usage counter is invalid (0)!");
        return;
    }
    --_usageCount;
    if (_usageCount == 0)
        allowSleep();
}

int SleepPreventerImpl::usageCount() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _usageCount;
}

void SleepPreventerImpl::preventSleep()
{
    Foundation::RunLoop::instance().post(Foundation::Callback<void>(
        &_preventer, &SynchronizedPreventer::prevent, Foundation::DoNothingOwnershipPolicy<SynchronizedPreventer>(),
        Foundation::DoNothingOwnershipPolicy<SynchronizedPreventer>()));
    OMBRIK_LOG(Debug, "preventing sleep");
}

void SleepPreventerImpl::allowSleep()
{
    Foundation::RunLoop::instance().post(Foundation::Callback<void>(
        &_preventer, &SynchronizedPreventer::allow, Foundation::DoNothingOwnershipPolicy<SynchronizedPreventer>(),
        Foundation::DoNothingOwnershipPolicy<SynchronizedPreventer>()));
    OMBRIK_LOG(Debug, "allowing sleep");
}

void SleepPreventerImpl::SynchronizedPreventer::prevent()
{
    savedState = ExecutionState::set(ExecutionState::kContinuous | ExecutionState::kSystemRequired |
                                      ExecutionState::kAwayModeRequired);
    // Zero counts as failure, so the request is repeated without away mode, which not every system
    // accepts.
    if (savedState == 0)
        savedState = ExecutionState::set(ExecutionState::kContinuous | ExecutionState::kSystemRequired);
    if (savedState == 0)
        OMBRIK_SLOG(Error, "Failed to set system sleep state");
}

void SleepPreventerImpl::SynchronizedPreventer::allow()
{
    // If both attempts failed there is no state to restore, and kContinuous alone clears the
    // requirements.
    ExecutionState::set(savedState != 0 ? savedState : ExecutionState::kContinuous);
}

} // namespace Ombrik::Talveen::Core
