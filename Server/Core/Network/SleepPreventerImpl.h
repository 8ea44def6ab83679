#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/SleepPreventer.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Core {

// The usage counter behind SleepPreventer::instance.
class SleepPreventerImpl : public SleepPreventer {
public:
    void increaseUsageCounter() override;
    void decreaseUsageCounter() override;

    int usageCount() const;

private:
    OMBRIK_DECLARE_LOGGER();

    mutable Poco::Mutex _mutex;
    int _usageCount = 0;
};

} // namespace Ombrik::Talveen::Core
