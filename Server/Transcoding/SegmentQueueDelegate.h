#pragma once

#include "Server/Core/Logging/LoggingContext.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The producer behind a SegmentQueue, as the queue drives it: re-positioned when clients jump,
// cut off before that. Implemented by the I-frame state, which owns the queue.
class SegmentQueueDelegate
{
public:
    // Makes the producer deliver from that segment index on. Called with the queue's lock
    // held: it must not block.
    virtual void seekToSegment(std::int32_t startIndex) = 0;
    // Stops delivering the output of the producer's current position; called before a seek,
    // without the queue's lock.
    virtual void stopOutput() = 0;
    // The logging group of the queue's log statements.
    virtual Logging::LoggingContext getLoggingContext() const = 0;

protected:
    virtual ~SegmentQueueDelegate() = default;
};

} // namespace Ombrik::Talveen::Transcoding
