#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/State/LiveTranscodingSessions.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/Map.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingSession.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <functional>

namespace Ombrik::Talveen::Transcoding {

// The live sessions by id, the number of the next one and their published records. The map
// lock is held only for map work and before a session's lock; everything else works on a
// session reference copied out, so sessions serve in parallel and a closed one lives on
// until its last request ends.
class TranscodingManagerImpl : public TranscodingManager
{
public:
    class InitLiveTranscoding;

    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const { return Logging::LoggingContext("live"); }

    // Where set-ups find media information: (file, reanalyse an unusable stored record).
    using MediaInfoSource =
        std::function<Foundation::AutoPtr<Model::MediaInfo>(const Foundation::FileInfo& file, bool reanalyseUnusable)>;

    // The longest prepareSegment waits for one segment.
    static constexpr long kPrepareWaitMilliseconds = 60000;
    // What one client may hold: live sessions per client id and per user (the request's
    // userName), and ids a request may keep open.
    static constexpr std::size_t kMaxSessionsPerClient = 4;
    static constexpr std::size_t kMaxSessionsPerUser = 8;
    static constexpr std::size_t kMaxKeptPlaybackIds = 16;
    // A session without requests for this long releases its transcoders; looked at this often.
    static constexpr long kIdleReleaseMilliseconds = 600000;
    static constexpr long kIdleSweepMilliseconds = 60000;

    // The process-wide instance is instance(); tests make their own.
    TranscodingManagerImpl();
    ~TranscodingManagerImpl() override;

    InitResponse initLiveTranscoding(const InitRequest& request, const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo) override;
    Foundation::String closeLiveTranscoding(const Foundation::String& sessionId) override;
    Foundation::String closeLiveTranscodingForUser(const Foundation::String& sessionId,
                                                   const Foundation::String& userName) override;
    bool prepareSegment(const Foundation::String& sessionId, double seconds) override;
    bool hasError(const Foundation::String& sessionId) override;
    Foundation::AutoPtr<EncryptionState> getEncryptionState(const Foundation::String& sessionId) override;
    bool isEncrypted(const Foundation::String& sessionId, const Foundation::String& playlist) override;
    TopologyVector getTopologies(const Foundation::String& sessionId) override;
    Foundation::AutoPtr<LiveTopology> getTopology(const Foundation::String& sessionId, const Foundation::String& playlist) override;
    Foundation::AutoPtr<Segment> getSegment(const Foundation::String& sessionId, const Foundation::String& playlist,
                                            std::int32_t index, const Foundation::String& userAgent) override;
    void segmentDelivered(const Foundation::String& sessionId, const Foundation::AutoPtr<Segment>& segment) override;
    std::int32_t getSegmentDuration(const Foundation::String& sessionId, const Foundation::String& playlist) override;
    Foundation::AutoPtr<Model::MediaInfo> getMediaInfo(const Foundation::String& sessionId) override;
    InitRequest getInitRequest(const Foundation::String& sessionId) override;
    double getClientVersion(const Foundation::String& sessionId) override;
    bool keepOpen(const Foundation::String& sessionId) override;
    bool hasStates(const Foundation::String& sessionId) override;
    void preventSleep(const Foundation::String& sessionId) override;
    void closeAll() override;
    Foundation::AutoPtr<Foundation::RefCountedObject> getOrSetSessionAttribute(
        const Foundation::String& sessionId, const Foundation::String& name,
        const Foundation::AutoPtr<Foundation::RefCountedObject>& value) override;

    // The session of that id, or null; the lock is not held when it returns.
    Foundation::AutoPtr<TranscodingSession> findSession(const Foundation::String& sessionId);
    // Closes the sessions of the client (its id and its user) that allow closing and are not listed.
    void removeByClientId(const Foundation::String& clientId, const Foundation::String& userName,
                          const InitRequest::StringList& keepPlaybackIds);

    // The media information service unless a test sets another source (empty: back to it).
    void setMediaInfoSource(const MediaInfoSource& source);
    // Shortens prepareSegment's wait and closeAll's pause in tests.
    void setDelaysForTesting(long prepareWaitMilliseconds, long closeAllPauseMilliseconds);
    // Shortens how long a session may go without requests before it loses its transcoders,
    // and how often that is looked at.
    void setIdleReleaseForTesting(long idleMilliseconds, long sweepMilliseconds);

private:
    friend class InitLiveTranscoding;

    // closeLiveTranscoding for a session the filter accepts.
    Foundation::String close(const Foundation::String& sessionId,
                             const std::function<bool(const TranscodingSession&)>& accepts);
    class IdleSweep;
    // Schedules the sweep for idle sessions on the run loop unless it is scheduled.
    void scheduleIdleSweep();
    // Releases the transcoders of idle sessions; scheduled again while sessions exist.
    void sweepIdleSessions();
    // Why the request may not have another session, empty when it may. Lock held.
    Foundation::String sessionBoundReached(const InitRequest& request) const;
    // Removes the id from the published item; the published state may already be gone at
    // shut-down.
    void unpublish(const Foundation::String& sessionId);
    Foundation::AutoPtr<Model::MediaInfo> lookUpMediaInfo(const Foundation::FileInfo& file, bool reanalyseUnusable);

    Foundation::Map<Foundation::String, Foundation::AutoPtr<TranscodingSession>> sessions;
    // Recursive.
    mutable Poco::Mutex lock;
    std::int32_t counter = 0;
    Network::LiveTranscodingSessions published;
    MediaInfoSource mediaInfoSource;
    std::atomic<long> prepareWaitMilliseconds{kPrepareWaitMilliseconds};
    std::atomic<long> closeAllPauseMilliseconds{100};
    std::atomic<long> idleReleaseMilliseconds{kIdleReleaseMilliseconds};
    std::atomic<long> idleSweepMilliseconds{kIdleSweepMilliseconds};
    // The scheduled sweep, null when none; under lock.
    Foundation::AutoPtr<IdleSweep> idleSweep;
    // Set by the destructor: no sweep is scheduled any more.
    bool sweepStopped = false;
};

} // namespace Ombrik::Talveen::Transcoding
