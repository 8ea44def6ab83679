/*
 * Collects debug levels per GStreamer category and hands them to GStreamer in one go. A round is a
 * reset, then the adds, then the apply; nothing reaches GStreamer before the apply.
 */
#include "Server/Core/GStreamerLogging/GStreamerLogginProfileSinkListener.h"

#include <gst/gst.h>

#include <algorithm>

namespace Ombrik::Talveen::Logging {

void GStreamerLogginProfileSinkListener::resetThresholds()
{
    m_thresholds->clear();
    m_defaultThreshold = 0;
}

void GStreamerLogginProfileSinkListener::addThreshold(const Foundation::String& category, int priority)
{
    // "gst.audio" is kept under "audio". When two profiles name it with 3 and 5, the higher 5
    // stays. A bare "gst." matches neither branch and is ignored.
    if (category.startsWith("gst.") && category.length() > 4) {
        const Foundation::String key = category.substr(4);
        auto it = m_thresholds->find(key);
        if (it == m_thresholds->end()) {
            (*m_thresholds)[key] = priority;
        } else {
            it->second = std::max(it->second, priority);
        }
    } else if (category == "gst") {
        m_defaultThreshold = std::max(m_defaultThreshold, priority);
    }
}

void GStreamerLogginProfileSinkListener::applyThresholds()
{
    gst_debug_set_default_threshold(static_cast<GstDebugLevel>(m_defaultThreshold));
    for (const auto& [name, priority] : *m_thresholds) {
        gst_debug_set_threshold_for_name(name.c_str(), static_cast<GstDebugLevel>(priority));
    }
}

} // namespace Ombrik::Talveen::Logging
