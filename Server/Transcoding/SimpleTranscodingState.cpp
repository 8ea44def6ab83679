/*
 * Hands out segments for client requests and fills them with what the transcoder's muxers deliver,
 * through one list guarded by the transcoder's lock. A request for the main playlist detaches the
 * muxer segments, empties the list and moves the transcoder; one for an alternative playlist at
 * most adds a segment. newData then picks the first listed segment of each playlist, so a segment
 * has to be listed before the position is set. eos finishes segments and leaves them listed, while
 * error and shutDown cancel and drop them.
 */
#include "Server/Transcoding/SimpleTranscodingState.h"

#include "Server/Transcoding/TranscodingErrorBus.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::SimpleTranscodingState, "transcoding.stateSimple")

namespace Ombrik::Talveen::Transcoding {

namespace {

// Runs in the initializer list, before the base class is built, so a null topology throws instead
// of being dereferenced.
double segmentDurationOf(const Foundation::AutoPtr<LiveTopology>& topology)
{
    if (!topology)
        throw Poco::NullPointerException("A simple transcoding state needs a topology");
    return topology->getSegmentDuration();
}

} // namespace

SimpleTranscodingState::SimpleTranscodingState(const Logging::LoggingContext& loggingContext,
                                               const Foundation::AutoPtr<Transcoder>& transcoder,
                                               const Foundation::AutoPtr<LiveTopology>& topology)
    : TranscodingState(loggingContext, transcoder, segmentDurationOf(topology)), topology(topology)
{
    this->transcoder->setAccurateSeek(false);
}

SimpleTranscodingState::~SimpleTranscodingState()
{
    shutDown();
}

bool SimpleTranscodingState::isMain(const Foundation::String& playlist) const
{
    Foundation::AutoPtr<LiveTopology::Playlist> found = topology->getPlaylist(playlist);
    if (!found)
        throw Poco::NullPointerException("Not a playlist of the topology: " + playlist.str());
    return !found->isAlternative();
}

// Expects the lock to be held. Clearing the list keeps later data from going to a cancelled
// segment.
void SimpleTranscodingState::cancelAll()
{
    for (const SegmentPtr& segment : segments)
        segment->cancel();
    segments->clear();
}

void SimpleTranscodingState::newData(const PlaylistSet& playlists, Data& data)
{
    // The caller holds this lock, and only once: Poco::Mutex is recursive, and the unlock below
    // gives back a single level.
    Poco::Mutex& lock = transcoderLock();
    if (errorReceived)
        return;
    for (const Foundation::String& playlist : playlists) {
        if (!topology->getPlaylist(playlist))
            continue;
        SegmentPtr target;
        for (const SegmentPtr& segment : segments) {
            if (segment->getPlaylist() == playlist) {
                target = segment;
                break;
            }
        }
        // A playlist can deliver before it is requested. Its segment takes the index of the last
        // listed one: with 120 listed, a later request for an alternative playlist at 120 finds
        // this segment and the data so far. With an empty list the data is dropped.
        if (!target) {
            if (segments.isEmpty())
                continue;
            target = new Segment(segments->back()->getIndex(), playlist, 0);
            segments.append(target);
        }
        // Read while the lock is still held. The reference in target keeps the segment alive if
        // the list is cleared during the copy.
        const bool first = target->isEmpty();
        // Requests are not kept waiting behind the copy.
        Poco::ScopedUnlock<Poco::Mutex> callersHold(lock);
        Foundation::Vector<unsigned char> bytes(data.getData(first));
        target->addData(bytes, false);
    }
}

void SimpleTranscodingState::eos(const PlaylistSet& playlists)
{
    Poco::Mutex::ScopedLock guard(transcoderLock());
    for (const SegmentPtr& segment : segments)
        if (playlists.contains(segment->getPlaylist()))
            segment->finish();
}

void SimpleTranscodingState::error(const Foundation::String& message)
{
    OMBRIK_LOG(Debug, "Receiving error: %s", message.c_str());
    TranscodingErrorBus::instance()->reportError(message);
    Poco::Mutex::ScopedLock guard(transcoderLock());
    cancelAll();
    recordError(message);
}

void SimpleTranscodingState::forwardTime(const PlaylistSet&, std::uint64_t streamTime)
{
    transcoder->raiseMuxerTime(streamTime);
}

TranscodingState::SegmentPtr SimpleTranscodingState::getSegment(const Foundation::String& playlist, std::int32_t index,
                                                                 const Foundation::String&, bool)
{
    Poco::Mutex& lock = transcoderLock();
    Poco::Mutex::ScopedLock guard(lock);
    if (!isMain(playlist)) {
        for (const SegmentPtr& segment : segments)
            if (segment->getPlaylist() == playlist && segment->getIndex() == index)
                return segment;
        SegmentPtr created(new Segment(index, playlist, 0));
        segments.append(created);
        return created;
    }
    {
        Poco::ScopedUnlock<Poco::Mutex> hold(lock);
        transcoder->detachMuxerSegments();
    }
    // Done after the unlocked call above, so segments added during it are cancelled too.
    cancelAll();
    SegmentPtr created(new Segment(index, playlist, 0));
    segments.append(created);
    {
        Poco::ScopedUnlock<Poco::Mutex> hold(lock);
        transcoder->setPosition(index);
    }
    return created;
}

void SimpleTranscodingState::shutDown()
{
    Poco::Mutex::ScopedLock guard(transcoderLock());
    cancelAll();
}

} // namespace Ombrik::Talveen::Transcoding
