#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/MediaInfo/MediaInfoBlacklist.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Model {

// Runs the analyses of the media-information service on its callers' threads, one task per
// path, behind the crash blacklist. Holds the tasks that are queued and running; neither
// container owns them (a task belongs to its callers).
class MediaInfoCreator
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const;

    // One analysis of a path, shared by every caller that asks for it at the same time.
    // Its fields are guarded by the creator lock.
    class Task
    {
    public:
        explicit Task(const Foundation::String& path);
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

        // Counts one cancel request; once every caller has asked, marks the task cancelled,
        // wakes its callers and returns true.
        bool cancel(const MediaInfoCreator& creator);

        const Foundation::String& path() const noexcept { return m_path; }

    private:
        Foundation::String m_path;
        int m_callerCount = 0;
        int m_cancelCount = 0;
        bool m_wasCancelled = false;
        Poco::Event m_doneEvent{Poco::Event::EVENT_MANUALRESET};
    };

    MediaInfoCreator();
    MediaInfoCreator(const MediaInfoCreator&) = delete;
    MediaInfoCreator& operator=(const MediaInfoCreator&) = delete;

    // Cancels every queued and running task, so that no analysis of them goes on.
    void cancelAll();

    MediaInfoBlacklist& blacklist() { return *m_blacklist; }

private:
    Foundation::Set<Task*> m_runningTasks;
    Foundation::List<Task*> m_queuedTasks;
    Poco::Mutex m_lock;
    Poco::Condition m_condition;
    // Reference-counted: the database's idle close may still hold it for a while.
    Foundation::AutoPtr<MediaInfoBlacklist> m_blacklist;
};

} // namespace Ombrik::Talveen::Model
