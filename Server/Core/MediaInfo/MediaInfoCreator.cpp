/*
 * Analyses media files on the threads that ask for them, with one shared task per path.
 * createMediaInfo finds or queues a task and waits until scheduleTasks moves it to the running
 * set; the first caller through then runs the analysis while later ones wait for its done event.
 * Each caller collects a clone of the record through getResult, and the last one deletes the task.
 * The creator lock guards the containers and the task fields; the analysis drops it in scoped
 * blocks, so a cancel can arrive there and the cancelled flag has to be read again afterwards.
 */
#include "Server/Core/MediaInfo/MediaInfoCreator.h"

#include "Server/Transcoding/ImageScaling.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <atomic>
#include <cstdint>
#include <exception>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::MediaInfoCreator, "core.mediaInfo")

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;
using Result = Transcoding::MediaAnalyzer::Result;

namespace {

// Gives each task's logging context its own identity. The number is raised before use, so the
// first task gets 1 and not a null pointer.
std::atomic<std::uintptr_t> taskNumbers{0};

// Being done is not enough to have a value: result() may still throw NullPointerException, which
// counts as no value here. Other exceptions pass through to the caller.
bool holdsValue(const Foundation::Future<Result>& future)
{
    if (!future.isDone() || future.isFailed() || future.isCancelled())
        return false;
    try
    {
        future.result();
        return true;
    }
    catch (const Poco::NullPointerException&)
    {
        return false;
    }
}

const char* const kLengthUnknown = "Could not determine file length.";

// The analyzer's record as it is now, copied under the analyzer's own lock; an analyzer
// without a record of its own gives a copy of the result's.
AutoPtr<MediaInfo> readableCopy(Transcoding::MediaAnalyzer& analyzer, const Result& result)
{
    AutoPtr<MediaInfo> copy = analyzer.copyMediaInfo();
    if (!copy && result.mediaInfo)
        copy = result.mediaInfo->clone();
    return copy;
}

bool isRegularFile(const String& path)
{
    // stat follows symbolic links, so a link to a regular file passes. A missing or unreachable
    // path fails the call and counts as not regular.
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Types of file systems whose reads go over the network or through a user-space server.
bool isRemoteFileSystem(const String& path)
{
    struct statfs info;
    // When the file system can't be queried the path counts as local and gets the shorter
    // first-pass limit.
    if (::statfs(path.c_str(), &info) != 0)
        return false;
    // f_type is a signed word on common platforms. Where it has 32 bits, 0xFF534D42 would arrive
    // as a negative number; the cast makes it equal to the case label again.
    switch (static_cast<unsigned long>(info.f_type))
    {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul: // CIFS
    case 0xFE534D42ul: // SMB2
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case 0x6B414653ul: // kAFS
    case CODA_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

// The pointer in the context is only a tag made from the task number and must not be dereferenced.
MediaInfoCreator::Task::Task(const String& path)
    : m_path(path), m_context("analyze", reinterpret_cast<const void*>(++taskNumbers))
{
}

void MediaInfoCreator::Task::logParsingErrors(const MediaInfo& mediaInfo) const
{
    if (mediaInfo.getParsingErrors()->empty())
        return;
    String text = "Media Parsing failed: ";
    bool first = true;
    for (const String& error : mediaInfo.getParsingErrors())
    {
        if (!first)
            text += ", ";
        text += error;
        first = false;
    }
    OMBRIK_LOG_TO(MediaInfoCreator::logger(), Warning, this, m_context, "%s", text.c_str());
}

// Enters and leaves with the creator lock held. The outcome is left in m_result, m_timedOut and
// m_wasCancelled; when none of them is set, the analysis failed and getResult hands out null
// without a reason.
void MediaInfoCreator::Task::analyze(MediaInfoCreator& creator)
{
    m_started = true;
    // A task cancelled while still queued gets here once its waiting caller wakes. It ends before
    // startAnalyze, so there is no blacklist row to close.
    if (m_wasCancelled)
    {
        m_doneEvent.set();
        return;
    }
    // The row stays open until endAnalyze at the bottom, which both the normal path and the
    // exception handler reach. A crash of the process in between skips that call.
    const Poco::Int64 row = creator.blacklist().startAnalyze(m_path);
    // Copied because setLimits can change the member while the lock is released below.
    const Limits limits = creator.m_limits;
    // The analyzer and the future are declared outside the try block, so the handler can still
    // cancel and release the analyzer.
    AutoPtr<Transcoding::MediaAnalyzer> analyzer;
    Foundation::Future<Result> future;
    try
    {
        analyzer = creator.m_factory(m_path);
        if (!analyzer)
            throw Poco::NullPointerException("no media analyzer");
        analyzer->setLoggingGroup(m_context);

        future = analyzer->analyze(0.0, 1);
        // Lets cancel() interrupt the wait from another thread. It points to a local variable, so
        // it must be null again before this function returns.
        m_currentFuture = &future;
        {
            // Other callers can join, cancel or schedule tasks during the wait; with the lock
            // held, a cancel request could not get in until the wait ended.
            Poco::ScopedUnlock<Poco::Mutex> unlock(creator.m_lock);
            future.tryWait(m_remote ? limits.remoteFirstPass : limits.firstPass);
        }
        if (!m_wasCancelled)
        {
            analyzer->finishAudioBufferCounting();
            future.tryWait(m_remote ? limits.remoteFinishCounting : limits.finishCounting);
        }
        m_currentFuture = nullptr;

        // A pass that ended with an error message is not finished, but it isn't a time-out either:
        // the branch below sets m_timedOut only if there is no message and no cancellation.
        const bool finished = !m_wasCancelled && future.isDone() && future.errorMessage().isEmpty();
        bool acceptable = false;
        bool thumbnail = false;
        bool lengthUnknown = false;
        double duration = 0.0;
        // What becomes the result: a copy taken while the analyzer still lives, since its
        // pipeline writes the record until the analyzer is gone.
        AutoPtr<MediaInfo> record;
        if (!finished)
        {
            if (!m_wasCancelled && future.errorMessage().isEmpty())
            {
                OMBRIK_LOG_TO(MediaInfoCreator::logger(), Warning, this, m_context,
                              "Analyzing file %s took too long, cancelling", m_path.c_str());
                m_timedOut = true;
            }
        }
        else
        {
            const Result& first = future.result();
            const AutoPtr<MediaInfo> info = readableCopy(*analyzer, first);
            // A good first pass has a picture, no parsing errors and a numeric duration. Failing
            // one of these doesn't discard the record; it only rules out the second pass and makes
            // the analyzer be cancelled.
            acceptable = first.image.width() != 0 && info && info->getParsingErrors()->empty() &&
                         info->hasPropertyOfType("Duration", Value::eNumber);
            if (!acceptable)
            {
                // With no errors and no missing plugin to blame, a picture without a duration
                // means an unknown length, while no picture at all counts as timed out, and then
                // getResult withholds the record.
                if (info && info->getParsingErrors()->empty() && !info->hasMissingPlugin())
                {
                    if (first.image.width() != 0)
                    {
                        // The error inserted next goes into a local copy used for logging. The
                        // flag carries it over to the separate copy that becomes m_result.
                        lengthUnknown = true;
                        info->getParsingErrors()->insert(kLengthUnknown);
                    }
                    else
                        m_timedOut = true;
                }
                if (info)
                    logParsingErrors(*info);
            }
            else
            {
                duration = info->getDuration();
                // Thumbnails from a second pass are for longer media: at 30.0 seconds or less the
                // picture of the first pass is kept.
                thumbnail = duration > 30.0;
            }
        }
        if (!finished || !thumbnail)
        {
            // The record has to be copied before the analyzer is released further down, as it is
            // read from the analyzer itself.
            if (!m_wasCancelled && holdsValue(future))
                record = readableCopy(*analyzer, future.result());
            // The analyzer is torn down without the creator lock, so other callers are not held up
            // however long that takes.
            Poco::ScopedUnlock<Poco::Mutex> unlock(creator.m_lock);
            if (!acceptable)
                analyzer->cancel();
            analyzer = AutoPtr<Transcoding::MediaAnalyzer>();
        }
        else
        {
            // Kept as the fallback: if seeking gives no picture, the outcome of the first pass is
            // used and the analysis still succeeds.
            const Foundation::Future<Result> firstFuture = future;
            // Half the duration in whole seconds, at most 180: 95 seconds give 47.5 and so 47,
            // while an hour gives 1800 and is cut to 180.
            double position = double(static_cast<long long>(duration * 0.5));
            if (position > 180.0)
                position = 180.0;
            OMBRIK_LOG_TO(MediaInfoCreator::logger(), Info, this, m_context,
                          "Analyzing file %s - seeking to %f and getting thumbnail", m_path.c_str(), position);
            future = analyzer->analyze(position, 0);
            m_currentFuture = &future;
            {
                Poco::ScopedUnlock<Poco::Mutex> unlock(creator.m_lock);
                future.tryWait(limits.thumbnailPass);
            }
            if (!m_wasCancelled)
                analyzer->finishAudioBufferCounting();
            m_currentFuture = nullptr;
            const bool usable = !m_wasCancelled && holdsValue(future) && future.result().image.width() != 0;
            // A failed thumbnail pass leaves m_timedOut alone, since the first pass already gave a
            // complete record.
            if (!usable)
            {
                future = firstFuture;
                analyzer->cancel();
            }
            if (!m_wasCancelled && holdsValue(future))
                record = readableCopy(*analyzer, future.result());
            Poco::ScopedUnlock<Poco::Mutex> unlock(creator.m_lock);
            analyzer = AutoPtr<Transcoding::MediaAnalyzer>();
        }

        // The cancelled flag is checked once more because the lock was released while the analyzer
        // went away.
        if (!m_wasCancelled && holdsValue(future))
        {
            const Result& outcome = future.result();
            m_result = record;
            if (m_result && lengthUnknown)
                m_result->getParsingErrors()->insert(kLengthUnknown);
            // The hash is taken from the encoded JPEG, not from the raw frame. Without a picture
            // neither property is set.
            if (m_result && outcome.image.width() > 0)
            {
                const Transcoding::BufferImage scaled = Transcoding::scaleImageToWidth(outcome.image, 1920);
                const Foundation::Buffer jpeg = Transcoding::encodeJpeg(scaled, 97);
                m_result->setProperty("Snapshot", Value(jpeg, "image/jpeg"));
                m_result->setProperty("SnapshotHash", Value(jpeg.sha1Hex()));
            }
        }
    }
    catch (const std::exception& exception)
    {
        // Unwinding has already run the scoped unlocks' destructors, so the lock is held again
        // here. If the exception came after m_result was set, that record remains the outcome.
        m_currentFuture = nullptr;
        OMBRIK_LOG_TO(MediaInfoCreator::logger(), Warning, this, m_context, "Uncaught during media info generation: %s\n",
                      exception.what());
        if (analyzer)
        {
            Poco::ScopedUnlock<Poco::Mutex> unlock(creator.m_lock);
            analyzer->cancel();
            analyzer = AutoPtr<Transcoding::MediaAnalyzer>();
        }
    }
    creator.blacklist().endAnalyze(row);
    // The event is of the manual-reset kind, so it stays set for callers that start waiting later.
    m_doneEvent.set();
}

// Needs as many requests as there are counted callers: with two, the first request returns false
// and the second cancels. A queued task has no counted callers yet, so one request is enough.
bool MediaInfoCreator::Task::cancel(const MediaInfoCreator& creator)
{
    ++m_cancelCount;
    if (m_cancelCount < m_callerCount)
        return false;
    OMBRIK_LOG_TO(MediaInfoCreator::logger(), Info, &creator, creator.loggingContext(), "Canceling analysis of %s",
                  m_path.c_str());
    m_wasCancelled = true;
    // The pointer is null outside the waits; then the flag alone stops the analysis at its next
    // check.
    if (m_currentFuture)
    {
        m_currentFuture->cancel();
        m_currentFuture->complete();
    }
    // Sharing callers return at once, without waiting for the analysing thread to wind down.
    m_doneEvent.set();
    return true;
}

bool MediaInfoCreator::Task::getResult(AutoPtr<MediaInfo>& result, bool& cancelled, bool& timedOut)
{
    // A time-out wins over a cancellation that arrived while the analyzer was being released.
    if (m_timedOut)
    {
        timedOut = true;
        cancelled = false;
        result = AutoPtr<MediaInfo>();
    }
    else if (m_wasCancelled)
    {
        cancelled = true;
        timedOut = false;
        result = AutoPtr<MediaInfo>();
    }
    else
    {
        cancelled = false;
        timedOut = false;
        // Callers may change what they get, for instance by adding streams, so each receives its
        // own clone.
        result = m_result ? m_result->clone() : AutoPtr<MediaInfo>();
    }
    if (m_callerCount > 0)
        --m_callerCount;
    return --m_participants == 0;
}

MediaInfoCreator::MediaInfoCreator()
    : m_blacklist(new MediaInfoBlacklist),
      m_factory([](const String& path) {
          return Transcoding::MediaAnalyzer::create(path, false, true, Transcoding::kImageFormatBGRx);
      }),
      m_isRemote(&isOnRemoteVolume)
{
}

Logging::LoggingContext MediaInfoCreator::loggingContext() const
{
    return Logging::LoggingContext("analyze");
}

// The two name checks come first and need no file system access. Case is ignored:
// "/Volumes/Share/a.mkv" is remote by name, while "/Volumes/Macintosh HD/a.mkv" goes on to the
// file system check.
bool MediaInfoCreator::isOnRemoteVolume(const String& path)
{
    if (path.str().rfind("\\\\", 0) == 0)
        return true;
    const std::string lower = path.toLowerCaseAscii().str();
    if (lower.rfind("/volumes/", 0) == 0 && lower.rfind("/volumes/macintosh hd/", 0) != 0)
        return true;
    return isRemoteFileSystem(path);
}

// Also applies to tasks already created, as long as their analysis has not started.
void MediaInfoCreator::setAnalyzerFactory(const AnalyzerFactory& factory)
{
    Poco::Mutex::ScopedLock lock(m_lock);
    m_factory = factory;
}

// A running analysis keeps the limits it copied. Raised scheduling limits start nothing by
// themselves; they count from the next scheduleTasks call.
void MediaInfoCreator::setLimits(const Limits& limits)
{
    Poco::Mutex::ScopedLock lock(m_lock);
    m_limits = limits;
}

// Applies to tasks created later, because the answer is stored in the task when it is made.
void MediaInfoCreator::setRemotePredicate(const std::function<bool(const String&)>& predicate)
{
    Poco::Mutex::ScopedLock lock(m_lock);
    m_isRemote = predicate;
}

// Call with the lock held. A cancelled task is in neither container, so a new request for its path
// gets a fresh task even while the old one winds down.
MediaInfoCreator::Task* MediaInfoCreator::findTask(const String& path) const
{
    for (Task* task : m_runningTasks)
        if (task->path() == path)
            return task;
    for (Task* task : m_queuedTasks)
        if (task->path() == path)
            return task;
    return nullptr;
}

bool MediaInfoCreator::isQueued(const String& path) const
{
    for (Task* task : m_queuedTasks)
        if (task->path() == path)
            return true;
    return false;
}

// Call with the lock held, after a change to either container that may free or need a slot.
void MediaInfoCreator::scheduleTasks()
{
    bool started = false;
    for (auto it = m_queuedTasks->begin(); it != m_queuedTasks->end();)
    {
        Task* task = *it;
        // Counted afresh for each candidate, since the one before may just have taken a slot.
        int running = 0;
        int remote = 0;
        for (Task* other : m_runningTasks)
        {
            ++running;
            remote += other->m_remote;
        }
        // A blocked task is passed over and does not end the search. With limits 3 and 2, two
        // remote tasks running and a remote and a local one queued, the remote one stays and the
        // local one starts.
        if (running >= m_limits.running || (remote >= m_limits.remoteRunning && task->m_remote))
        {
            ++it;
            continue;
        }
        m_runningTasks->insert(task);
        it = m_queuedTasks->erase(it);
        started = true;
    }
    // Queued callers share one condition, so all are woken and each checks its own path.
    if (started)
        m_condition.broadcast();
}

AutoPtr<MediaInfo> MediaInfoCreator::createMediaInfo(const String& path, bool& cancelled, bool& timedOut)
{
    cancelled = false;
    timedOut = false;
    // This and the file check run before the lock is taken, so a slow volume doesn't block other
    // callers here.
    if (m_blacklist->isBlacklisted(path))
    {
        OMBRIK_LOG(Warning, "File %s is blacklisted because it likely caused crash before.", path.c_str());
        AutoPtr<MediaInfo> placeholder(new MediaInfo);
        placeholder->getParsingErrors()->insert("File has caused server crash.");
        placeholder->setTransient(true);
        return placeholder;
    }
    if (!isRegularFile(path))
        return AutoPtr<MediaInfo>();

    Poco::Mutex::ScopedLock lock(m_lock);
    Task* task = findTask(path);
    if (!task)
    {
        task = new Task(path);
        task->m_remote = m_isRemote(path);
        m_queuedTasks.append(task);
        scheduleTasks();
    }
    // Counted before the wait: cancel may take the task out of both containers meanwhile, and this
    // count alone keeps it from being deleted under its waiting callers.
    ++task->m_participants;
    while (isQueued(path))
        m_condition.wait(m_lock);

    ++task->m_callerCount;
    // The first caller to get past the queue does the work on its own thread; the others wait with
    // the lock released so that it can proceed.
    if (!task->m_started)
    {
        task->analyze(*this);
    }
    else
    {
        Poco::ScopedUnlock<Poco::Mutex> unlock(m_lock);
        task->m_doneEvent.wait();
    }

    AutoPtr<MediaInfo> result;
    // The slot stays taken until the last caller has collected, unless a cancel freed it before.
    // Only then can the task be deleted and the next one started.
    if (task->getResult(result, cancelled, timedOut))
    {
        m_runningTasks->erase(task);
        delete task;
        scheduleTasks();
    }
    return result;
}

void MediaInfoCreator::cancel(const String& path)
{
    Poco::Mutex::ScopedLock lock(m_lock);
    Task* task = findTask(path);
    if (task && task->cancel(*this))
    {
        m_runningTasks->erase(task);
        m_queuedTasks->remove(task);
        scheduleTasks();
        // scheduleTasks broadcasts only when it started something, yet callers of a cancelled
        // queued task must wake in either case. The task is not deleted here, as they still hold
        // it.
        m_condition.broadcast();
    }
}

void MediaInfoCreator::cancelAll()
{
    Poco::Mutex::ScopedLock lock(m_lock);
    while (!m_queuedTasks->empty())
    {
        Task* task = m_queuedTasks->front();
        // Each call adds one request, so repeating it reaches the number of callers and forces the
        // cancellation.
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
    // Cleared after the loop, so the set doesn't change while it is iterated. The tasks themselves
    // are deleted by their last callers.
    m_runningTasks->clear();
    m_condition.broadcast();
}

} // namespace Ombrik::Talveen::Model
