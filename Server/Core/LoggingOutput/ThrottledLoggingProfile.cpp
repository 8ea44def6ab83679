#include "Server/Core/LoggingOutput/ThrottledLoggingProfile.h"

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <Poco/Exception.h>

#include <atomic>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Ombrik::Talveen::Logging {

using Foundation::SpinLockGuard;
using Foundation::String;

namespace {

std::atomic<Poco::Timestamp::TimeDiff> repeatWindow{5000000};
std::atomic<unsigned> flushDelay{1000};

using Pending = std::vector<std::pair<const Category*, Message>>;

} // namespace

// Holds a back pointer to the profile that the destructor clears under the same mutex the
// flush runs under: a flush either completes before the profile goes or finds it gone.
class ThrottledLoggingProfile::FlushTarget : public Foundation::RefCountedObject
{
public:
    explicit FlushTarget(ThrottledLoggingProfile* owner) : m_owner(owner) {}

    void run()
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (m_owner) {
            m_owner->flush();
        }
    }

    void detach()
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        m_owner = nullptr;
    }

private:
    Poco::Mutex m_mutex;
    ThrottledLoggingProfile* m_owner;
};

ThrottledLoggingProfile::Entry::Entry()
    : message(static_cast<Message::Priority>(0), "", 0, "", "", nullptr, LoggingContext(), String())
{
}

ThrottledLoggingProfile::ThrottledLoggingProfile(const String& name)
    : LoggingProfile(name), m_flushTarget(new FlushTarget(this))
{
}

ThrottledLoggingProfile::~ThrottledLoggingProfile()
{
    m_flushTarget->detach();
    std::int64_t taskId;
    {
        SpinLockGuard guard(m_lock);
        taskId = m_flushTaskId;
    }
    if (taskId > 0) {
        try {
            Foundation::RunLoop::instance().cancel(taskId);
        } catch (const Poco::Exception&) {
        }
    }
}

void ThrottledLoggingProfile::setTimingForTesting(Poco::Timestamp::TimeDiff windowMicroseconds,
                                                  unsigned flushDelayMilliseconds)
{
    repeatWindow = windowMicroseconds;
    flushDelay = flushDelayMilliseconds;
}

ThrottledLoggingProfile::Entry& ThrottledLoggingProfile::entryForCurrentThread()
{
    return (*m_entries)[static_cast<std::uint32_t>(::gettid())];
}

Message ThrottledLoggingProfile::summaryOf(const Entry& entry)
{
    const Message& m = entry.message;
    return Message(m.priority(), m.file().c_str(), m.line(), m.function().c_str(), m.qualifiedFunction().c_str(),
                   m.object(), m.context(), "%s (repeated %d times)", m.text().c_str(), entry.repeatCount);
}

bool ThrottledLoggingProfile::hasPendingRepeats() const
{
    for (const auto& [thread, entry] : *m_entries) {
        if (entry.repeatCount > 0) {
            return true;
        }
    }
    return false;
}

void ThrottledLoggingProfile::processMessage(const Category* category, const Message& message)
{
    Pending pending;
    {
        SpinLockGuard guard(m_lock);
        Entry& entry = entryForCurrentThread();
        Poco::Timestamp now;
        const bool same = message == entry.message;
        if (same && now - entry.lastTime < repeatWindow.load()) {
            scheduleFlush();
            ++entry.repeatCount;
            return;
        }
        if (entry.repeatCount > 0) {
            pending.emplace_back(entry.category, summaryOf(entry));
        }
        if (!same) {
            pending.emplace_back(category, message);
        }
        entry.repeatCount = 0;
        entry.lastTime = now;
        entry.category = category;
        entry.message = message;
        // Repeats swallowed on other threads still wait for this flush; keep it for them.
        if (!hasPendingRepeats() && m_flushTaskId > 0) {
            try {
                Foundation::RunLoop::instance().cancel(m_flushTaskId);
            } catch (const Poco::Exception&) {
            }
        }
    }
    for (const auto& [c, m] : pending) {
        writeMessage(c, m);
    }
}

void ThrottledLoggingProfile::scheduleFlush()
{
    try {
        Foundation::RunLoop& loop = Foundation::RunLoop::instance();
        if (m_flushTaskId > 0) {
            loop.cancel(m_flushTaskId);
        }
        Foundation::Callback<void> callback(m_flushTarget.get(), &FlushTarget::run,
                                            Foundation::ReferenceOwnershipPolicy<FlushTarget>(),
                                            Foundation::ReferenceOwnershipPolicy<FlushTarget>());
        std::int64_t taskId = -1;
        loop.schedule(callback, flushDelay.load(), &taskId);
        m_flushTaskId = taskId;
    } catch (const Poco::IllegalStateException&) {
        // No run loop (yet): the summary waits for this thread's next message.
    }
}

void ThrottledLoggingProfile::flush()
{
    Pending pending;
    {
        SpinLockGuard guard(m_lock);
        for (auto& [thread, entry] : *m_entries) {
            if (entry.repeatCount > 0) {
                pending.emplace_back(entry.category, summaryOf(entry));
                entry.repeatCount = 0;
                entry.lastTime = Poco::Timestamp();
            }
        }
    }
    for (const auto& [c, m] : pending) {
        writeMessage(c, m);
    }
}

} // namespace Ombrik::Talveen::Logging
