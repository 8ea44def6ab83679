/*
 * Keeps recent messages in memory and tracks which memory logs exist in the process. A profile
 * enters the registry when it is constructed and leaves it when it is destroyed, and one mutex
 * guards that registry. Each profile has a mutex of its own for its messages and delegates. A
 * write appends, trims and then tells the delegates in a single locked step, so a reader sees
 * either none of it or all of it.
 */
#include "Server/Core/LoggingOutput/MemoryLoggingProfile.h"

#include <algorithm>

namespace Ombrik::Talveen::Logging {

namespace {

Poco::FastMutex& registryMutex()
{
    // Built on first use, so a log can register during static initialisation, whatever the order
    // of the source files.
    static Poco::FastMutex mutex;
    return mutex;
}

std::vector<MemoryLog*>& registry()
{
    static std::vector<MemoryLog*> logs;
    return logs;
}

} // namespace

Foundation::Vector<MemoryLog*> MemoryLog::memoryLogs()
{
    Poco::FastMutex::ScopedLock lock(registryMutex());
    Foundation::Vector<MemoryLog*> copy;
    copy->assign(registry().begin(), registry().end());
    return copy;
}

void MemoryLog::registerLog(MemoryLog* log)
{
    Poco::FastMutex::ScopedLock lock(registryMutex());
    registry().push_back(log);
}

void MemoryLog::unregisterLog(MemoryLog* log)
{
    Poco::FastMutex::ScopedLock lock(registryMutex());
    auto& logs = registry();
    auto it = std::find(logs.begin(), logs.end(), log);
    if (it != logs.end()) {
        logs.erase(it);
    }
}

MemoryLoggingProfile::MemoryLoggingProfile(const Foundation::String& name, int capacity)
    : ThrottledLoggingProfile(name), m_capacity(capacity)
{
    registerLog(this);
}

MemoryLoggingProfile::~MemoryLoggingProfile()
{
    unregisterLog(this);
}

void MemoryLoggingProfile::writeMessage(const Category* category, const Message& message)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_messages->push_back(MessageItem{category, message, m_nextId});
    ++m_size;
    ++m_nextId;
    // One message comes in per call, so dropping one is enough. With a capacity of 1000, the
    // message with id 1000 pushes out id 0 and leaves ids 1 to 1000.
    if (m_size > m_capacity) {
        m_messages->pop_front();
        --m_size;
    }
    // The lock is still held here; Poco::Mutex is recursive, so a delegate may call messagesSince
    // from this callback on the same thread.
    for (Delegate* delegate : m_delegates) {
        delegate->memoryLogChanged(this);
    }
}

void MemoryLoggingProfile::addDelegate(Delegate* delegate)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_delegates->push_back(delegate);
}

void MemoryLoggingProfile::removeDelegate(Delegate* delegate)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_delegates->remove(delegate);
}

Foundation::String MemoryLoggingProfile::name() const
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    return LoggingProfile::name();
}

Foundation::Pick<Foundation::List<MemoryLog::MessageItem>> MemoryLoggingProfile::messagesSince(int firstId) const
{
    Foundation::List<MessageItem> result;
    Poco::Mutex::ScopedLock lock(m_mutex);
    for (const MessageItem& item : m_messages) {
        if (item.id >= firstId) {
            result->push_back(item);
        }
    }
    return Foundation::Pick<Foundation::List<MessageItem>>(result);
}

int MemoryLoggingProfile::capacity() const
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_capacity;
}

} // namespace Ombrik::Talveen::Logging
