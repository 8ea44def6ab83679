#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Logging {

// Says which session, transcoder or pipeline a message belongs to. The owner word is only
// compared, never dereferenced or owned.
class LoggingContext
{
public:
    LoggingContext() = default;
    explicit LoggingContext(const Foundation::String& tag, const void* owner = nullptr) : m_tag(tag), m_owner(owner) {}

    const Foundation::String& tag() const noexcept { return m_tag; }
    const void* owner() const noexcept { return m_owner; }

    friend bool operator==(const LoggingContext& a, const LoggingContext& b)
    {
        return a.m_tag == b.m_tag && a.m_owner == b.m_owner;
    }

private:
    Foundation::String m_tag;
    const void* m_owner = nullptr;
};

} // namespace Ombrik::Talveen::Logging
