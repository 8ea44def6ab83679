/*
 * Serves playback calls by session id: a lookup copies a counted reference out of the map, and the
 * call goes on through the session to its topology, state and segments. Asking for segments notes
 * the session as in use, and a run-loop task that renews itself while sessions exist lets the
 * unused ones release their states. Closing by id or by client removes the map entry and the
 * published record under the map lock and drops the references after it. Where the map lock and a
 * session's lock are both held here, the map lock is taken first.
 */
#include "Server/Transcoding/TranscodingManagerImpl.h"

#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Transcoding/InitLiveTranscoding.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <cmath>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::TranscodingManagerImpl, "transcoding.manager")

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

Foundation::SingletonHolder<TranscodingManagerImpl> holder;

// How often prepareSegment looks whether its segment is finished.
const long kPreparePollMilliseconds = 20;

// The segment is looked at before the clock, so a finished one gives true even with a limit of 0.
// With a limit of 50 ms the looks come at about 0, 20, 40 and 60 ms, so a wait may run over by one
// poll.
bool waitUntilFinished(const AutoPtr<Segment>& segment, long milliseconds)
{
    Poco::Timestamp started;
    while (!segment->isFinished()) {
        // Poco counts elapsed time in microseconds; the division brings it to the unit of the
        // limit.
        if (started.elapsed() / 1000 >= milliseconds)
            return false;
        Poco::Thread::sleep(kPreparePollMilliseconds);
    }
    return true;
}

} // namespace

TranscodingManager& TranscodingManager::instance()
{
    return *holder.get();
}

// The run-loop task of the idle sweep; the manager disowns it when it goes.
class TranscodingManagerImpl::IdleSweep : public Foundation::RefCountedObject
{
public:
    explicit IdleSweep(TranscodingManagerImpl* manager) : manager(manager) {}
    void run()
    {
        Poco::FastMutex::ScopedLock guard(mutex);
        if (manager)
            manager->sweepIdleSessions();
    }
    void disown()
    {
        Poco::FastMutex::ScopedLock guard(mutex);
        // A task that the run loop fires after this finds null and does nothing.
        manager = nullptr;
    }

private:
    Poco::FastMutex mutex;
    TranscodingManagerImpl* manager;
};

TranscodingManagerImpl::TranscodingManagerImpl() = default;

TranscodingManagerImpl::~TranscodingManagerImpl()
{
    AutoPtr<IdleSweep> sweep;
    {
        Poco::Mutex::ScopedLock guard(lock);
        // Set under the lock that scheduleIdleSweep() takes, so a later call there returns without
        // making a new task.
        sweepStopped = true;
        sweep = idleSweep;
        idleSweep = nullptr;
    }
    // The map lock is free again here. run() holds the task's mutex while the sweep takes the map
    // lock, so calling disown() under the map lock would take the two in opposite order and could
    // deadlock.
    if (sweep)
        sweep->disown();
}

void TranscodingManagerImpl::scheduleIdleSweep()
{
    Poco::Mutex::ScopedLock guard(lock);
    // At most one task is pending, however often this is called.
    if (idleSweep || sweepStopped)
        return;
    idleSweep = new IdleSweep(this);
    Foundation::RunLoop::instance().schedule(
        Foundation::Callback<void>(idleSweep.get(), &IdleSweep::run, Foundation::ReferenceOwnershipPolicy<IdleSweep>(),
                                   Foundation::DoNothingOwnershipPolicy<IdleSweep>()),
        idleSweepMilliseconds);
}

void TranscodingManagerImpl::sweepIdleSessions()
{
    Foundation::Vector<AutoPtr<TranscodingSession>> listed;
    {
        Poco::Mutex::ScopedLock guard(lock);
        // Cleared before the renewal below, because scheduleIdleSweep() does nothing while a task
        // is set; left in place, the sweep would run once and not again.
        idleSweep = nullptr;
        for (const auto& entry : sessions)
            listed->push_back(entry.second);
    }
    // The sessions are visited without the map lock, so releasing states does not hold up lookups.
    // The limit is kept in milliseconds and passed in microseconds, 600000 becoming 600000000; the
    // cast comes before the multiplication so that the product is made in Poco's 64-bit type.
    for (const AutoPtr<TranscodingSession>& session : listed)
        session->releaseStatesIfIdle(static_cast<Poco::Timestamp::TimeDiff>(idleReleaseMilliseconds) * 1000);
    // Judged by the copied list: if the last session closes during the sweep, one more sweep
    // follows, finds the map empty and ends the chain.
    if (!listed.isEmpty())
        scheduleIdleSweep();
}

void TranscodingManagerImpl::setIdleReleaseForTesting(long idleMilliseconds, long sweepMilliseconds)
{
    // The idle limit counts from the next sweep on, the interval from the next scheduling; a task
    // already scheduled keeps its delay.
    idleReleaseMilliseconds = idleMilliseconds;
    idleSweepMilliseconds = sweepMilliseconds;
}

InitResponse TranscodingManagerImpl::initLiveTranscoding(const InitRequest& request, const AutoPtr<Model::MediaInfo>& mediaInfo)
{
    InitLiveTranscoding setUp(*this);
    return setUp.initLiveTranscoding(request, mediaInfo);
}

AutoPtr<TranscodingSession> TranscodingManagerImpl::findSession(const String& sessionId)
{
    Poco::Mutex::ScopedLock guard(lock);
    auto found = sessions->find(sessionId);
    // The reference is copied before the guard unlocks, so another thread cannot erase the entry
    // and destroy the session in between.
    return found == sessions->end() ? nullptr : found->second;
}

void TranscodingManagerImpl::unpublish(const String& sessionId)
{
    // A record that is not found is only logged, so the closing goes on without it; other
    // exceptions reach the caller.
    try {
        published.removeSession(sessionId);
    } catch (const Poco::NotFoundException& exc) {
        OMBRIK_LOG(Debug, "Session %s not unpublished: %s", sessionId.c_str(), exc.displayText().c_str());
    }
}

String TranscodingManagerImpl::closeLiveTranscoding(const String& sessionId)
{
    return close(sessionId, [](const TranscodingSession&) { return true; });
}

String TranscodingManagerImpl::closeLiveTranscodingForUser(const String& sessionId, const String& userName)
{
    // Another user's session gets the same empty answer as an unknown id, so the caller cannot
    // tell that it exists. Capturing the name by reference is enough because close() calls the
    // filter before it returns.
    return close(sessionId, [&userName](const TranscodingSession& session) {
        return session.getInitRequest().userName == userName;
    });
}

// Gives back the session's error message, also when the session has closing disabled and therefore
// stays. The filter runs under the same hold of the map lock as the removal, so the session it
// accepted is the one removed.
String TranscodingManagerImpl::close(const String& sessionId, const std::function<bool(const TranscodingSession&)>& accepts)
{
    AutoPtr<TranscodingSession> session;
    String message;
    {
        Poco::Mutex::ScopedLock guard(lock);
        auto found = sessions->find(sessionId);
        if (found == sessions->end() || !accepts(*found->second))
            return String();
        // Erasing makes the iterator invalid and drops the map's reference; this copy keeps the
        // session alive for its error message.
        session = found->second;
        bool closingEnabled;
        {
            Poco::Mutex::ScopedLock sessionGuard(session->getLock());
            closingEnabled = session->isClosingEnabled();
        }
        if (closingEnabled) {
            OMBRIK_LOG(Info, "Closing transcoding session %s", sessionId.c_str());
            sessions->erase(found);
            unpublish(sessionId);
        } else {
            OMBRIK_LOG(Info, "Session %s had disabled closing", sessionId.c_str());
        }
        message = session->getErrorMessage();
    }
    // The last reference may go here, outside the lock: that shuts the states down.
    session = nullptr;
    return message;
}

void TranscodingManagerImpl::removeByClientId(const String& clientId, const String& userName,
                                              const InitRequest::StringList& keepPlaybackIds)
{
    Foundation::Vector<AutoPtr<TranscodingSession>> closed;
    {
        Poco::Mutex::ScopedLock guard(lock);
        // The iterator moves on in one of two ways: by the increment for a session that stays, or
        // by the return value of erase for one that goes.
        for (auto it = sessions->begin(); it != sessions->end();) {
            const AutoPtr<TranscodingSession>& session = it->second;
            bool closingEnabled;
            {
                Poco::Mutex::ScopedLock sessionGuard(session->getLock());
                closingEnabled = session->isClosingEnabled();
            }
            bool kept = false;
            for (const String& keep : keepPlaybackIds)
                kept = kept || keep == it->first;
            // A client id is what the client says it is: only the same user's sessions go.
            const InitRequest& owner = session->getInitRequest();
            // For client "tv" of user A with id 7 on the keep list, session 7 stays and A's other
            // "tv" sessions go, while a session of user B that also calls itself "tv" stays. A
            // session with closing disabled stays in any case and still counts in
            // sessionBoundReached().
            if (owner.clientId != clientId || owner.userName != userName || !closingEnabled || kept) {
                ++it;
                continue;
            }
            OMBRIK_LOG(Debug, "Previous session for client '%s' already existed - closing.", clientId.c_str());
            closed->push_back(session);
            // Must come before the erase, since the id passed is the key stored in the entry.
            unpublish(it->first);
            it = sessions->erase(it);
        }
    }
    // Destroyed, if this was their last reference, outside the lock.
    closed->clear();
}

// Counts the sessions already there, so with a client bound of 4 the fifth is refused. Sessions of
// other users under the same client id are not counted. A user with 3 sessions on this client and
// 5 on others passes the first test and fails the second, as 8 are reached.
String TranscodingManagerImpl::sessionBoundReached(const InitRequest& request) const
{
    std::size_t ofClient = 0;
    std::size_t ofUser = 0;
    for (const auto& entry : sessions) {
        const InitRequest& owner = entry.second->getInitRequest();
        if (owner.userName != request.userName)
            continue;
        ++ofUser;
        if (owner.clientId == request.clientId)
            ++ofClient;
    }
    if (ofClient >= kMaxSessionsPerClient)
        return "Too many playback sessions for this client";
    if (ofUser >= kMaxSessionsPerUser)
        return "Too many playback sessions for this user";
    return String();
}

void TranscodingManagerImpl::closeAll()
{
    {
        Poco::Mutex::ScopedLock guard(lock);
        for (const auto& entry : sessions)
            unpublish(entry.first);
        sessions->clear();
    }
    // The pause is taken with the lock free, so other threads can use the map meanwhile.
    Poco::Thread::sleep(closeAllPauseMilliseconds);
}

// False means that the position cannot be served: not finite, negative, at or past the end, or
// without a positive segment duration to divide by. True does not promise a finished segment: it
// is also the answer for an unknown session, for missing topologies or playlists, and after a wait
// that ran out.
bool TranscodingManagerImpl::prepareSegment(const String& sessionId, double seconds)
{
    // NaN compares false with everything, so it would pass the range tests here and below and
    // reach the integer conversion, where the result is undefined.
    if (!std::isfinite(seconds) || seconds < 0)
        return false;
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    if (!session)
        return true;
    const TranscodingSession::TopologyVector topologies = session->getTopologies();
    if (topologies.isEmpty())
        return true;
    const AutoPtr<LiveTopology> topology = topologies[0];
    if (seconds >= topology->getDuration() || topology->getSegmentDuration() <= 0)
        return false;
    if (topology->getMainPlaylistDescriptions().isEmpty())
        return true;
    const AutoPtr<LiveTopology::MainPlaylist> first = topology->getMainPlaylistDescriptions()[0]->getPlaylist();
    if (!first)
        return true;
    // Noted before the state is fetched, so that the idle time starts anew ahead of the waits
    // below.
    session->noteRequest();
    const TranscodingSession::StatePtr state = session->getState(first->getName());
    if (!state)
        return true;

    // A set, so that a playlist found both in a main description and in a group is waited for
    // once.
    Foundation::Set<String> names;
    for (const auto& description : topology->getMainPlaylistDescriptions()) {
        if (const AutoPtr<LiveTopology::MainPlaylist> playlist = description->getPlaylist())
            names->insert(playlist->getName());
    }
    for (const auto& group : topology->getGroups()) {
        for (const auto& playlist : group->getPlaylists())
            names->insert(playlist->getName());
    }

    // With segments of 10 s, position 25 gives n = 2 and the indices 1 and 2; position 3 gives n =
    // 0 and index 0 alone, as there is no segment before it.
    const std::int32_t n = static_cast<std::int32_t>(std::floor(seconds / topology->getSegmentDuration()));
    Foundation::Vector<std::int32_t> indices;
    if (n >= 1)
        indices->push_back(n - 1);
    indices->push_back(n);
    // The lower index is finished for all playlists before the next begins. The limit starts anew
    // for each segment: two indices and three playlists make up to six waits, and the first that
    // runs out ends the call.
    for (const std::int32_t index : indices) {
        for (const String& name : names) {
            const AutoPtr<Segment> segment = state->getSegment(name, index, String(), true);
            if (!segment)
                throw Poco::NullPointerException("No segment " + std::to_string(index) + " of playlist " + name.str());
            // A stalled pipeline must not hold the caller's thread for ever.
            if (!waitUntilFinished(segment, prepareWaitMilliseconds)) {
                OMBRIK_LOG(Warning, "Segment %i of %s was not ready in %li ms", index, name.c_str(), prepareWaitMilliseconds.load());
                return true;
            }
        }
    }
    return true;
}

bool TranscodingManagerImpl::hasError(const String& sessionId)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session && session->hasError();
}

AutoPtr<EncryptionState> TranscodingManagerImpl::getEncryptionState(const String& sessionId)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session ? session->getEncryptionState() : nullptr;
}

bool TranscodingManagerImpl::isEncrypted(const String& sessionId, const String& playlist)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session && session->isEncrypted(playlist);
}

TranscodingManager::TopologyVector TranscodingManagerImpl::getTopologies(const String& sessionId)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session ? session->getTopologies() : TopologyVector();
}

AutoPtr<LiveTopology> TranscodingManagerImpl::getTopology(const String& sessionId, const String& playlist)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session ? session->getTopology(playlist) : nullptr;
}

AutoPtr<Segment> TranscodingManagerImpl::getSegment(const String& sessionId, const String& playlist, std::int32_t index,
                                                    const String& userAgent)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    if (!session)
        return nullptr;
    session->noteRequest();
    AutoPtr<Segment> segment;
    if (const TranscodingSession::StatePtr state = session->getState(playlist))
        segment = state->getSegment(playlist, index, userAgent, false);
    // Reached also when no state or segment was found; only an unknown session leaves the flag
    // alone.
    published.setSessionFlag(sessionId, true);
    return segment;
}

void TranscodingManagerImpl::segmentDelivered(const String& sessionId, const AutoPtr<Segment>& segment)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    if (!session)
        return;
    // Tested after the lookup, so a null segment for an unknown session is ignored.
    if (!segment)
        throw Poco::NullPointerException("segmentDelivered without a segment");
    if (const TranscodingSession::StatePtr state = session->getState(segment->getPlaylist()))
        state->segmentDelivered(segment);
}

std::int32_t TranscodingManagerImpl::getSegmentDuration(const String& sessionId, const String& playlist)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    if (!session)
        return 10;
    const AutoPtr<LiveTopology> topology = session->getTopology(playlist);
    if (!topology)
        throw Poco::NullPointerException("No topology has playlist " + playlist.str());
    // The cast drops a fraction rather than rounding: 9.6 would become 9.
    return static_cast<std::int32_t>(topology->getSegmentDuration());
}

AutoPtr<Model::MediaInfo> TranscodingManagerImpl::getMediaInfo(const String& sessionId)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session ? session->getMediaInfo() : nullptr;
}

InitRequest TranscodingManagerImpl::getInitRequest(const String& sessionId)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session ? session->getInitRequest() : InitRequest();
}

double TranscodingManagerImpl::getClientVersion(const String& sessionId)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session ? session->getInitRequest().clientVersion : 0.0;
}

bool TranscodingManagerImpl::keepOpen(const String& sessionId)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    if (!session)
        return false;
    // close() and removeByClientId() read the setting under this same lock. Once it is changed
    // they leave the session in the map.
    Poco::Mutex::ScopedLock guard(session->getLock());
    session->disableClosing();
    return true;
}

bool TranscodingManagerImpl::hasStates(const String& sessionId)
{
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session && session->hasStates();
}

void TranscodingManagerImpl::preventSleep(const String& sessionId)
{
    if (const AutoPtr<TranscodingSession> session = findSession(sessionId))
        session->preventSleep();
}

AutoPtr<Foundation::RefCountedObject> TranscodingManagerImpl::getOrSetSessionAttribute(
    const String& sessionId, const String& name, const AutoPtr<Foundation::RefCountedObject>& value)
{
    // Held beyond findSession(), which locks again and may because the mutex is recursive. Closing
    // needs this lock too, so the session cannot leave the map between being found and getting its
    // attribute.
    Poco::Mutex::ScopedLock guard(lock);
    const AutoPtr<TranscodingSession> session = findSession(sessionId);
    return session ? session->getOrSetAttribute(name, value) : nullptr;
}

void TranscodingManagerImpl::setMediaInfoSource(const MediaInfoSource& source)
{
    Poco::Mutex::ScopedLock guard(lock);
    mediaInfoSource = source;
}

void TranscodingManagerImpl::setDelaysForTesting(long prepareWait, long closeAllPause)
{
    // A wait already under way keeps its old limit, which was passed by value.
    prepareWaitMilliseconds = prepareWait;
    closeAllPauseMilliseconds = closeAllPause;
}

AutoPtr<Model::MediaInfo> TranscodingManagerImpl::lookUpMediaInfo(const Foundation::FileInfo& file, bool reanalyseUnusable)
{
    // The function is copied under the lock and called after it, so a long analysis does not block
    // the sessions and a replacement by setMediaInfoSource() does not disturb a running call.
    MediaInfoSource source;
    {
        Poco::Mutex::ScopedLock guard(lock);
        source = mediaInfoSource;
    }
    if (source)
        return source(file, reanalyseUnusable);
    return Model::MediaInfoService::instance().getMediaInfo(file, true, reanalyseUnusable);
}

} // namespace Ombrik::Talveen::Transcoding
