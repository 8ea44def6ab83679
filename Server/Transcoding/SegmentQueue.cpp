/*
 * Matches requests for segment indexes with data entries that arrive on producer threads, within a
 * sliding window from start to end. getSegment hands out a segment at once and keeps a weak
 * reference to it, in or out of range; finishSegments fills it when a fitting entry exists. Once
 * nothing in range is pending, checkSeek moves the window to a request outside it. Producers ahead
 * of the window wait in addSegmentData. getSegment takes the shared lock itself, while
 * addSegmentData, eos and shutDown need their caller to hold it. A start of -1 means there is no
 * range.
 */
#include "Server/Transcoding/SegmentQueue.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <algorithm>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::SegmentQueue, "transcoding.stateIFrame")

namespace Ombrik::Talveen::Transcoding {

SegmentQueue::SegmentQueue(SegmentQueueDelegate& delegate, const SharedLock& lock, const Foundation::String& playlist,
                           std::int32_t window)
    : delegate(delegate), lock(lock), playlist(playlist), window(window)
{
}

// Skips references whose segment has been dropped; null when the index is not pending.
SegmentQueue::SegmentPtr SegmentQueue::findIn(const WeakList& list, std::int32_t index)
{
    for (const WeakSegment& reference : list) {
        SegmentPtr segment = reference.lock();
        if (segment && segment->getIndex() == index)
            return segment;
    }
    return nullptr;
}

void SegmentQueue::cancelAll(WeakList& list)
{
    for (const WeakSegment& reference : list)
        if (SegmentPtr segment = reference.lock())
            segment->cancel();
    list->clear();
}

SegmentQueue::SegmentPtr SegmentQueue::getSegment(std::int32_t index)
{
    if (lock.isNull())
        throw Poco::NullPointerException("The segment queue has no lock");
    Poco::Mutex::ScopedLock guard(*lock);
    if (isShutDown) {
        // Handed out already cancelled, so its reader finishes at once instead of waiting for
        // data.
        SegmentPtr cancelled(new Segment(index, playlist, 0));
        cancelled->cancel();
        return cancelled;
    }
    // Requests for an index still pending share one segment. A filled segment has left the lists,
    // so a later request gets a new one, filled from the kept entries.
    if (SegmentPtr found = findIn(pendingInRange, index))
        return found;
    if (SegmentPtr found = findIn(pendingOutOfRange, index))
        return found;

    SegmentPtr segment(new Segment(index, playlist, 0));
    // Both bounds are inclusive: with start 10 and window 20, indexes 10 to 30 are in range and 31
    // is not.
    if (start == -1 || index < start || index > end) {
        OMBRIK_LOG(Debug, "Creating new segment (index %i) out of range (current %i - %i)", index, start, end);
        pendingOutOfRange.append(WeakSegment(segment));
    } else {
        OMBRIK_LOG(Debug, "Creating new segment (index %i) in range (current %i - %i)", index, start, end);
        pendingInRange.append(WeakSegment(segment));
    }

    // Slides the window forward once a request passes its middle, never past a waiting segment.
    if (start != -1 && start + window / 2 < index && index <= end) {
        // With window 20 and range 10 to 30, a request for 25 proposes 15; a segment still waiting
        // at 12 holds it to 12, giving 12 to 32.
        std::int32_t newStart = index - window / 2;
        for (const WeakSegment& reference : pendingInRange)
            if (SegmentPtr waiting = reference.lock())
                newStart = std::min(newStart, waiting->getIndex());
        if (newStart < start) {
            OMBRIK_LOG(Warning,
                       "When attempting to slide the window new start index %i would be before current start index %i. "
                       "This should never happen",
                       newStart, start);
        } else if (newStart > start) {
            start = newStart;
            end = newStart + window;
            // Adoption needs the new bounds; with the range now 12 to 32, a request waiting at 31
            // joins the pending ones.
            adoptInRangeSegments();
            entries->remove_if([this](const Entry& entry) { return entry.index < start; });
            rangeChanged.broadcast();
        }
    }

    // The data may already be buffered, in which case the new segment is complete before it is
    // returned.
    finishSegments();
    checkSeek();
    return segment;
}

void SegmentQueue::addSegmentData(std::int32_t index, const Bytes& bytes)
{
    OMBRIK_LOG(Debug, "Adding segment data (%i - %i bytes, current range: %i %i", index, static_cast<int>(bytes.size()),
               start, end);
    for (;;) {
        // No range: nobody wants data (idle, during a seek, after shut-down).
        if (start == -1)
            return;
        // Indexes may have gaps, and a gap is known only from the entry after it. So one entry
        // past the end is let in: with end 30 and last entry 28, index 35 is stored and lets a
        // request for 30 be served from 28. The next one, 40, waits.
        const bool room = entries.isEmpty() || entries->back().index < end;
        if (index <= end || room) {
            entries.append(Entry{index, bytes});
            if (finishSegments())
                checkSeek();
            return;
        }
        OMBRIK_LOG(Debug, "Index is out of current bounds. Waiting...");
        ++blockedProducers;
        // Gives up the lock while waiting; the loop then checks again, as the range may have moved
        // too little or be gone.
        rangeChanged.wait(*lock);
        if (--blockedProducers == 0)
            producersLeft.broadcast();
    }
}

bool SegmentQueue::finishSegments()
{
    bool marked = false;
    for (auto it = pendingInRange->begin(); it != pendingInRange->end();) {
        SegmentPtr segment = it->lock();
        const Entry* entry = segment ? entryForIndex(segment->getIndex()) : nullptr;
        if (segment && !entry) {
            ++it;
            continue;
        }
        if (segment) {
            OMBRIK_LOG(Debug, "Found segment in range that can be finished (index %i)", segment->getIndex());
            segment->addData(entry->data, true);
        }
        // A dropped request counts as well, since it may have been what kept checkSeek from moving
        // the window.
        marked = true;
        it = pendingInRange->erase(it);
    }
    if (!marked)
        OMBRIK_LOG(Trace, "Found no segments that can be finished");
    pendingOutOfRange->remove_if([](const WeakSegment& reference) { return !reference.lock(); });

    if (eosReceived && !pendingInRange.isEmpty()) {
        OMBRIK_LOG(Warning, "Received EOS but some segments are still waiting for data. Cancelling!");
        cancelAll(pendingInRange);
    }
    return marked;
}

const SegmentQueue::Entry* SegmentQueue::entryForIndex(std::int32_t index) const
{
    // The entry of the index, or in a gap the one before it.
    const auto scan = [index](const Foundation::List<Entry>& list) -> const Entry* {
        // The gap test compares neighbours, so it relies on ascending indexes: with entries 4 and
        // 9, index 6 gets entry 4. Past the last entry nothing is returned, as the next index is
        // still unknown.
        const Entry* previous = nullptr;
        for (const Entry& entry : list) {
            if (entry.index == index)
                return &entry;
            if (previous && previous->index < index && index < entry.index)
                return previous;
            previous = &entry;
        }
        return nullptr;
    };
    if (const Entry* found = scan(previousEntries))
        return found;
    if (const Entry* found = scan(entries))
        return found;
    if (entries.isEmpty())
        return nullptr;
    // With start 10 and first entry 12, indexes 10 and 11 get entry 12.
    if (start <= index && index < entries->front().index) {
        OMBRIK_LOG(Warning, "No segment at the beginning of range.");
        return &entries->front();
    }
    // Segments past the last I-frame get the last one.
    if (eosReceived && index > entries->back().index)
        return &entries->back();
    return nullptr;
}

bool SegmentQueue::checkSeek()
{
    if (!pendingInRange.isEmpty())
        return false;
    if (seekInProgress) {
        OMBRIK_LOG(Debug, "Can't seek because another seek is in progress");
        return false;
    }
    if (isShutDown)
        return false;
    // Guards the stretches below where the lock is given up and another thread may get here
    // through getSegment.
    seekInProgress = true;
    // A strong reference, so the requested segment survives while the lock is released.
    SegmentPtr target;
    for (const WeakSegment& reference : pendingOutOfRange) {
        target = reference.lock();
        if (target)
            break;
    }
    if (!target) {
        seekInProgress = false;
        return false;
    }

    // Cleared before the lock is released: data arriving meanwhile is dropped, and new requests
    // collect in pendingOutOfRange until they are adopted below.
    start = end = -1;
    eosReceived = false;
    {
        // The delegate cuts the producer off through the transcoder's lock chain.
        Poco::ScopedUnlock<Poco::Mutex> unlocked(*lock);
        delegate.stopOutput();
    }
    // Keeps the old window's data, so requests for those indexes can still be filled after the
    // seek.
    previousEntries = entries;
    entries->clear();
    // Blocked producers see no range and drop their data; the range moves only once they left.
    releaseProducers();
    for (const Entry& entry : entries)
        previousEntries.append(entry);
    entries->clear();

    if (isShutDown) {
        // Shut down while the lock was released: no seek any more.
        seekInProgress = false;
        return false;
    }
    // Starts a quarter window early, so requests slightly before the target are in range too: with
    // window 20, target 42 gives 37 to 57, and target 3 gives 0 to 20.
    start = std::max(0, target->getIndex() - window / 4);
    end = start + window;
    adoptInRangeSegments();
    OMBRIK_LOG(Debug, "Seeking to segment %i", start);
    // Called with the lock held, unlike stopOutput.
    delegate.seekToSegment(start);
    seekInProgress = false;
    return true;
}

void SegmentQueue::adoptInRangeSegments()
{
    if (start == -1)
        return;
    // References to dropped segments stay here; finishSegments removes them.
    for (auto it = pendingOutOfRange->begin(); it != pendingOutOfRange->end();) {
        SegmentPtr segment = it->lock();
        if (segment && start <= segment->getIndex() && segment->getIndex() <= end) {
            pendingInRange.append(*it);
            it = pendingOutOfRange->erase(it);
        } else {
            ++it;
        }
    }
}

bool SegmentQueue::eos()
{
    OMBRIK_LOG(Debug, "EOS - Setting flag and finishing all segments after last entry");
    // Set first, because entryForIndex serves indexes past the last entry only after it, and
    // finishSegments then cancels what still has no entry.
    eosReceived = true;
    const bool finished = finishSegments();
    // A request outside the range may have waited for the segments in range to be served.
    if (finished)
        checkSeek();
    return finished;
}

void SegmentQueue::shutDown()
{
    OMBRIK_LOG(Debug, "Shutting down segment queue!");
    // Set before releaseProducers can give up the lock, so a request or a seek running meanwhile
    // sees the shutdown.
    isShutDown = true;
    cancelAll(pendingInRange);
    cancelAll(pendingOutOfRange);
    previousEntries->clear();
    entries->clear();
    // Has to precede releaseProducers: a woken producer that still found a range could wait again,
    // and the release would not end.
    start = end = -1;
    releaseProducers();
}

void SegmentQueue::releaseProducers()
{
    rangeChanged.broadcast();
    // The last producer to leave signals this. The lock must be held just once here, or the wait
    // would not free it for them.
    while (blockedProducers > 0)
        producersLeft.wait(*lock);
}

} // namespace Ombrik::Talveen::Transcoding
