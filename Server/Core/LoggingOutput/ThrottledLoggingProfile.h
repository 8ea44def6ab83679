#pragma once

#include "Server/Core/Logging/Message.h"
#include "Server/Core/LoggingOutput/LoggingProfile.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/SpinLock.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <cstdint>

namespace Ombrik::Talveen::Logging {

// Base of every concrete profile: an identical message repeated on one thread within 5 s
// is swallowed and counted, and later written once as "%s (repeated %d times)": when a
// different message comes on that thread, when the same one comes after the window, or by
// a run-loop flush 1000 ms after the last swallowed repeat.
class ThrottledLoggingProfile : public LoggingProfile
{
public:
    explicit ThrottledLoggingProfile(const Foundation::String& name);
    ~ThrottledLoggingProfile() override;

    // Test hooks: the repeat window (5 s) and the flush delay (1000 ms).
    static void setTimingForTesting(Poco::Timestamp::TimeDiff windowMicroseconds, unsigned flushDelayMilliseconds);

protected:
    void processMessage(const Category* category, const Message& message) override;
    // Writes one message to the output; never called under the throttle lock.
    virtual void writeMessage(const Category* category, const Message& message) = 0;

    // Writes the summaries of every thread's pending repeats now.
    void flush();

public:
    class LastMessagesHolder;
    class FlushTarget;

private:
    struct Entry
    {
        const Category* category = nullptr;
        Message message;
        int repeatCount = 0;
        Poco::Timestamp lastTime;
        Entry();
    };

    Entry& entryForCurrentThread();
    void scheduleFlush();
    bool hasPendingRepeats() const;
    static Message summaryOf(const Entry& entry);

    Foundation::SpinLockWord m_lock{0};
    Foundation::Map<std::uint32_t, Entry> m_entries;
    std::int64_t m_flushTaskId = -1;
    // The run loop calls the flush through this target, never through the profile itself,
    // so a profile can be destroyed while a flush is pending or running.
    Foundation::AutoPtr<FlushTarget> m_flushTarget;
};

} // namespace Ombrik::Talveen::Logging
