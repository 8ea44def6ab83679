/*
 * Sorts the timed pieces of an I-frame stream into fixed-length segment slots and serves them to
 * readers, moving the transcoder when the queue asks for another position. Pieces enter through
 * newData, which splits off the header and queues the rest; requests enter through getSegment and
 * read from the same queue. The queue calls back into seekToSegment, which only records a target,
 * and runSeeks carries it out on an executor thread. The transcoder's lock covers positioned and
 * primer, while seekLock covers the pending seek and the stopped flag.
 */
#include "Server/Transcoding/IFrameTranscodingState.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <gst/gst.h>

#include <limits>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::IFrameTranscodingState, "transcoding.stateIFrame")

namespace Ombrik::Talveen::Transcoding {

// The queue works under the transcoder's own lock, taken from the base class member, which is
// already initialized here.
IFrameTranscodingState::IFrameTranscodingState(const Logging::LoggingContext& loggingContext,
                                               const Foundation::AutoPtr<Transcoder>& transcoder, double segmentDuration,
                                               const Foundation::String& playlist)
    : TranscodingState(loggingContext, transcoder, segmentDuration), playlist(playlist),
      headerSegment(new Segment(Segment::headerSegmentIndex, playlist, 0)),
      queue(new SegmentQueue(*this, this->transcoder->getLock(), playlist, kWindow))
{
}

IFrameTranscodingState::~IFrameTranscodingState()
{
    // An exception leaving a destructor would end the process, so a failed shutdown is only
    // logged.
    try {
        shutDown();
    } catch (const Poco::Exception& exc) {
        OMBRIK_LOG(Error, "Shutting down failed: %s", exc.displayText().c_str());
    }
}

void IFrameTranscodingState::newData(const PlaylistSet&, Data& data)
{
    // Nanoseconds, the unit of the stream time. With 3.0 s segments, a piece at 7.5 s is
    // 7500000000 / 3000000000 and lands in slot 2.
    const auto duration = static_cast<std::uint64_t>(segmentDuration * 1e9);
    const std::uint64_t streamTime = data.getStreamTime();
    // Without a time the piece has no segment slot.
    if (streamTime == GST_CLOCK_TIME_NONE) {
        OMBRIK_LOG(Warning, "Data didn't have any timestamp; Discarding");
        return;
    }
    const std::uint64_t slot = duration ? streamTime / duration : 0;
    // Tested before the cast to 32 bits, which would otherwise wrap a huge time into a wrong
    // index.
    if (slot > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        OMBRIK_LOG(Warning, "Data with stream time %llu is past every segment; Discarding",
                   static_cast<unsigned long long>(streamTime));
        return;
    }
    const auto index = static_cast<std::int32_t>(slot);
    Segment::Bytes bytes(data.getData(true));
    // A piece of just the header carries no picture and is dropped too. Past this point the header
    // ranges below stay inside the piece.
    if (bytes.size() <= kHeaderBytes) {
        OMBRIK_LOG(Warning, "Segment with index %i too small (%i bytes)", index, static_cast<int>(bytes.size()));
        return;
    }
    // Filled once, from the first piece.
    if (headerSegment->isPaused() || !headerSegment->isFinished()) {
        Segment::Bytes header;
        header->assign(bytes->begin(), bytes->begin() + kHeaderBytes);
        headerSegment->addData(header, true);
    }
    bytes->erase(bytes->begin(), bytes->begin() + kHeaderBytes);
    queue->addSegmentData(index, bytes);
}

void IFrameTranscodingState::eos(const PlaylistSet&)
{
    // The caller holds the lock once, which a seek that this starts releases for the producers.
    queue->eos();
}

void IFrameTranscodingState::error(const Foundation::String& message)
{
    OMBRIK_LOG(Debug, "Receiving error: %s", message.c_str());
    // Gives back the caller's one hold while shutDown runs and takes it again on leaving the
    // scope, so the caller must hold the lock when it calls.
    Poco::ScopedUnlock<Poco::Mutex> callersHold(transcoderLock());
    shutDown();
}

TranscodingState::SegmentPtr IFrameTranscodingState::getSegment(const Foundation::String&, std::int32_t index,
                                                                const Foundation::String&, bool)
{
    if (index == Segment::headerSegmentIndex) {
        // A player fetches the header before any I-frame, and the header comes with the first
        // piece: when nothing has positioned the transcoder yet, this request starts it.
        Poco::Mutex& lock = transcoderLock();
        bool start = false;
        {
            Poco::Mutex::ScopedLock guard(lock);
            start = !positioned && !primer;
        }
        // Not under the lock: a seek lets the producer go, which needs it.
        if (start) {
            SegmentPtr first = queue->getSegment(0);
            // Parallel header requests can all have seen start as true; only the first one's
            // segment is kept.
            Poco::Mutex::ScopedLock guard(lock);
            if (!primer)
                primer = first;
        }
        return headerSegment;
    }
    transcoder->pauseOtherTranscoders(kPauseOthersMilliseconds);
    return queue->getSegment(index);
}

void IFrameTranscodingState::shutDown()
{
    {
        // Set first, so that runSeeks begins no further seek. seekLock is free again before the
        // transcoder's lock is taken.
        Poco::FastMutex::ScopedLock guard(seekLock);
        stopped = true;
    }
    Poco::Mutex::ScopedLock guard(transcoderLock());
    queue->shutDown();
    primer = nullptr;
    // Nothing fills the header any more: readers waiting for it are let go.
    if (!headerSegment->isFinished())
        headerSegment->cancel();
}

void IFrameTranscodingState::seekToSegment(std::int32_t startIndex)
{
    positioned = true;
    Poco::FastMutex::ScopedLock guard(seekLock);
    // Index 40 with 3.0 s segments gives 120.0 s. A later call overwrites a target not yet picked
    // up.
    pendingSeekSeconds = startIndex * segmentDuration;
    seekPending = true;
    // A running runSeeks finds the new target on its next round, so no second task is needed.
    if (seekRunning || stopped)
        return;
    seekRunning = true;
    try {
        Foundation::AsyncExecutor::instance()->execute(
            Foundation::Callback<void>(this, &IFrameTranscodingState::runSeeks,
                                       Foundation::ReferenceOwnershipPolicy<IFrameTranscodingState>(),
                                       Foundation::ReferenceOwnershipPolicy<IFrameTranscodingState>()));
    } catch (const Poco::Exception& exc) {
        // Cleared so that the next request can try to start the task again.
        seekRunning = false;
        OMBRIK_LOG(Error, "Couldn't start seeking: %s", exc.displayText().c_str());
    }
}

void IFrameTranscodingState::runSeeks()
{
    for (;;) {
        double seconds = 0.0;
        {
            Poco::FastMutex::ScopedLock guard(seekLock);
            if (!seekPending || stopped) {
                // Both flags change in the locked step that found no work, so a request arriving
                // just afterwards sees no runner and starts one.
                seekPending = false;
                seekRunning = false;
                return;
            }
            seconds = pendingSeekSeconds;
            seekPending = false;
        }
        // Runs without seekLock, so newer targets can be recorded meanwhile. A failed seek is
        // logged and the loop goes on.
        try {
            transcoder->setPosition(seconds);
        } catch (const Poco::Exception& exc) {
            OMBRIK_LOG(Error, "Seeking to %fs failed: %s", seconds, exc.displayText().c_str());
        }
    }
}

void IFrameTranscodingState::stopOutput()
{
    transcoder->detachMuxerSegments();
}

} // namespace Ombrik::Talveen::Transcoding
