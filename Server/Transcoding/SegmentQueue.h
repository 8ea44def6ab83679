#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/SegmentQueueDelegate.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// Matches the sparse, numbered pieces a producer delivers with the segments clients request,
// inside a sliding window of segment indices. A requested segment is served with the entry of
// its index or, in a gap, with the entry before it; the producer is held back when it runs
// past the window, and the delegate is asked to re-position it (one seek at a time, once no
// segment in range waits) when a request lies outside the window.
//
// Every member runs under the transcoder's lock, which the queue shares with its producer:
// getSegment takes it, the others expect the caller to hold it once. The queue keeps only
// weak references to requested segments, so one that no reader holds drops out.
class SegmentQueue
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const { return delegate.getLoggingContext(); }

    using SharedLock = Poco::SharedPtr<Poco::Mutex>;
    using Bytes = Foundation::Vector<unsigned char>;
    using SegmentPtr = Foundation::AutoPtr<Segment>;

    // One piece of produced data for a segment index.
    struct Entry
    {
        std::int32_t index;
        Bytes data;
    };

    // The delegate owns the queue and outlives it.
    SegmentQueue(SegmentQueueDelegate& delegate, const SharedLock& lock, const Foundation::String& playlist,
                 std::int32_t window);
    SegmentQueue(const SegmentQueue&) = delete;
    SegmentQueue& operator=(const SegmentQueue&) = delete;

    // The segment of that index, never null; a cancelled one after shutDown.
    // Poco::NullPointerException when there is no lock.
    SegmentPtr getSegment(std::int32_t index);
    // The producer's data for a segment index. Blocks while the producer is past the window
    // (the lock is released meanwhile) until the window moves, a seek drops the data or the
    // queue shuts down.
    void addSegmentData(std::int32_t index, const Bytes& bytes);
    // The producer ended: segments past the last entry get the last entry. Whether a segment
    // was finished.
    bool eos();
    // Final: cancels every waiting segment, drops the data and lets blocked producers go.
    void shutDown();

    // The current range; -1 for none.
    std::int32_t getStart() const { return start; }
    std::int32_t getEnd() const { return end; }

private:
    using WeakSegment = Foundation::WeakPtr<Segment>;
    using WeakList = Foundation::List<WeakSegment>;

    bool finishSegments();
    const Entry* entryForIndex(std::int32_t index) const;
    bool checkSeek();
    void adoptInRangeSegments();
    // Broadcasts rangeChanged and waits until no producer is blocked any more.
    void releaseProducers();
    static SegmentPtr findIn(const WeakList& list, std::int32_t index);
    static void cancelAll(WeakList& list);

    SegmentQueueDelegate& delegate;
    SharedLock lock;
    const Foundation::String playlist;
    const std::int32_t window;
    std::int32_t start = -1;
    std::int32_t end = -1;
    std::int32_t blockedProducers = 0;
    bool seekInProgress = false;
    bool eosReceived = false;
    bool isShutDown = false;
    Poco::Condition rangeChanged;
    // Signalled when the last blocked producer has left its wait.
    Poco::Condition producersLeft;
    Foundation::List<Entry> entries;
    Foundation::List<Entry> previousEntries;
    WeakList pendingInRange;
    WeakList pendingOutOfRange;
};

} // namespace Ombrik::Talveen::Transcoding
