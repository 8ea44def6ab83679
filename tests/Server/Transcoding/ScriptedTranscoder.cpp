/*
 * Plays the muxer's part for tests: setPosition notes the position and, when a timeline is set,
 * starts a thread on which replay hands the pieces to a delegate, while the deliver functions push
 * single pieces, ends or errors from the caller's thread. Both ways take the shared lock first and
 * hold a strong pointer to the delegate during the call. Run threads read the timeline without the
 * lock, so setTimeline belongs before setPosition or after stop.
 */
#include "ScriptedTranscoder.h"

#include "Server/Foundation/AutoPtr.h"

#include <Poco/ScopedLock.h>

#include <set>

namespace TranscodingTests {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Pick;
using Ombrik::Foundation::WeakPtr;

namespace {

// The piece as a live muxer's data record.
class PieceData : public Ombrik::Talveen::Transcoding::TranscoderDelegate::Data
{
public:
    explicit PieceData(const Piece& piece) : piece(piece) {}

    Pick<Bytes> getData(bool firstInSegment) override
    {
        // The mark shows a test which bytes were asked for as a segment's first: "ab" comes out as
        // "<ab" there and as "ab" elsewhere.
        const std::string text = (firstInSegment ? "<" : "") + piece.bytes;
        Bytes bytes;
        bytes->assign(text.begin(), text.end());
        return Pick<Bytes>(bytes);
    }
    std::uint64_t getStreamTime() override { return piece.streamTime; }
    std::int32_t getSegmentIndex() override { return piece.index; }

private:
    // Not a copy: the piece must outlive this object, which deliverTo builds on its stack for one
    // newData call.
    const Piece& piece;
};

ScriptedTranscoder::Delegate::PlaylistSet namesOf(const std::vector<std::string>& playlists)
{
    ScriptedTranscoder::Delegate::PlaylistSet names;
    for (const std::string& name : playlists)
        names.insert(name);
    return names;
}

} // namespace

ScriptedTranscoder::ScriptedTranscoder() : lock(new Poco::Mutex) {}

ScriptedTranscoder::~ScriptedTranscoder()
{
    // The runs use this object's members, so they are joined before the callback runs and the
    // members go.
    stop();
    if (onDestroy)
        onDestroy();
}

void ScriptedTranscoder::stop()
{
    stopping = true;
    // The runs are taken out under the lock but joined without it: a run needs the lock for its
    // next piece, so joining with it held would deadlock.
    std::vector<std::unique_ptr<Run>> ended;
    {
        Poco::Mutex::ScopedLock guard(*lock);
        ended.swap(runs);
    }
    for (auto& run : ended)
        if (run->thread.joinable())
            run->thread.join();
    // Cleared again so that a later setPosition can start runs that deliver.
    stopping = false;
}

void ScriptedTranscoder::detachMuxerSegments()
{
    Poco::Mutex::ScopedLock guard(*lock);
    ++detaches;
    // Replay looks at its run's delegate under this same lock before each piece, so no run
    // delivers anything once this loop is done.
    for (auto& run : runs)
        run->delegate = static_cast<Delegate*>(nullptr);
}

void ScriptedTranscoder::setAccurateSeek(bool value)
{
    accurate = value;
}

void ScriptedTranscoder::setPosition(double seconds)
{
    // The live transcoder waits for its streaming threads here, which take the lock: a caller
    // that holds it would deadlock. Another thread finds out whether it is free.
    std::thread probe([this] {
        // The mutex is recursive, so a try on the calling thread would succeed even when the
        // caller holds it.
        if (lock->tryLock(10000))
            lock->unlock();
        else
            ++lockedPositions;
    });
    probe.join();
    {
        Poco::Mutex::ScopedLock guard(recordLock);
        positionsAsked.push_back(seconds);
    }
    if (timeline.empty())
        return;
    // Held until the run is in the list, so the new thread can't deliver a piece while
    // detachMuxerSegments would still miss its run.
    Poco::Mutex::ScopedLock guard(*lock);
    auto run = std::make_unique<Run>();
    run->delegate = weakPtr();
    // The list owns the run through a unique_ptr, so this address stays valid when the list grows;
    // stop destroys the run only after joining its thread.
    Run* started = run.get();
    const auto from = static_cast<std::uint64_t>(seconds * 1e9);
    run->thread = std::thread([this, started, from] { replay(started, from); });
    runs.push_back(std::move(run));
}

void ScriptedTranscoder::pauseOtherTranscoders(std::int32_t milliseconds)
{
    lastPause = milliseconds;
    ++pauses;
}

void ScriptedTranscoder::raiseMuxerTime(std::uint64_t streamTime)
{
    std::uint64_t current = highestTime.load();
    // A failed exchange reloads current, so the loop ends once the stored time is at least
    // streamTime: after 5, raising to 3 leaves 5.
    while (current < streamTime && !highestTime.compare_exchange_weak(current, streamTime)) {
    }
}

void ScriptedTranscoder::setTimeline(std::vector<Piece> pieces, bool endWithEos)
{
    timeline = std::move(pieces);
    eosAtEnd = endWithEos;
}

void ScriptedTranscoder::replay(Run* run, std::uint64_t from)
{
    std::set<std::string> seen;
    for (const Piece& piece : timeline) {
        // From position 2.5, from is 2500000000: a piece at 2000000000 is skipped, and one without
        // a time is delivered from any position.
        if (piece.streamTime != Piece::kNoTime && piece.streamTime < from)
            continue;
        if (stopping)
            return;
        Poco::Mutex::ScopedLock guard(*lock);
        if (!run->delegate.lock())
            return;
        seen.insert(piece.playlists.begin(), piece.playlists.end());
        deliverTo(run->delegate, piece);
        ++delivered;
    }
    if (!eosAtEnd || stopping)
        return;
    Poco::Mutex::ScopedLock guard(*lock);
    // A playlist counts as seen only if a piece of it was delivered in this run; a run that
    // skipped every piece still ends with an empty set.
    if (AutoPtr<Delegate> target = run->delegate.lock())
        target->eos(namesOf(std::vector<std::string>(seen.begin(), seen.end())));
}

void ScriptedTranscoder::deliverTo(WeakPtr<Delegate>& delegate, const Piece& piece)
{
    if (AutoPtr<Delegate> target = delegate.lock()) {
        PieceData data(piece);
        ++inside;
        target->newData(namesOf(piece.playlists), data);
        --inside;
    }
}

void ScriptedTranscoder::deliver(const Piece& piece)
{
    Poco::Mutex::ScopedLock guard(*lock);
    // The delegate is looked up at the time of the call, so detachMuxerSegments, which clears only
    // the runs' pointers, doesn't stop this delivery.
    WeakPtr<Delegate> current = weakPtr();
    deliverTo(current, piece);
}

void ScriptedTranscoder::deliverEos(const std::vector<std::string>& playlists)
{
    Poco::Mutex::ScopedLock guard(*lock);
    if (AutoPtr<Delegate> target = weakPtr().lock())
        target->eos(namesOf(playlists));
}

void ScriptedTranscoder::deliverForwardTime(const std::vector<std::string>& playlists, std::uint64_t streamTime)
{
    Poco::Mutex::ScopedLock guard(*lock);
    if (AutoPtr<Delegate> target = weakPtr().lock())
        target->forwardTime(namesOf(playlists), streamTime);
}

void ScriptedTranscoder::deliverError(const std::string& message)
{
    Poco::Mutex::ScopedLock guard(*lock);
    if (AutoPtr<Delegate> target = weakPtr().lock())
        target->error(message);
}

std::vector<double> ScriptedTranscoder::positions() const
{
    Poco::Mutex::ScopedLock guard(recordLock);
    return positionsAsked;
}

} // namespace TranscodingTests
