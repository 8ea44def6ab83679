/*
 * Decides whether a message reaches one log output. log() checks the context tag first, then the
 * priority against the threshold that applies to the category, and calls processMessage() if both
 * let it through.
 */
#include "Server/Core/LoggingOutput/LoggingProfile.h"

#include "Server/Core/Logging/Category.h"

#include <algorithm>

namespace Ombrik::Talveen::Logging {

LoggingProfile::LoggingProfile(const Foundation::String& name) : m_name(name) {}

void LoggingProfile::setCategoryThreshold(const Foundation::String& category, int threshold)
{
    (*m_categoryThresholds)[category.toLowerCaseAscii()] = threshold;
}

void LoggingProfile::log(const Category* category, const Message& message)
{
    const Foundation::String& tag = message.context().tag();
    if (std::find(m_forbiddenTags.begin(), m_forbiddenTags.end(), tag) != m_forbiddenTags.end()) {
        return;
    }
    // An empty allow list admits every tag that is not forbidden.
    if (!m_allowedTags.isEmpty() &&
        std::find(m_allowedTags.begin(), m_allowedTags.end(), tag) == m_allowedTags.end()) {
        return;
    }
    int threshold = m_threshold;
    // The first entry found going up replaces m_threshold, even if it is stricter. With 2 for the
    // profile and 5 on the parent category, a Debug message (5) passes and a Trace message (7)
    // does not.
    for (const Category* c = category; c; c = c->parent()) {
        auto it = m_categoryThresholds->find(c->lowerName());
        if (it != m_categoryThresholds->end()) {
            threshold = it->second;
            break;
        }
    }
    if (static_cast<int>(message.priority()) > threshold) {
        return;
    }
    processMessage(category, message);
}

} // namespace Ombrik::Talveen::Logging
