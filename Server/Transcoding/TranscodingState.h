#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/Transcoder.h"

#include <Poco/Mutex.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The segmenting side of one live topology: the delegate of the topology's live transcoder,
// which cuts the muxed output into the segments of the topology's playlists and serves them
// by index. The state is the transcoder's only lasting owner, so releasing the state ends
// the transcode. Its last release may come from a streaming thread of its own transcoder;
// the state is then destroyed later on an executor thread, never inline.
class TranscodingState : public Transcoder::Delegate
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    using SegmentPtr = Foundation::AutoPtr<Segment>;

    // The segment of a playlist by index, positioning the transcoder when needed; null once
    // the state has an error.
    virtual SegmentPtr getSegment(const Foundation::String& playlist, std::int32_t index,
                                  const Foundation::String& userAgent, bool prepare) = 0;
    // A segment was handed out completely.
    virtual void segmentDelivered(const SegmentPtr& segment) = 0;
    // Whether the transcoder reported an error, and its message; read under the transcoder's
    // lock.
    virtual bool hasError();
    virtual Foundation::String getErrorMessage();
    // The session ends: pending segments are cancelled and waiting producers let go.
    virtual void shutDown() = 0;
    // Whether the segments are encrypted with the session's key.
    virtual bool isEncrypted() = 0;

    Logging::LoggingContext loggingContext() const { return context; }
    double getSegmentDuration() const { return segmentDuration; }

protected:
    // Makes the state the transcoder's delegate; a null transcoder throws
    // Poco::NullPointerException.
    TranscodingState(const Logging::LoggingContext& loggingContext, const Foundation::AutoPtr<Transcoder>& transcoder,
                     double segmentDuration);
    ~TranscodingState() override;

    // The last release: destruction is handed to the executor.
    void deleteThis() override;

    // The lock shared with the transcoder and its muxers; Poco::NullPointerException when
    // the transcoder has none.
    Poco::Mutex& transcoderLock();

    // Keeps the transcoder's error for hasError and getErrorMessage; the caller holds the
    // transcoder's lock.
    void recordError(const Foundation::String& message);

    const Logging::LoggingContext context;
    Foundation::AutoPtr<Transcoder> transcoder;
    const double segmentDuration;
    // Set by recordError, under the transcoder's lock.
    bool errorReceived = false;

private:
    void destroy();

    Foundation::String errorMessage;
};

} // namespace Ombrik::Talveen::Transcoding
