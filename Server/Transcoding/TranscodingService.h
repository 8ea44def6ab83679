#pragma once

#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/InitRequest.h"

namespace Ombrik::Talveen::Transcoding {

// What the playback service asks of live transcoding: start a playback, end it, and have
// segments ready around a time.
class TranscodingService
{
public:
    // A failed set-up answers its errorMessage and leaves no session behind. mediaInfo may
    // be null: it is then looked up (and analysed when needed).
    virtual InitResponse initLiveTranscoding(const InitRequest& request,
                                             const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo) = 0;
    // Ends the session unless it was kept; the first error text of its transcodes, "" when none.
    virtual Foundation::String closeLiveTranscoding(const Foundation::String& sessionId) = 0;
    // The same for a client of that user (the request's userName): another user's session
    // is left alone and answered as an unknown one.
    virtual Foundation::String closeLiveTranscodingForUser(const Foundation::String& sessionId,
                                                           const Foundation::String& userName) = 0;
    // Makes the segments at and before the time (seconds) ready in every playlist of the
    // regular topology and waits, boundedly, until they are finished. False, with nothing
    // done, for a time that is not finite, negative or past the item's duration.
    virtual bool prepareSegment(const Foundation::String& sessionId, double seconds) = 0;
    virtual ~TranscodingService() = default;
};

} // namespace Ombrik::Talveen::Transcoding
