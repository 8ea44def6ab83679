/*
 * Holds back repeated messages per thread and writes a count in their place. processMessage
 * decides under a spin lock whether a message is swallowed, and collects what must be written in a
 * local list that goes to writeMessage after the lock is released. Each swallowed repeat pushes
 * back a run-loop task that writes counts still waiting. Where both locks are needed, the schedule
 * mutex is taken before the spin lock, and new code must keep that order.
 */
#include "Server/Core/LoggingOutput/ThrottledLoggingProfile.h"

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <Poco/Exception.h>

#include <unistd.h>

namespace Ombrik::Talveen::Logging {

using Foundation::SpinLockGuard;
using Foundation::String;

namespace {

// In microseconds, while the flush delay below is in milliseconds. Both are atomic because logging
// threads read them while a test may set them.
std::atomic<Poco::Timestamp::TimeDiff> repeatWindow{5000000};
std::atomic<unsigned> flushDelay{1000};

} // namespace

// What a flush task holds: a back pointer to the holder that detach clears under the mutex
// the flush runs under, so a flush either completes before the profile goes or finds it gone.
class ThrottledLoggingProfile::LastMessagesHolder::FlushTarget : public Foundation::RefCountedObject
{
public:
    explicit FlushTarget(LastMessagesHolder* holder) : m_holder(holder) {}

    void run()
    {
        // Held for the whole flush, writing included; this is what makes detach wait for a flush
        // in progress.
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (m_holder) {
            m_holder->flush();
        }
    }

    void detach()
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        m_holder = nullptr;
    }

private:
    Poco::Mutex m_mutex;
    LastMessagesHolder* m_holder;
};

// A fresh entry holds an empty message of priority 0 and a count of 0, so a first message that
// differs from it is written with no summary before it.
ThrottledLoggingProfile::LastMessagesHolder::Entry::Entry()
    : message(static_cast<Message::Priority>(0), "", 0, "", "", nullptr, LoggingContext(), String())
{
}

ThrottledLoggingProfile::LastMessagesHolder::LastMessagesHolder(ThrottledLoggingProfile* owner,
                                                                Foundation::SpinLockWord* lock)
    : m_owner(owner), m_lock(lock), m_flushTarget(new FlushTarget(this))
{
}

ThrottledLoggingProfile::LastMessagesHolder::~LastMessagesHolder()
{
    // Repeats the detach of deleteThis without harm, and covers a holder destroyed by another
    // path.
    detach();
    const std::int64_t taskId = m_flushTaskId.exchange(-1);
    if (taskId > 0) {
        try {
            Foundation::RunLoop::instance().cancel(taskId);
        } catch (const Poco::Exception&) {
        }
    }
}

ThrottledLoggingProfile::LastMessagesHolder::Entry& ThrottledLoggingProfile::LastMessagesHolder::entryForCurrentThread()
{
    // The key is the kernel's thread id, so threads do not end each other's runs of repeats.
    return (*m_entries)[static_cast<std::uint32_t>(::gettid())];
}

bool ThrottledLoggingProfile::LastMessagesHolder::hasPendingRepeats() const
{
    for (const auto& [thread, entry] : *m_entries) {
        if (entry.repeatCount > 0) {
            return true;
        }
    }
    return false;
}

void ThrottledLoggingProfile::LastMessagesHolder::scheduleFlush()
{
    Poco::FastMutex::ScopedLock schedule(m_scheduleMutex);
    if (m_detached) {
        return;
    }
    try {
        Foundation::RunLoop& loop = Foundation::RunLoop::instance();
        const std::int64_t previous = m_flushTaskId.load();
        // Replacing the task makes the delay count from the last repeat: with repeats at 0.2 s and
        // 0.9 s, the flush is due at 1.9 s.
        if (previous > 0) {
            loop.cancel(previous);
        }
        Foundation::Callback<void> callback(m_flushTarget.get(), &FlushTarget::run,
                                            Foundation::ReferenceOwnershipPolicy<FlushTarget>(),
                                            Foundation::ReferenceOwnershipPolicy<FlushTarget>());
        Poco::Int64 taskId = -1;
        loop.schedule(callback, flushDelay.load(), &taskId);
        m_flushTaskId = taskId;
    } catch (const Poco::IllegalStateException&) {
        // No run loop (yet): the summary waits for this thread's next message.
    }
}

void ThrottledLoggingProfile::LastMessagesHolder::cancelFlush()
{
    // Spares ordinary messages the mutex when no flush was ever scheduled or the last one was
    // cancelled.
    if (m_flushTaskId.load() <= 0) {
        return;
    }
    Poco::FastMutex::ScopedLock schedule(m_scheduleMutex);
    {
        // Repeats swallowed on other threads still wait for this flush; keep it for them. A
        // repeat swallowed after this look schedules a flush of its own once we are done.
        SpinLockGuard guard(*m_lock);
        if (hasPendingRepeats()) {
            return;
        }
    }
    const std::int64_t taskId = m_flushTaskId.exchange(-1);
    if (taskId > 0) {
        try {
            Foundation::RunLoop::instance().cancel(taskId);
        } catch (const Poco::IllegalStateException&) {
        }
    }
}

void ThrottledLoggingProfile::LastMessagesHolder::flush()
{
    // Summaries are gathered under the spin lock and written after it, because output can be slow
    // and other threads would spin meanwhile.
    Pending pending;
    {
        SpinLockGuard guard(*m_lock);
        for (auto& [thread, entry] : *m_entries) {
            m_owner->flushEntry(entry, pending);
        }
    }
    for (const auto& [category, message] : pending) {
        m_owner->writeMessage(category, message);
    }
}

void ThrottledLoggingProfile::LastMessagesHolder::detach()
{
    m_detached = true;
    m_flushTarget->detach();
}

ThrottledLoggingProfile::ThrottledLoggingProfile(const String& name)
    : LoggingProfile(name), m_lastMessages(this, &m_lock)
{
}

ThrottledLoggingProfile::~ThrottledLoggingProfile() = default;

void ThrottledLoggingProfile::deleteThis()
{
    m_lastMessages.detach();
    LoggingProfile::deleteThis();
}

void ThrottledLoggingProfile::setTimingForTesting(Poco::Timestamp::TimeDiff windowMicroseconds,
                                                  unsigned flushDelayMilliseconds)
{
    repeatWindow = windowMicroseconds;
    flushDelay = flushDelayMilliseconds;
}

Message ThrottledLoggingProfile::summaryOf(const LastMessagesHolder::Entry& entry)
{
    const Message& m = entry.message;
    // The count leaves out the message already written: three equal ones in a row give the text
    // once and then "(repeated 2 times)". The text is an argument and not the format, so a '%' in
    // it does no harm.
    return Message(m.priority(), m.file().c_str(), m.line(), m.function().c_str(), m.qualifiedFunction().c_str(),
                   m.object(), m.context(), "%s (repeated %d times)", m.text().c_str(), entry.repeatCount);
}

void ThrottledLoggingProfile::flushEntry(LastMessagesHolder::Entry& entry, Pending& pending)
{
    if (entry.repeatCount > 0) {
        pending.emplace_back(entry.category, summaryOf(entry));
        entry.repeatCount = 0;
        // Restarts the window at the flush: after a flush at 3 s, the same message at 7 s is
        // swallowed and counted again.
        entry.lastTime = Poco::Timestamp();
    }
}

void ThrottledLoggingProfile::processMessage(const Category* category, const Message& message)
{
    Pending pending;
    bool swallowed = false;
    {
        SpinLockGuard guard(m_lock);
        LastMessagesHolder::Entry& entry = m_lastMessages.entryForCurrentThread();
        Poco::Timestamp now;
        const bool same = message == entry.message;
        // Swallowing does not move lastTime, so a steady stream cannot stretch the window. With a
        // message at 0 s and repeats every 0.5 s, the nine up to 4.5 s are swallowed and the one
        // at 5.0 s is not. A clock set back gives a negative difference, which counts as inside
        // the window.
        if (same && now - entry.lastTime < repeatWindow.load()) {
            ++entry.repeatCount;
            swallowed = true;
        } else {
            if (entry.repeatCount > 0) {
                // Goes first, so the count is written before the message that ended the run. It
                // uses the stored category, since the new message may come from another one.
                pending.emplace_back(entry.category, summaryOf(entry));
            }
            if (!same) {
                pending.emplace_back(category, message);
            }
            entry.repeatCount = 0;
            entry.lastTime = now;
            entry.category = category;
            entry.message = message;
        }
    }
    if (swallowed) {
        m_lastMessages.scheduleFlush();
        return;
    }
    m_lastMessages.cancelFlush();
    for (const auto& [c, m] : pending) {
        writeMessage(c, m);
    }
}

} // namespace Ombrik::Talveen::Logging
