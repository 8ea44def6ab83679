#pragma once

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The bytes of one output segment of one live playlist. Producers (the segmenting states, on
// GStreamer streaming threads) append the muxed bytes; readers (HTTP connection threads)
// stream them while they still arrive, waiting in passes of readWaitMilliseconds ().
//
// Every member works under the segment's own lock and takes no other lock while holding it,
// so callers may hold a state's, a queue's or the transcoder's lock while calling. Nobody
// waits by polling: readers and waitUntilFinished are woken on a condition by every append,
// finish, cancel and unpause; a producer blocked in addData (bufferLimit mode only) is woken
// by a consuming read, finish and cancel, and those calls return only once every producer
// they released has left its wait.
//
// With bufferLimit 0 (what every state uses) every byte is kept, and no member but the two
// reads (a getDataFromOffset pass, waitUntilFinished with wait) ever blocks, so a state may
// call every other member with the transcoder's lock held.
//
// Otherwise the segment is a bounded buffer: addData blocks while more than bufferLimit bytes
// are unread, and what a reader took is dropped from the front.
class Segment : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    using Bytes = Foundation::Vector<unsigned char>;

    // Status of getDataFromOffset.
    enum ReadStatus : std::int32_t
    {
        // More bytes may come: ask again from the new offset.
        statusMoreData = 0,
        // The segment is finished (or cancelled); what was returned is the rest.
        statusFinished = 1,
        // Nothing came within one pass: check the client, then ask again.
        statusTimedOut = 2,
    };

    // The index of the header segment of an I-frame playlist.
    static constexpr std::int32_t headerSegmentIndex = 999999999;
    // The longest wait of one getDataFromOffset pass.
    static constexpr long defaultReadWaitMilliseconds = 5000;

    Segment(std::int32_t index, const Foundation::String& playlist, std::uint32_t bufferLimit = 0);
    ~Segment() override;

    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // The bytes from the absolute offset on, never null. When there are none yet (or the
    // segment is paused) waits at most one pass for an append, finish, cancel or unpause.
    // A paused segment answers an empty buffer. In bufferLimit mode the returned bytes (and any
    // skipped before the offset) are dropped and blocked producers released.
    Foundation::Buffer getDataFromOffset(std::uint64_t offset, std::int32_t& status);

    // Appends the bytes; last finishes the segment. A cancelled segment stores nothing.
    // Appending to a finished segment is logged but done. Blocks only in bufferLimit mode.
    void addData(const Bytes& bytes, bool last);

    // No more bytes will come; wakes every reader and blocked producer.
    void finish();
    // Abandons the segment: drops its bytes, finishes it and clears the pause.
    void cancel();
    // Cancels the segment for good: its playlist cannot be made.
    void fail();
    // Holds readers back (the bytes stay) until unpause.
    void pause();
    // Releases a pause and marks the segment unpaused, so a state does not pause it again.
    void unpause();
    // When paused: back to a new, empty segment (all flags cleared); otherwise nothing.
    void resetPaused();

    void setFlaggedForRemoval(bool flagged);
    bool isFlaggedForRemoval() const;
    bool isCancelled() const;
    bool hasFailed() const;
    bool isFinished() const;
    bool isPaused() const;
    bool isUnpaused() const;
    // No byte was ever stored (none kept and none consumed).
    bool isEmpty() const;

    // Fixed at construction; read without the lock.
    std::int32_t getIndex() const { return m_index; }
    const Foundation::String& getPlaylist() const { return m_playlist; }
    std::uint32_t getBufferLimit() const { return m_bufferLimit; }

    // With wait, blocks without a time limit until the segment is finished (finish, a last
    // addData or cancel; a state that ends cancels its segments). Then a paused segment
    // answers an empty buffer, any other a copy of its bytes. Without wait it never blocks.
    // Waiting needs the producer to go on, so a caller that waits holds no lock the producer
    // takes (the transcoder's).
    Foundation::Buffer waitUntilFinished(bool wait);

    // "transcoding.segment", looked up once.
    static Logging::Category* logCategory();
    // Segments log under an empty logging group.
    static Logging::LoggingContext getLoggingGroup() { return {}; }

    // The current length of one read pass (defaultReadWaitMilliseconds unless a test set it).
    static long readWaitMilliseconds();
    static void setReadWaitForTesting(long milliseconds);
    // Producers now waiting in addData.
    std::int32_t blockedWritersForTesting() const;

private:
    // Copies the bytes from pos on; consumes them in bufferLimit mode. Lock held.
    Foundation::Buffer takeFrom(std::uint64_t pos);
    // Broadcasts roomAvailable and waits until every producer blocked so far has left its
    // wait. Lock held (released while waiting).
    void releaseBlockedWriters();

    mutable Poco::Mutex m_lock;
    Poco::Condition m_dataAvailable;
    Poco::Condition m_roomAvailable;
    // Signalled when the last released producer left its wait.
    Poco::Condition m_writersLeft;
    std::int32_t m_blockedWriters = 0;
    // Producers woken by releaseBlockedWriters that have not yet left their wait.
    std::int32_t m_releasedWriters = 0;
    Bytes m_data;
    std::uint64_t m_consumedBytes = 0;
    bool m_finished = false;
    bool m_cancelled = false;
    bool m_failed = false;
    bool m_paused = false;
    bool m_unpaused = false;
    bool m_flaggedForRemoval = false;
    const std::int32_t m_index;
    const Foundation::String m_playlist;
    const std::uint32_t m_bufferLimit;
};

} // namespace Ombrik::Talveen::Transcoding
