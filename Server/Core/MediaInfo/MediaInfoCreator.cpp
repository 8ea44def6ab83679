#include "Server/Core/MediaInfo/MediaInfoCreator.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::MediaInfoCreator, "core.mediaInfo")

namespace Ombrik::Talveen::Model {

MediaInfoCreator::Task::Task(const Foundation::String& path) : m_path(path)
{
}

bool MediaInfoCreator::Task::cancel(const MediaInfoCreator& creator)
{
    ++m_cancelCount;
    if (m_cancelCount < m_callerCount)
        return false;
    OMBRIK_LOG_TO(MediaInfoCreator::logger(), Info, &creator, creator.loggingContext(), "Canceling analysis of %s",
                  m_path.c_str());
    m_wasCancelled = true;
    m_doneEvent.set();
    return true;
}

MediaInfoCreator::MediaInfoCreator() : m_blacklist(new MediaInfoBlacklist)
{
}

Logging::LoggingContext MediaInfoCreator::loggingContext() const
{
    return Logging::LoggingContext("analyze");
}

void MediaInfoCreator::cancelAll()
{
    Poco::Mutex::ScopedLock lock(m_lock);
    while (!m_queuedTasks.isEmpty())
    {
        Task* task = m_queuedTasks->front();
        while (!task->cancel(*this))
        {
        }
        m_queuedTasks->pop_front();
    }
    for (Task* task : m_runningTasks)
    {
        while (!task->cancel(*this))
        {
        }
    }
    m_runningTasks->clear();
    m_condition.broadcast();
}

} // namespace Ombrik::Talveen::Model
