#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/MediaInfo/MediaInfoBlacklist.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/MediaAnalyzer.h"

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>

#include <functional>
#include <memory>

namespace Ombrik::Talveen::Model {

// Runs the analyses of the media-information service on its callers' threads, one task per
// path, behind the crash blacklist: at most three at a time, at most two of them on remote
// volumes, the rest first in, first out. Holds the tasks that are queued and running; neither
// container owns them (a task belongs to its callers).
class MediaInfoCreator
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const;

    // Makes the analyzer of a path; null when none can be made. By default the GStreamer
    // analyzer (no accurate seek, video decoded, BGRx frames).
    using AnalyzerFactory = std::function<Foundation::AutoPtr<Transcoding::MediaAnalyzer>(const Foundation::String& path)>;

    // The time limits of one analysis (milliseconds) and the scheduling limits.
    struct Limits
    {
        long firstPass = 30000;
        long remoteFirstPass = 60000;
        long finishCounting = 1500;
        long remoteFinishCounting = 3000;
        long thumbnailPass = 10000;
        int running = 3;
        int remoteRunning = 2;
    };

    // One analysis of a path, shared by every caller that asks for it at the same time.
    // Its fields are guarded by the creator lock.
    class Task
    {
    public:
        explicit Task(const Foundation::String& path);
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

        // Runs the analysis; entered with the creator lock held, released while it waits.
        void analyze(MediaInfoCreator& creator);
        // Counts one cancel request; once every caller has asked, marks the task cancelled,
        // interrupts its wait, wakes its callers and returns true.
        bool cancel(const MediaInfoCreator& creator);
        // Hands the outcome to one caller; true when it was the last caller taking part.
        bool getResult(Foundation::AutoPtr<MediaInfo>& result, bool& cancelled, bool& timedOut);

        const Foundation::String& path() const noexcept { return m_path; }
        const Logging::LoggingContext& loggingContext() const noexcept { return m_context; }

    private:
        friend class MediaInfoCreator;

        void logParsingErrors(const MediaInfo& mediaInfo) const;

        Foundation::String m_path;
        int m_callerCount = 0;
        int m_cancelCount = 0;
        bool m_wasCancelled = false;
        bool m_timedOut = false;
        Poco::Event m_doneEvent{Poco::Event::EVENT_MANUALRESET};
        Foundation::AutoPtr<MediaInfo> m_result;
        Foundation::Future<Transcoding::MediaAnalyzer::Result>* m_currentFuture = nullptr;
        Logging::LoggingContext m_context;
        // Every caller that found or created the task, queued ones included: the task lives
        // until the last of them has collected its outcome.
        int m_participants = 0;
        // Set once a caller entered analyze, so a late caller only waits and collects.
        bool m_started = false;
        bool m_remote = false;
    };

    MediaInfoCreator();
    MediaInfoCreator(const MediaInfoCreator&) = delete;
    MediaInfoCreator& operator=(const MediaInfoCreator&) = delete;

    // The analysis of the path on this thread, or a share of the one already running; null
    // with cancelled or timedOut telling why, or with neither when the analysis failed. A
    // blacklisted path gives a transient placeholder record; a path that is not a regular
    // file is not analysed (the analyzer would open it on this thread and may block).
    Foundation::AutoPtr<MediaInfo> createMediaInfo(const Foundation::String& path, bool& cancelled, bool& timedOut);
    // Cancels the analysis of the path once every caller of it has asked.
    void cancel(const Foundation::String& path);
    // Cancels every queued and running task, so that no analysis of them goes on.
    void cancelAll();

    MediaInfoBlacklist& blacklist() { return *m_blacklist; }

    // A network path ("\\" first), a path below "/Volumes/" but not its start-up disk, or a
    // file on a network or user-space file system.
    static bool isOnRemoteVolume(const Foundation::String& path);

    // For tests.
    void setAnalyzerFactory(const AnalyzerFactory& factory);
    void setLimits(const Limits& limits);
    void setRemotePredicate(const std::function<bool(const Foundation::String&)>& predicate);

private:
    Task* findTask(const Foundation::String& path) const;
    bool isQueued(const Foundation::String& path) const;
    void scheduleTasks();

    Foundation::Set<Task*> m_runningTasks;
    Foundation::List<Task*> m_queuedTasks;
    Poco::Mutex m_lock;
    Poco::Condition m_condition;
    // Reference-counted: the database's idle close may still hold it for a while.
    Foundation::AutoPtr<MediaInfoBlacklist> m_blacklist;
    AnalyzerFactory m_factory;
    Limits m_limits;
    std::function<bool(const Foundation::String&)> m_isRemote;
};

} // namespace Ombrik::Talveen::Model
