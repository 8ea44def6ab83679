/*
 * Declares a bounded message store that sits behind the throttling of its base class, so a run of
 * repeats takes up one summary item and not many. Writers and readers meet at one mutex.
 */
#pragma once

#include "Server/Core/LoggingOutput/MemoryLog.h"
#include "Server/Core/LoggingOutput/ThrottledLoggingProfile.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Logging {

// A profile that keeps the last capacity messages in memory.
class MemoryLoggingProfile : public ThrottledLoggingProfile, public MemoryLog
{
public:
    MemoryLoggingProfile(const Foundation::String& name, int capacity);
    ~MemoryLoggingProfile() override;

    void addDelegate(Delegate* delegate) override;
    void removeDelegate(Delegate* delegate) override;
    Foundation::String name() const override;
    Foundation::Pick<Foundation::List<MessageItem>> messagesSince(int firstId) const override;
    int capacity() const override;

protected:
    void writeMessage(const Category* category, const Message& message) override;

private:
    const int m_capacity;
    // Matches the number of items in m_messages; both change together under m_mutex.
    int m_size = 0;
    Foundation::List<MessageItem> m_messages;
    Foundation::List<Delegate*> m_delegates;
    mutable Poco::Mutex m_mutex;
    // Goes up with each message written and is not lowered when old ones are dropped, so a reader
    // can ask for its last id plus one.
    int m_nextId = 0;
};

} // namespace Ombrik::Talveen::Logging
