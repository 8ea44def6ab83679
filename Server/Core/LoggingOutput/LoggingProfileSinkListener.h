#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Logging {

// Hears which thresholds the profiles declare, one pass per load of the profiles:
// resetThresholds, then addThreshold per declared threshold, then applyThresholds.
class LoggingProfileSinkListener : public Foundation::RefCountedObject
{
public:
    virtual void resetThresholds() = 0;
    // The empty category name stands for a profile's own threshold.
    virtual void addThreshold(const Foundation::String& category, int priority) = 0;
    virtual void applyThresholds() = 0;
};

} // namespace Ombrik::Talveen::Logging
