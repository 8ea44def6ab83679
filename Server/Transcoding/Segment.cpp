/*
 * Holds one segment's bytes between producer threads that append them and reader threads that copy
 * them out, all under one mutex with three conditions. addData, finish, cancel and unpause wake
 * readers through m_dataAvailable. With a buffer limit, takeFrom empties the buffer on each read;
 * releaseBlockedWriters then wakes the producers stuck in addData and waits on m_writersLeft until
 * they are out. Flags are set before the broadcasts, because a woken thread decides by what it
 * finds under the lock.
 */
#include "Server/Transcoding/Segment.h"

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/DebugBreak.h"

#include <atomic>

// Uses this, so it works only inside non-static members.
#define SEGMENT_LOG(priority, ...) OMBRIK_LOG_TO(logCategory(), priority, this, getLoggingGroup(), __VA_ARGS__)

namespace Ombrik::Talveen::Transcoding {

namespace {

// Shared by every segment; relaxed access is enough because no other data is published through it.
std::atomic<long> readWait{Segment::defaultReadWaitMilliseconds};

} // namespace

Logging::Category* Segment::logCategory()
{
    static std::atomic<Logging::Category*> category{nullptr};
    static Foundation::SpinLockWord lock{0};
    return Logging::cachedCategory(category, lock, "transcoding.segment");
}

long Segment::readWaitMilliseconds()
{
    return readWait.load(std::memory_order_relaxed);
}

void Segment::setReadWaitForTesting(long milliseconds)
{
    readWait.store(milliseconds, std::memory_order_relaxed);
}

Segment::Segment(std::int32_t index, const Foundation::String& playlist, std::uint32_t bufferLimit)
    : m_index(index), m_playlist(playlist), m_bufferLimit(bufferLimit)
{
}

Segment::~Segment() = default;

Foundation::Buffer Segment::takeFrom(std::uint64_t pos)
{
    const std::uint64_t size = m_data.size();
    // A reader may ask beyond what has arrived: pos 10 with 8 bytes stored becomes 8 and gives an
    // empty copy.
    if (pos > size) {
        pos = size;
    }
    // The copy must come before the release below, which gives up the lock while it waits and lets
    // producers append to m_data.
    Foundation::Buffer copy = Foundation::Buffer::fromRange(m_data->data() + pos, m_data->data() + size);
    if (m_bufferLimit != 0) {
        // Skipped bytes count as consumed too: with 100 consumed, 50 buffered and offset 120, pos
        // is 20, 30 bytes are returned and m_consumedBytes becomes 150.
        m_consumedBytes += size;
        m_data->clear();
        releaseBlockedWriters();
    }
    return copy;
}

void Segment::releaseBlockedWriters()
{
    m_roomAvailable.broadcast();
    // Every producer waiting now was woken by the broadcast; one that blocks again later waits
    // for a later release, so this ends even while producers keep the buffer full.
    m_releasedWriters = m_blockedWriters;
    while (m_releasedWriters > 0) {
        m_writersLeft.wait(m_lock);
    }
}

Foundation::Buffer Segment::getDataFromOffset(std::uint64_t offset, std::int32_t& status)
{
    Poco::Mutex::ScopedLock guard(m_lock);
    std::uint64_t pos = offset;
    if (m_bufferLimit != 0) {
        // Bytes before consumedBytes are gone; a reader behind them reads on from the
        // buffer's start rather than skipping what is still unread.
        pos = offset > m_consumedBytes ? offset - m_consumedBytes : 0;
        if (pos != 0) {
            SEGMENT_LOG(Warning, "Segment with bufferLimit - skipping through data");
        }
    }

    status = statusMoreData;
    if (!m_paused) {
        if (m_finished) {
            status = statusFinished;
        }
        // A finished segment answers at once even with nothing left, so the reader gets
        // statusFinished instead of waiting out a pass.
        if (pos < m_data.size() || m_finished) {
            return takeFrom(pos);
        }
    }

    SEGMENT_LOG(Debug, "Data for segment %i (playlist %s) is not ready yet, waiting...", m_index, m_playlist.c_str());
    // A single wait, not a loop: an append that still does not reach past pos ends the pass with
    // an empty buffer and statusMoreData, and the reader asks again.
    if (!m_dataAvailable.tryWait(m_lock, readWaitMilliseconds())) {
        status = statusTimedOut;
    } else if (m_finished) {
        // The status stays statusMoreData here, so the reader comes back for the bytes the pause
        // holds.
        if (m_paused) {
            return Foundation::Buffer();
        }
        status = statusFinished;
    }
    if (m_paused) {
        return Foundation::Buffer();
    }
    return takeFrom(pos);
}

void Segment::addData(const Bytes& bytes, bool last)
{
    Poco::Mutex::ScopedLock guard(m_lock);
    if (m_finished && !m_cancelled) {
        Foundation::debugBreak();
        SEGMENT_LOG(Warning, "Appending data to finished segment (index: %i, playlist: %s, current size:% ibytes)",
                    m_index, m_playlist.c_str(), static_cast<int>(m_data.size()));
    }
    // The size is tested before the append, so the buffer can pass the limit by one piece: with
    // limit 100, a producer finding 100 bytes goes ahead and one finding 101 waits.
    while (m_bufferLimit != 0 && m_data.size() > m_bufferLimit && !m_finished) {
        ++m_blockedWriters;
        m_roomAvailable.wait(m_lock);
        --m_blockedWriters;
        // Poco's condition wakes only on a broadcast, so this producer was released by one.
        if (m_releasedWriters > 0 && --m_releasedWriters == 0) {
            m_writersLeft.broadcast();
        }
    }
    // Tested after the wait, because cancel may have come while this producer was blocked.
    if (!m_cancelled) {
        m_data->insert(m_data->end(), bytes.begin(), bytes.end());
    }
    if (last) {
        m_finished = true;
    }
    m_dataAvailable.broadcast();
}

void Segment::finish()
{
    SEGMENT_LOG(Debug, "Finished Segment (index %i, playlist: %s) ", m_index, m_playlist.c_str());
    Poco::Mutex::ScopedLock guard(m_lock);
    if (m_data.isEmpty()) {
        SEGMENT_LOG(Warning, "Finishing empty segment (index %i, playlist: %s) ", m_index, m_playlist.c_str());
    }
    // Must be set before releaseBlockedWriters, or a producer woken with the buffer still full
    // would go back to waiting.
    m_finished = true;
    m_dataAvailable.broadcast();
    releaseBlockedWriters();
}

void Segment::cancel()
{
    SEGMENT_LOG(Debug, "Canceling segment %i (playlist: %s)", m_index, m_playlist.c_str());
    Poco::Mutex::ScopedLock guard(m_lock);
    m_data->clear();
    m_finished = true;
    m_cancelled = true;
    // A reader held by the pause now gets statusFinished; with the pause left on it would keep
    // getting empty buffers.
    m_paused = false;
    // Makes isEmpty true again even if bytes had been read before.
    m_consumedBytes = 0;
    m_dataAvailable.broadcast();
    releaseBlockedWriters();
}

void Segment::fail()
{
    {
        // The lock is dropped before cancel takes it: Poco::Mutex is recursive, and a wait in
        // releaseBlockedWriters would give up just one of two holds. Setting the flag first lets a
        // reader woken by cancel find it.
        Poco::Mutex::ScopedLock guard(m_lock);
        m_failed = true;
    }
    cancel();
}

bool Segment::hasFailed() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_failed;
}

void Segment::pause()
{
    Poco::Mutex::ScopedLock guard(m_lock);
    if (m_bufferLimit != 0) {
        SEGMENT_LOG(Warning, "Pausing segment with bufferLimit is undefined behavior");
    }
    if (!m_paused && !m_data.isEmpty()) {
        SEGMENT_LOG(Warning, "Trying to pause non empty segment");
    }
    m_paused = true;
}

void Segment::unpause()
{
    Poco::Mutex::ScopedLock guard(m_lock);
    m_paused = false;
    m_unpaused = true;
    m_dataAvailable.broadcast();
}

void Segment::resetPaused()
{
    Poco::Mutex::ScopedLock guard(m_lock);
    // cancel clears the pause, so a segment cancelled and not paused again stays cancelled.
    if (!m_paused) {
        return;
    }
    m_data->clear();
    m_finished = false;
    m_cancelled = false;
    m_paused = false;
    m_unpaused = false;
    m_flaggedForRemoval = false;
}

void Segment::setFlaggedForRemoval(bool flagged)
{
    Poco::Mutex::ScopedLock guard(m_lock);
    m_flaggedForRemoval = flagged;
}

bool Segment::isFlaggedForRemoval() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_flaggedForRemoval;
}

bool Segment::isCancelled() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_cancelled;
}

bool Segment::isFinished() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_finished;
}

bool Segment::isPaused() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_paused;
}

bool Segment::isUnpaused() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_unpaused;
}

bool Segment::isEmpty() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    // In bufferLimit mode m_data is also empty right after a read; the consumed count tells that
    // from a segment that got nothing.
    return m_data.isEmpty() && m_consumedBytes == 0;
}

std::int32_t Segment::blockedWritersForTesting() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_blockedWriters;
}

Foundation::Buffer Segment::waitUntilFinished(bool wait)
{
    Poco::Mutex::ScopedLock guard(m_lock);
    // Loops because appends and unpause broadcast the same condition.
    while (wait && !m_finished) {
        m_dataAvailable.wait(m_lock);
    }
    if (m_paused) {
        return Foundation::Buffer();
    }
    return Foundation::Buffer::fromRange(m_data->data(), m_data->data() + m_data.size());
}

} // namespace Ombrik::Talveen::Transcoding
