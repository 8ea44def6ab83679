#pragma once

#include "Server/Core/Logging/Message.h"
#include "Server/Core/LoggingOutput/LoggingProfile.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/SpinLock.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace Ombrik::Talveen::Logging {

// Base of every concrete profile: an identical message repeated on one thread within 5 s
// is swallowed and counted, and later written once as "%s (repeated %d times)": when a
// different message comes on that thread, when the same one comes after the window, or by
// a run-loop flush 1000 ms after the last swallowed repeat.
class ThrottledLoggingProfile : public LoggingProfile
{
public:
    // The last message of every thread that logged through the profile, and the run-loop task
    // that writes the summaries of repeats that stopped coming.
    class LastMessagesHolder
    {
    public:
        struct Entry
        {
            const Category* category = nullptr;
            Message message;
            int repeatCount = 0;
            Poco::Timestamp lastTime;
            Entry();
        };

        LastMessagesHolder(ThrottledLoggingProfile* owner, Foundation::SpinLockWord* lock);
        LastMessagesHolder(const LastMessagesHolder&) = delete;
        LastMessagesHolder& operator=(const LastMessagesHolder&) = delete;
        virtual ~LastMessagesHolder();

        // The calling thread's entry, made on its first message. Under the throttle lock.
        Entry& entryForCurrentThread();
        // Moves the flush to the flush delay from now. Without the throttle lock: the run loop
        // takes its own mutex, and its thread logs too.
        void scheduleFlush();
        // Cancels the flush unless repeats still wait for it. Without the throttle lock.
        void cancelFlush();
        // Writes the summaries of every thread's pending repeats; the run-loop task.
        virtual void flush();
        // Ends flushing for good; returns once a flush that is running has finished.
        void detach();

    private:
        class FlushTarget;

        bool hasPendingRepeats() const;

        ThrottledLoggingProfile* const m_owner;
        Foundation::Map<std::uint32_t, Entry> m_entries;
        Foundation::SpinLockWord* const m_lock;
        // Keeps the cancel of one caller from undoing the schedule of another.
        Poco::FastMutex m_scheduleMutex;
        std::atomic<std::int64_t> m_flushTaskId{-1};
        // Read without the target's mutex, which a running flush holds while it writes.
        std::atomic<bool> m_detached{false};
        // The run loop calls the flush through this target, never through the holder itself,
        // so a task still pending when the profile goes finds the target detached.
        Foundation::AutoPtr<FlushTarget> m_flushTarget;
    };

    explicit ThrottledLoggingProfile(const Foundation::String& name);
    ~ThrottledLoggingProfile() override;

    // Ends flushing, waiting for a flush that is writing right now, before any part of the
    // profile is destroyed: the flush writes through the derived profile's output.
    void deleteThis() override;

    // Test hooks: the repeat window (5 s) and the flush delay (1000 ms).
    static void setTimingForTesting(Poco::Timestamp::TimeDiff windowMicroseconds, unsigned flushDelayMilliseconds);

protected:
    void processMessage(const Category* category, const Message& message) override;
    // Writes one message to the output; never called under the throttle lock.
    virtual void writeMessage(const Category* category, const Message& message) = 0;

private:
    using Pending = std::vector<std::pair<const Category*, Message>>;

    // Moves the entry's swallowed repeats into one summary on pending. Under the throttle lock.
    void flushEntry(LastMessagesHolder::Entry& entry, Pending& pending);
    static Message summaryOf(const LastMessagesHolder::Entry& entry);

    Foundation::SpinLockWord m_lock{0};
    LastMessagesHolder m_lastMessages;
};

} // namespace Ombrik::Talveen::Logging
