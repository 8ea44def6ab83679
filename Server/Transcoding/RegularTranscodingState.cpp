/*
 * Keeps a list of segments between the pipeline that produces them and the players that fetch them
 * by playlist and index. Pipeline data enters through newData, and placeData chooses or creates
 * its segment, waiting while a main playlist has too many listed. getSegment answers a player from
 * the list, adds a segment the pipeline will soon fill, or seeks; it then drops past segments,
 * which gives waiting producers room. The list and the flags are guarded by the transcoder's lock,
 * which waiting and seeking release for a while, so state read before such a step may have changed
 * after it.
 */
#include "Server/Transcoding/RegularTranscodingState.h"

#include "Server/Transcoding/TranscodingErrorBus.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>
#include <Poco/Timestamp.h>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <limits>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::RegularTranscodingState, "transcoding.stateRegular")

namespace Ombrik::Talveen::Transcoding {

namespace {

double segmentDurationOf(const Foundation::AutoPtr<LiveTopology>& topology)
{
    // Runs while the base class is being constructed, so a missing topology ends in an exception
    // before anything dereferences it.
    if (!topology)
        throw Poco::NullPointerException("A regular transcoding state needs a topology");
    return topology->getSegmentDuration();
}

} // namespace

RegularTranscodingState::RegularTranscodingState(const Logging::LoggingContext& loggingContext,
                                                 const Foundation::AutoPtr<Transcoder>& transcoder,
                                                 const Foundation::AutoPtr<LiveTopology>& topology,
                                                 std::int32_t keptBehind, std::int32_t aheadMargin)
    : TranscodingState(loggingContext, transcoder, segmentDurationOf(topology)), topology(topology),
      keptBehind(keptBehind), aheadMargin(aheadMargin)
{
}

RegularTranscodingState::~RegularTranscodingState()
{
    OMBRIK_LOG(Log, "Deleting Transcoding State");
    // Also correct after error() has already shut the state down: cancelling an empty list does
    // nothing, and no producer is left to wait for.
    shutDown();
}

// Main means any playlist that is not an alternative rendition. Throws for a name the topology
// lacks, so callers on the data path check the topology first.
bool RegularTranscodingState::isMain(const Foundation::String& playlist) const
{
    Foundation::AutoPtr<LiveTopology::Playlist> found = topology->getPlaylist(playlist);
    if (!found)
        throw Poco::NullPointerException("Not a playlist of the topology: " + playlist.str());
    return !found->isAlternative();
}

// True when the muxers of both playlists have a branch fed by the same stream object. A playlist
// shares with itself even without a muxer; otherwise a missing playlist or muxer gives false.
bool RegularTranscodingState::sharesSource(const Foundation::String& first, const Foundation::String& second) const
{
    if (first == second)
        return true;
    Foundation::AutoPtr<LiveTopology::Playlist> a = topology->getPlaylist(first);
    Foundation::AutoPtr<LiveTopology::Playlist> b = topology->getPlaylist(second);
    if (!a || !b)
        return false;
    Foundation::AutoPtr<LiveTopology::LiveMuxer> muxerA = a->getMuxer();
    Foundation::AutoPtr<LiveTopology::LiveMuxer> muxerB = b->getMuxer();
    if (!muxerA || !muxerB)
        return false;
    for (const auto& branchA : muxerA->getBranches()) {
        Foundation::AutoPtr<Topology::Stream> stream = branchA->getStream();
        // Two branches without a stream would compare equal below and wrongly count as sharing
        // one.
        if (!stream)
            continue;
        for (const auto& branchB : muxerB->getBranches())
            if (branchB->getStream() == stream)
                return true;
    }
    return false;
}

// Counts listed segments whether finished, paused or still empty, since each takes up room in the
// producers' limit.
std::int32_t RegularTranscodingState::bufferedCount(const Foundation::String& playlist) const
{
    std::int32_t count = 0;
    for (const SegmentPtr& segment : segments)
        if (segment->getPlaylist() == playlist)
            ++count;
    return count;
}

// With last set, the scan runs on and returns the match appended most recently; otherwise it stops
// at the first. Null when nothing matches.
RegularTranscodingState::SegmentPtr RegularTranscodingState::findSegment(const Foundation::String& playlist,
                                                                         std::int32_t index, bool last) const
{
    SegmentPtr found;
    for (const SegmentPtr& segment : segments) {
        if (segment->getIndex() == index && segment->getPlaylist() == playlist) {
            found = segment;
            if (!last)
                break;
        }
    }
    return found;
}

// Expects the caller to hold the transcoder's lock exactly once: the waits in placeData give up
// one level of this recursive mutex, and a second hold would keep players out. A false from
// placeData means that the data has no position or the session is over, which holds for the
// remaining playlists too, so the loop ends.
void RegularTranscodingState::newData(const PlaylistSet& playlists, Data& data)
{
    if (errorReceived || stopped)
        return;
    for (const Foundation::String& playlist : playlists) {
        // Only the topology's own playlists are served.
        if (topology->getPlaylist(playlist) && !failedPlaylists.contains(playlist) && !placeData(playlist, data))
            return;
    }
}

std::int32_t RegularTranscodingState::indexForTime(const Foundation::String& playlist, std::uint64_t streamTime)
{
    // Seconds to whole nanoseconds. A duration that truncates to zero would divide by zero below,
    // so everything then goes to segment 0.
    const auto duration = static_cast<std::uint64_t>(segmentDuration * 1e9);
    if (!duration)
        return 0;
    // With 4 s segments, data at 9.5 s gives 2, and data at exactly 8 s gives 2 as well.
    const std::uint64_t quotient = streamTime / duration;
    // One segment past the listed ones still takes the overrun of a stream's last packets; a time
    // beyond that (a wrapped subtraction upstream) would finish every earlier segment.
    std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    const double itemDuration = topology->getDuration();
    // A 10 s item in 4 s segments lists 0 to 2, and ceil(2.5) allows 3 for the overrun. An unknown
    // or infinite duration leaves only the 32-bit limit, which keeps the cast below in range.
    if (itemDuration > 0 && std::isfinite(itemDuration))
        limit = std::min(limit, static_cast<std::uint64_t>(std::ceil(itemDuration / segmentDuration)));
    if (quotient <= limit)
        return static_cast<std::int32_t>(quotient);
    // Past the limit, data goes to the playlist's most recently appended segment, or to 0 when it
    // has none.
    SegmentPtr newest;
    for (const SegmentPtr& segment : segments)
        if (segment->getPlaylist() == playlist)
            newest = segment;
    const std::int32_t placed = newest ? newest->getIndex() : 0;
    const double seconds = static_cast<double>(streamTime) / 1e9;
    // Only the first such packet is a warning; the later ones could fill the log.
    if (pastEndLogged)
        OMBRIK_LOG(Debug, "Data of %s at %.3f s lies past the end (%.3f s); placing it in segment %i", playlist.c_str(),
                   seconds, itemDuration, placed);
    else
        OMBRIK_LOG(Warning, "Data of %s at %.3f s lies past the end (%.3f s); placing it in segment %i",
                   playlist.c_str(), seconds, itemDuration, placed);
    pastEndLogged = true;
    return placed;
}

// Finishes earlier segments, finds or creates the target, holds the producer back if needed, then
// adds the data. Returns false when the data was dropped.
bool RegularTranscodingState::placeData(const Foundation::String& playlist, Data& data)
{
    Poco::Mutex& lock = transcoderLock();
    const std::int32_t ownIndex = data.getSegmentIndex();
    std::int32_t index = ownIndex;
    // An index of -1 means that the data does not know its segment and is placed by its stream
    // time.
    if (index == -1) {
        const std::uint64_t streamTime = data.getStreamTime();
        if (streamTime == GST_CLOCK_TIME_NONE) {
            OMBRIK_LOG(Warning, "Data didn't have any timestamp or index; Discarding");
            return false;
        }
        index = indexForTime(playlist, streamTime);
    }
    const bool main = isMain(playlist);

    // Data for a later index shows that the playlist's earlier segments have all their data, so
    // open ones are finished. Empty ones are left open.
    for (const SegmentPtr& segment : segments) {
        if (segment->getPlaylist() == playlist && segment->getIndex() < index && !segment->isEmpty() &&
            (segment->isPaused() || !segment->isFinished())) {
            OMBRIK_LOG(Trace, "Received Data for Segment %i %s, finishing previous segment %i", index, playlist.c_str(),
                       segment->getIndex());
            segment->finish();
        }
    }

    SegmentPtr target;
    // The lookup is repeated after each wait, because the lock was released meanwhile and a
    // request may have listed the segment or a seek emptied the list.
    for (;;) {
        target = findSegment(playlist, index, true);
        if (target)
            break;
        const std::int32_t count = bufferedCount(playlist);
        // Only a new segment of a main playlist waits here; data for a listed one is always taken.
        // With keptBehind 2 and aheadMargin 3, five listed segments make the sixth wait.
        if (!main || count < keptBehind + aheadMargin) {
            target = new Segment(index, playlist, 0);
            segments.append(target);
            if (main)
                alternativeSeek = false;
            break;
        }
        OMBRIK_LOG(Debug, "Have too many segments buffered for playlist %s (%i), waiting", playlist.c_str(), count);
        // Counted so that releaseProducers can tell when the last waiting thread has left; the
        // decrement runs with the lock held again.
        ++blockedProducers;
        producerRoom.wait(lock);
        if (--blockedProducers == 0)
            producersLeft.broadcast();
        OMBRIK_LOG(Debug, "Playlist %s resuming", playlist.c_str());
        if (errorReceived || stopped)
            return false;
    }

    // Alternative renditions are slowed, not stopped: the wait has a time limit, so a rendition
    // that no player fetches cannot block its producer for good. The limit lies two segments
    // higher than for a main playlist: with 2 and 3, throttling starts at seven.
    if (!main) {
        const Poco::Timestamp started;
        // Poco counts time differences in microseconds.
        const Poco::Timestamp::TimeDiff limit = kAlternativeThrottleMilliseconds * 1000;
        while (bufferedCount(playlist) >= keptBehind + aheadMargin + 2 && started.elapsed() < limit) {
            // Back to milliseconds for tryWait; less than one millisecond left rounds to 0 and
            // ends the throttling.
            const long rest = static_cast<long>((limit - started.elapsed()) / 1000);
            if (rest <= 0)
                break;
            OMBRIK_LOG(Trace, "Have too many segments buffered for playlist %s, throttling down", playlist.c_str());
            ++blockedProducers;
            producerRoom.tryWait(lock, rest);
            if (--blockedProducers == 0)
                producersLeft.broadcast();
            if (errorReceived || stopped)
                return false;
        }
    }

    // A main playlist is never held back: an audio-only variant is played on its own, and a
    // player reading it never fetches the pacing rendition that would release it.
    if (!main && !pacingPlaylists.isEmpty() && !pacingPlaylists.contains(playlist) &&
        !videoPlaylists.contains(playlist) && target->getIndex() >= unpauseIndex && !target->isUnpaused())
        target->pause();

    // Asked before addData, after which the segment is no longer empty; getData is told whether
    // this is the segment's first data.
    const bool first = target->isEmpty();
    Foundation::Vector<unsigned char> bytes(data.getData(first));
    target->addData(bytes, false);
    // Data that brought its own index is a complete segment, so no later packet is needed to close
    // it.
    if (ownIndex != -1)
        target->finish();
    return true;
}

// Finishes the open segments of each ended playlist, empty ones included, since no further data
// will fill them. Takes the lock itself; branchFailed calls it with the lock already held, which
// the recursive mutex allows.
void RegularTranscodingState::eos(const PlaylistSet& playlists)
{
    Poco::Mutex::ScopedLock guard(transcoderLock());
    for (const Foundation::String& playlist : playlists) {
        if (!topology->getPlaylist(playlist))
            continue;
        OMBRIK_LOG(Debug, "Received EOS for %s", playlist.c_str());
        for (const SegmentPtr& segment : segments) {
            if (segment->getPlaylist() == playlist && (segment->isPaused() || !segment->isFinished())) {
                OMBRIK_LOG(Trace, "Finishing segment %i %s", segment->getIndex(), playlist.c_str());
                segment->finish();
            }
        }
        // Lets getSegment answer a request beyond the last segment instead of seeking.
        eosPlaylists.insert(playlist);
        if (pacingPlaylists.contains(playlist)) {
            // Once one pacing playlist has ended, pacing stops altogether: placeData pauses
            // nothing while this set is empty, and segments already held back are released here.
            pacingPlaylists->clear();
            for (const SegmentPtr& segment : segments)
                segment->unpause();
        }
    }
}

void RegularTranscodingState::error(const Foundation::String& message)
{
    TranscodingErrorBus::instance()->reportError(message);
    OMBRIK_LOG(Debug, "Receiving error: %s", message.c_str());
    Poco::Mutex& lock = transcoderLock();
    {
        Poco::Mutex::ScopedLock guard(lock);
        recordError(message);
    }
    // The transcoder calls with its lock held once. Producers waiting for room can only
    // leave while nobody holds it, so shutDown runs without the caller's hold.
    Poco::ScopedUnlock<Poco::Mutex> callersHold(lock);
    // shutDown takes the lock itself, and the caller's hold is restored when this method returns.
    shutDown();
}

// Passes the time on once, and only if a main playlist is among those named; data of alternative
// renditions alone does not move the transcoder's muxer time.
void RegularTranscodingState::forwardTime(const PlaylistSet& playlists, std::uint64_t streamTime)
{
    for (const Foundation::String& playlist : playlists) {
        Foundation::AutoPtr<LiveTopology::Playlist> found = topology->getPlaylist(playlist);
        if (found && !found->isAlternative()) {
            transcoder->raiseMuxerTime(streamTime);
            return;
        }
    }
}

// Gives up single playlists while the others go on. A playlist that has already failed is skipped,
// so a repeated report has no further effect on it.
bool RegularTranscodingState::branchFailed(const PlaylistSet& playlists, const Foundation::String& message)
{
    Poco::Mutex::ScopedLock guard(transcoderLock());
    for (const Foundation::String& playlist : playlists) {
        if (!topology->getPlaylist(playlist) || failedPlaylists.contains(playlist))
            continue;
        OMBRIK_LOG(Warning, "Playlist %s cannot be made: %s", playlist.c_str(), message.c_str());
        // From here on newData skips the playlist and getSegment answers with a failed segment.
        failedPlaylists.insert(playlist);
        // As at its end: a pacing playlist holds no other back.
        PlaylistSet ended;
        ended.insert(playlist);
        eos(ended);
        // Marked as failed before they leave the list, because players may still hold these
        // segments.
        for (const SegmentPtr& segment : segments)
            if (segment->getPlaylist() == playlist)
                segment->fail();
        segments->remove_if([&playlist](const SegmentPtr& segment) { return segment->getPlaylist() == playlist; });
    }
    // The removal lowered the count that producers wait on, so they check it again.
    producerRoom.broadcast();
    return true;
}

void RegularTranscodingState::shutDown()
{
    Poco::Mutex& lock = transcoderLock();
    Poco::Mutex::ScopedLock guard(lock);
    // Final: the session has ended. Producers let go here take nothing any more and never
    // wait again, so a streaming thread cannot keep the state (and its pipeline) alive.
    stopped = true;
    cancelAll();
    releaseProducers(lock);
}

// The caller holds the lock. Segments are cancelled before the list is cleared, as the list is the
// way to reach them.
void RegularTranscodingState::cancelAll()
{
    for (const SegmentPtr& segment : segments) {
        OMBRIK_LOG(Trace, "Cancelling Segment %i %s", segment->getIndex(), segment->getPlaylist().c_str());
        segment->cancel();
    }
    segments->clear();
}

// Wakes the waiting producers and returns once they have left their waits. The lock must be held
// exactly once, or they could not get it back to count themselves out. Callers first empty the
// list or set stopped; otherwise a producer would find no room and wait again.
void RegularTranscodingState::releaseProducers(Poco::Mutex& lock)
{
    producerRoom.broadcast();
    while (blockedProducers > 0)
        producersLeft.wait(lock);
}

// Releases segments held back for pacing. A request for segment 7 of a pacing playlist releases
// those below 7; its delivery releases 7 as well. Other playlists change nothing.
void RegularTranscodingState::unpauseSegmentsWaitingForThisOne(const SegmentPtr& segment, bool delivered)
{
    Poco::Mutex::ScopedLock guard(transcoderLock());
    const std::int32_t limit = segment->getIndex() + (delivered ? 1 : 0);
    if (!pacingPlaylists.contains(segment->getPlaylist()))
        return;
    std::int32_t count = 0;
    for (const SegmentPtr& listed : segments) {
        if (listed->getIndex() >= limit)
            continue;
        if (listed->isPaused()) {
            OMBRIK_LOG(Trace, "Unpausing segment %s %i", listed->getPlaylist().c_str(), listed->getIndex());
            ++count;
        }
        listed->unpause();
    }
    if (count > 0)
        OMBRIK_LOG(Log, "Unpaused %i segments", count);
    // placeData pauses segments from this index on, so later data below it is not held back.
    unpauseIndex = limit;
}

void RegularTranscodingState::segmentDelivered(const SegmentPtr& segment)
{
    if (!segment)
        return;
    Poco::Mutex::ScopedLock guard(transcoderLock());
    // A segment no longer listed, for example after a seek, says nothing about the current
    // position and is ignored.
    if (segments.contains(segment))
        unpauseSegmentsWaitingForThisOne(segment, true);
}

bool RegularTranscodingState::hasSegments()
{
    Poco::Mutex::ScopedLock guard(transcoderLock());
    return !segments.isEmpty();
}

Foundation::List<TranscodingState::SegmentPtr> RegularTranscodingState::getSegments()
{
    Poco::Mutex::ScopedLock guard(transcoderLock());
    return segments;
}

// The target of the last seek, which need not be the oldest segment still listed.
std::int32_t RegularTranscodingState::getStartSegmentIndex()
{
    Poco::Mutex::ScopedLock guard(transcoderLock());
    return seekIndex;
}

// Returns null only after an error. Otherwise the segment may still be empty, to be filled later
// by the pipeline, or already finished, failed or cancelled.
RegularTranscodingState::SegmentPtr RegularTranscodingState::getSegment(const Foundation::String& playlist,
                                                                        std::int32_t index,
                                                                        const Foundation::String& agent, bool prepare)
{
    // Held for the whole request, since seek releases the transcoder's lock halfway and a second
    // request must not enter then. Taken before that lock, an order to keep.
    Poco::Mutex::ScopedLock request(requestLock);
    Poco::Mutex& lock = transcoderLock();
    Poco::Mutex::ScopedLock guard(lock);
    if (errorReceived)
        return nullptr;
    if (stopped) {
        // The session has ended: nothing will fill a segment any more.
        SegmentPtr cancelled(new Segment(index, playlist, 0));
        cancelled->cancel();
        return cancelled;
    }
    if (failedPlaylists.contains(playlist)) {
        SegmentPtr failed(new Segment(index, playlist, 0));
        failed->fail();
        return failed;
    }
    if (prepare)
        prepareMode = true;

    // With 5 to 7 listed after the end, a request for 9 gets a finished empty segment that is not
    // listed. If nothing is listed for the playlist, the request goes on below.
    if (eosPlaylists.contains(playlist)) {
        bool listed = false;
        bool reached = false;
        for (const SegmentPtr& segment : segments) {
            if (segment->getPlaylist() == playlist) {
                listed = true;
                if (segment->getIndex() >= index)
                    reached = true;
            }
        }
        if (listed && !reached) {
            OMBRIK_LOG(Warning, "Requested segment past EOS, returning empty segment");
            SegmentPtr empty(new Segment(index, playlist, 0));
            empty->finish();
            return empty;
        }
    }

    const bool main = isMain(playlist);
    SegmentPtr target = findSegment(playlist, index, false);
    if (target)
        OMBRIK_LOG(Log, "Get Segment %i, %s - returning segment from queue", index, playlist.c_str());

    // Prepare requests run ahead of the player; its first ordinary request ends them, found
    // or not, and is served as any other.
    if (prepareMode && !prepare)
        prepareMode = false;

    if (!target) {
        if (!main) {
            std::int32_t highest = -1;
            for (const SegmentPtr& segment : segments)
                if (segment->getPlaylist() == playlist && segment->getIndex() > highest)
                    highest = segment->getIndex();
            if (!positioned) {
                // Nothing builds the pipeline but a positioning: a client that opens an
                // alternative rendition first would wait for ever.
                target = seek(playlist, index, lock);
                // Set after seek, which clears it. It lets a main playlist's request for the same
                // index join this seek instead of starting another.
                alternativeSeek = true;
            } else if (eosPlaylists.contains(playlist) && highest < index) {
                // The check further up has answered for ended playlists with listed segments, so
                // this one has none left. No data will come, hence the immediate finish.
                target = new Segment(index, playlist, 0);
                segments.append(target);
                target->finish();
            } else {
                // Once the pipeline is positioned, an alternative rendition does not seek; its
                // segment waits until the pipeline reaches it.
                OMBRIK_LOG(Log, "Get Segment %i, %s - creating segment", index, playlist.c_str());
                target = new Segment(index, playlist, 0);
                segments.append(target);
            }
        } else {
            bool produced = alternativeSeek && seekIndex == index;
            // The producer's position: the highest index a main playlist lists.
            std::int32_t producing = -1;
            for (const SegmentPtr& segment : segments) {
                if (!isMain(segment->getPlaylist()))
                    continue;
                // Another main playlist already has this index, so the pipeline is at or past it
                // and this variant's data is expected without a seek.
                if (segment->getIndex() == index)
                    produced = true;
                producing = std::max(producing, segment->getIndex());
            }
            // A player fetches the next segment while the current one is made: an index the
            // pipeline reaches within the look-ahead needs no seek, which would cancel the
            // segment being delivered.
            if (producing >= 0 && index > producing && index - producing <= aheadMargin)
                produced = true;
            // With aheadMargin 3 and 10 the highest listed index, requests for 11 to 13 join the
            // running pipeline, while 14 or an unlisted 9 seeks.
            if (produced) {
                OMBRIK_LOG(Log, "Get Segment %i, %s - creating segment", index, playlist.c_str());
                target = new Segment(index, playlist, 0);
                segments.append(target);
                alternativeSeek = false;
            } else {
                target = seek(playlist, index, lock);
            }
        }
    }

    removePastSegments(playlist, index, main);
    // An earlier request may have flagged this segment as past; now that it is wanted again, it
    // must not be swept away.
    target->setFlaggedForRemoval(false);
    unpauseSegmentsWaitingForThisOne(target, false);

    // Another player may fetch renditions in another pattern, so segments held back for the
    // previous one are released. The first agent seen releases nothing.
    if (agent != userAgent) {
        if (!userAgent.isEmpty()) {
            OMBRIK_LOG(Debug, "Switching user agents, unpausing all segments");
            for (const SegmentPtr& segment : segments)
                segment->unpause();
        }
        userAgent = agent;
    }
    return target;
}

// Moves the pipeline to the given index and rebuilds the state around it. Needs the lock held
// exactly once, as it is released around both transcoder calls so that threads needing it can go
// on.
RegularTranscodingState::SegmentPtr RegularTranscodingState::seek(const Foundation::String& playlist,
                                                                  std::int32_t index, Poco::Mutex& lock)
{
    OMBRIK_LOG(Debug, "Get Segment %i, %s - segment not found, will perform a seek", index, playlist.c_str());
    {
        Poco::ScopedUnlock<Poco::Mutex> hold(lock);
        transcoder->detachMuxerSegments();
    }

    // Emptying the list gives blocked producers room, so they can leave. What they still place
    // belongs to the old position and is moved to the previous segments, to be sorted with them.
    SegmentList previous;
    previous.swap(segments);
    releaseProducers(lock);
    for (const SegmentPtr& segment : segments)
        previous.append(segment);
    segments->clear();

    for (const SegmentPtr& segment : previous) {
        const bool open = segment->isPaused() || !segment->isFinished();
        // An open segment without data for the same index of another playlist survives: a player
        // may already be waiting on it, and the new position will produce that index. The rest are
        // cancelled.
        if (open && segment->waitUntilFinished(false).getSize() == 0 && segment->getIndex() == index &&
            segment->getPlaylist() != playlist) {
            segment->resetPaused();
            OMBRIK_LOG(Trace, "Preserving Segment %i, %s", segment->getIndex(), segment->getPlaylist().c_str());
            segments.append(segment);
        } else {
            OMBRIK_LOG(Trace, "Cancelling Segment %i, %s", segment->getIndex(), segment->getPlaylist().c_str());
            segment->cancel();
        }
    }
    // The streams run again from the new position, so earlier ends no longer count.
    eosPlaylists->clear();

    // Listed before the pipeline is positioned, so that the first data finds this segment.
    SegmentPtr target(new Segment(index, playlist, 0));
    segments.append(target);
    OMBRIK_LOG(Log, "Get Segment %i, %s - creating segment", index, playlist.c_str());
    seekIndex = index;
    alternativeSeek = false;

    pacingPlaylists->clear();
    videoPlaylists->clear();
    // Audio playlists set the pace; video groups are looked at only when no audio group has a
    // member.
    for (std::int32_t kind : {LiveTopology::Group::eAudio, LiveTopology::Group::eVideo}) {
        for (const auto& group : topology->getGroups())
            if (group->getType() == kind)
                for (const auto& member : group->getPlaylists())
                    pacingPlaylists.insert(member->getName());
        if (!pacingPlaylists.isEmpty())
            break;
    }
    // A playlist counts as video when one branch of its muxer has a video transcoding profile.
    // placeData does not pause these.
    for (const auto& muxer : topology->getMuxers()) {
        Foundation::AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
        if (!live)
            continue;
        bool video = false;
        for (const auto& branch : live->getBranches()) {
            Foundation::AutoPtr<Profile> profile = branch->getProfile();
            if (profile && profile.cast<VideoTranscodingProfile>())
                video = true;
        }
        if (video)
            for (const auto& member : live->getPlaylists())
                videoPlaylists.insert(member->getName());
    }
    // Pausing may start at index 0 again until a request for a pacing playlist raises the limit.
    unpauseIndex = 0;
    positioned = true;

    {
        Poco::ScopedUnlock<Poco::Mutex> hold(lock);
        // Last, because data may arrive at once and needs the state above. Segment 5 of 4 s
        // segments starts at 20 s.
        transcoder->setPosition(index * segmentDuration);
    }
    return target;
}

// With keptBehind 2, a request for segment 10 drops those below 8, but only in playlists that
// share a source with the requested one; others may be read at their own pace.
void RegularTranscodingState::removePastSegments(const Foundation::String& playlist, std::int32_t index, bool main)
{
    bool changed = false;
    // The loop walks a separate list because it removes entries from the real one.
    const SegmentList snapshot(segments);
    for (const SegmentPtr& segment : snapshot) {
        if (segment->getIndex() >= index - keptBehind || !sharesSource(segment->getPlaylist(), playlist))
            continue;
        changed = true;
        if (isMain(segment->getPlaylist())) {
            segments->remove(segment);
            OMBRIK_LOG(Log, "Removing past segment %i, %s", segment->getIndex(), segment->getPlaylist().c_str());
            const std::int32_t upTo = segment->getIndex();
            // Flagged alternative segments leave together with a main segment of the same or a
            // later index, not at the moment they are flagged.
            segments->remove_if([upTo](const SegmentPtr& listed) {
                return listed->isFlaggedForRemoval() && listed->getIndex() <= upTo;
            });
        } else {
            OMBRIK_LOG(Log, "Flagging past segment %i, %s for removal", segment->getIndex(), segment->getPlaylist().c_str());
            segment->setFlaggedForRemoval(true);
        }
    }
    // Main playlists' producers wait without a time limit, so they must be told that room was
    // made.
    if (main && changed)
        producerRoom.broadcast();
}

} // namespace Ombrik::Talveen::Transcoding
