#pragma once

#include "Server/Core/LoggingOutput/LoggingProfileSinkListener.h"
#include "Server/Foundation/Map.h"

namespace Ombrik::Talveen::Logging {

// Turns the profiles' thresholds for "gst" and "gst.<name>" into GStreamer's own debug
// thresholds, so GStreamer builds only the messages the profiles ask for. A profile's
// general threshold does not open GStreamer's output.
class GStreamerLogginProfileSinkListener : public LoggingProfileSinkListener
{
public:
    void resetThresholds() override;
    void addThreshold(const Foundation::String& category, int priority) override;
    void applyThresholds() override;

private:
    Foundation::Map<Foundation::String, int> m_thresholds;
    int m_defaultThreshold = 0;
};

} // namespace Ombrik::Talveen::Logging
