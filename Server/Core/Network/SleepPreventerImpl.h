#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/SleepPreventer.h"

#include <Poco/Mutex.h>

#include <cstdint>

namespace Ombrik::Talveen::Core {

// The usage counter behind SleepPreventer::instance. The transitions from and to zero are
// decided under one mutex and posted to the run loop in that order, so prevent and allow run
// there strictly alternately, prevent first.
class SleepPreventerImpl : public SleepPreventer {
public:
    // Sets and restores the execution state; used only on the run loop's thread.
    class SynchronizedPreventer {
    public:
        void prevent();
        void allow();

        OMBRIK_DECLARE_LOGGER();

    private:
        std::uint32_t savedState = 0;
    };

    void increaseUsageCounter() override;
    void decreaseUsageCounter() override;

    int usageCount() const;

    OMBRIK_DECLARE_LOGGER();

private:
    void preventSleep();
    void allowSleep();

    mutable Poco::Mutex _mutex;
    int _usageCount = 0;
    SynchronizedPreventer _preventer;
};

} // namespace Ombrik::Talveen::Core
