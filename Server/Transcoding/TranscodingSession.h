#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/InitRequest.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/TranscodingState.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <atomic>

#include <functional>

namespace Ombrik::Talveen::Transcoding {

// One live playback: the client's request, the media information it was set up with, its
// live topologies, the segmenting state of each topology once a client fetches from it,
// the optional encryption state, and the closing and sleep flags. A topology costs no
// pipeline until its first request: its transcoder and state are made then, once.
// Owned by the manager's map and, for a while, by requests in progress; destroying it shuts
// its states down, which ends their pipelines.
class TranscodingSession : public Foundation::RefCountedObject
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const { return context; }

    using TopologyVector = Foundation::Vector<Foundation::AutoPtr<LiveTopology>>;
    using StatePtr = Foundation::AutoPtr<TranscodingState>;

    struct StateEntry
    {
        Foundation::AutoPtr<LiveTopology> topology;
        StatePtr state;
    };

    // Makes the live transcoder and the state of one topology; null when the topology's
    // kind has no state.
    using StateFactory = std::function<StatePtr(const Logging::LoggingContext& context, const InitRequest& request,
                                                const Foundation::AutoPtr<LiveTopology>& topology,
                                                const BaseGstTranscoder::Options& options)>;

    // encrypted makes a new encryption state (its exceptions pass to the caller).
    TranscodingSession(const Logging::LoggingContext& context, const Foundation::String& id, const InitRequest& request,
                       const TopologyVector& topologies, const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo,
                       bool encrypted);
    TranscodingSession(const TranscodingSession&) = delete;
    TranscodingSession& operator=(const TranscodingSession&) = delete;

    // The state of the first topology that has a playlist of that name, made on first use;
    // null when no topology has it.
    StatePtr getState(const Foundation::String& playlist);
    // The entry's state, made with its transcoder when there is none yet.
    StatePtr createState(StateEntry& entry);

    // The first error text of the existing states; empty when there is none.
    Foundation::String getErrorMessage() const;
    bool hasError() const;
    bool hasStates() const;
    // Asks the playlist's state (making it when needed); false when no topology has the playlist.
    bool isEncrypted(const Foundation::String& playlist);

    TopologyVector getTopologies() const;
    Foundation::AutoPtr<LiveTopology> getTopology(const Foundation::String& playlist) const;
    Foundation::AutoPtr<EncryptionState> getEncryptionState() const { return encryptionState; }
    Foundation::AutoPtr<Model::MediaInfo> getMediaInfo() const { return mediaInfo; }
    const InitRequest& getInitRequest() const { return initRequest; }
    const Foundation::String& getId() const { return id; }

    // Stores the value under the name unless one is stored; returns what is stored. Not
    // locked here: the manager calls it under its own lock.
    Foundation::AutoPtr<Foundation::RefCountedObject> getOrSetAttribute(
        const Foundation::String& name, const Foundation::AutoPtr<Foundation::RefCountedObject>& value);

    // The flags, read and written by the manager under getLock().
    Poco::Mutex& getLock() { return lock; }
    bool isClosingEnabled() const { return closingEnabled; }
    void disableClosing() { closingEnabled = false; }
    // Takes one usage of the sleep preventer unless the session holds one already.
    void preventSleep();

    // A client fetched from the session.
    void noteRequest();
    // When no client fetched for that long, shuts the states down and drops them with their
    // transcoders and encoder streams; a later request makes them again and positions anew.
    // True when it released any.
    bool releaseStatesIfIdle(Poco::Timestamp::TimeDiff idleMicroseconds);

    // Audio and subtitle offsets of a request are clamped to this many seconds either way.
    static constexpr double kMaxOffsetSeconds = 3600.0;

    // The transcoder options of the request and the media.
    static BaseGstTranscoder::Options makeOptions(const InitRequest& request, const Model::MediaInfo* mediaInfo);

    // The factory every session uses; tests put a fake in and the default back (empty).
    static void setStateFactory(const StateFactory& factory);

protected:
    ~TranscodingSession() override;

private:
    static std::int64_t offsetNanoseconds(const char* name, double seconds);
    // Copies of the states made so far, in entry order.
    Foundation::Vector<StatePtr> existingStates() const;
    static StatePtr createDefaultState(const Logging::LoggingContext& context, const InitRequest& request,
                                       const Foundation::AutoPtr<LiveTopology>& topology,
                                       const BaseGstTranscoder::Options& options);

    const Logging::LoggingContext context;
    const InitRequest initRequest;
    const Foundation::AutoPtr<Model::MediaInfo> mediaInfo;
    const Foundation::String id;
    bool closingEnabled = true;
    Foundation::AutoPtr<EncryptionState> encryptionState;
    bool sleepPrevented = false;
    mutable Poco::Mutex lock;
    // Fixed after construction; only an entry's state is set, once, under lock.
    Foundation::Vector<StateEntry> entries;
    Foundation::Map<Foundation::String, Foundation::AutoPtr<Foundation::RefCountedObject>> attributes;
    std::atomic<Poco::Timestamp::TimeVal> lastRequest{Poco::Timestamp().epochMicroseconds()};
};

} // namespace Ombrik::Talveen::Transcoding
