#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/TranscodingService.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The process-wide owner of the live playback sessions, reached by session id. An unknown
// id gets a neutral answer (null, false, empty, 0; 10 for the segment duration).
class TranscodingManager : public TranscodingService
{
public:
    using TopologyVector = Foundation::Vector<Foundation::AutoPtr<LiveTopology>>;

    // The manager, made on first use; Poco::NotFoundException "Singleton has already been
    // released!" after process exit began.
    static TranscodingManager& instance();

    // Whether any state of the session reports an error.
    virtual bool hasError(const Foundation::String& sessionId) = 0;
    // Null when the session is not encrypted.
    virtual Foundation::AutoPtr<EncryptionState> getEncryptionState(const Foundation::String& sessionId) = 0;
    // Asks the state of the playlist's topology, making it when needed.
    virtual bool isEncrypted(const Foundation::String& sessionId, const Foundation::String& playlist) = 0;
    virtual TopologyVector getTopologies(const Foundation::String& sessionId) = 0;
    virtual Foundation::AutoPtr<LiveTopology> getTopology(const Foundation::String& sessionId,
                                                          const Foundation::String& playlist) = 0;
    // The segment of the playlist, making the topology's transcoder and state on first use;
    // marks the published session active.
    virtual Foundation::AutoPtr<Segment> getSegment(const Foundation::String& sessionId, const Foundation::String& playlist,
                                                    std::int32_t index, const Foundation::String& userAgent) = 0;
    // The segment was sent completely; a null segment of a known session throws
    // Poco::NullPointerException.
    virtual void segmentDelivered(const Foundation::String& sessionId, const Foundation::AutoPtr<Segment>& segment) = 0;
    // Whole seconds; Poco::NullPointerException when no topology of a known session has the playlist.
    virtual std::int32_t getSegmentDuration(const Foundation::String& sessionId, const Foundation::String& playlist) = 0;
    virtual Foundation::AutoPtr<Model::MediaInfo> getMediaInfo(const Foundation::String& sessionId) = 0;
    // A copy; a default request for an unknown id.
    virtual InitRequest getInitRequest(const Foundation::String& sessionId) = 0;
    virtual double getClientVersion(const Foundation::String& sessionId) = 0;
    // The session is closed from then on only by closeAll.
    virtual bool keepOpen(const Foundation::String& sessionId) = 0;
    virtual bool hasStates(const Foundation::String& sessionId) = 0;
    // The session holds one usage of the sleep preventer until it is destroyed.
    virtual void preventSleep(const Foundation::String& sessionId) = 0;
    // Closes every session, kept ones too, then waits 100 ms.
    virtual void closeAll() = 0;
    // Stores the value under the name unless the session has one; returns what is stored.
    virtual Foundation::AutoPtr<Foundation::RefCountedObject> getOrSetSessionAttribute(
        const Foundation::String& sessionId, const Foundation::String& name,
        const Foundation::AutoPtr<Foundation::RefCountedObject>& value) = 0;
};

} // namespace Ombrik::Talveen::Transcoding
