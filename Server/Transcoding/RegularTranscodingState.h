#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Set.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/TranscodingState.h"

#include <Poco/Condition.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The state of a regular topology: one list holds the segments of every main and
// alternative playlist, cut from the muxed output by stream time (or by an index the data
// carries). Producers are throttled per playlist by what the list holds: a main playlist's
// producer waits while keptBehind + aheadMargin segments of it are listed, an alternative
// one's is slowed for at most kAlternativeThrottleMilliseconds per piece beyond two more. A
// request for a main index that nothing produces repositions the transcoder; after such a
// seek the playlists outside the pacing group are held back until the pacing playlist has
// been fetched that far.
//
// Lock order: requestLock, the transcoder's lock, a segment's lock. The delegate calls come
// with the transcoder's lock held once by the caller, as the live muxers and the
// transcoder's error path hold it.
class RegularTranscodingState : public TranscodingState
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    static constexpr long kAlternativeThrottleMilliseconds = 50;

    // A null topology throws Poco::NullPointerException. The session passes 15 and 5.
    RegularTranscodingState(const Logging::LoggingContext& loggingContext, const Foundation::AutoPtr<Transcoder>& transcoder,
                            const Foundation::AutoPtr<LiveTopology>& topology, std::int32_t keptBehind,
                            std::int32_t aheadMargin);

    // Transcoder::Delegate
    void newData(const PlaylistSet& playlists, Data& data) override;
    void eos(const PlaylistSet& playlists) override;
    void error(const Foundation::String& message) override;
    void forwardTime(const PlaylistSet& playlists, std::uint64_t streamTime) override;
    // The playlists' segments fail from now on, also after a seek; the others play.
    bool branchFailed(const PlaylistSet& playlists, const Foundation::String& message) override;

    // TranscodingState
    SegmentPtr getSegment(const Foundation::String& playlist, std::int32_t index, const Foundation::String& userAgent,
                          bool prepare) override;
    void segmentDelivered(const SegmentPtr& segment) override;
    void shutDown() override;
    bool isEncrypted() override { return true; }

    bool hasSegments();
    // A copy of the segment list, in creation order.
    Foundation::List<SegmentPtr> getSegments();
    // The index whose request last repositioned the transcoder; 0 before any.
    std::int32_t getStartSegmentIndex();

    // Lets the segments held back until this one was fetched (or, delivered, sent) go on.
    void unpauseSegmentsWaitingForThisOne(const SegmentPtr& segment, bool delivered);


protected:
    ~RegularTranscodingState() override;

private:
    using SegmentList = Foundation::List<SegmentPtr>;
    using NameSet = Foundation::Set<Foundation::String>;

    // Whether the topology's playlist of that name is a main one; an unknown name throws
    // Poco::NullPointerException.
    bool isMain(const Foundation::String& playlist) const;
    bool sharesSource(const Foundation::String& first, const Foundation::String& second) const;
    std::int32_t bufferedCount(const Foundation::String& playlist) const;
    SegmentPtr findSegment(const Foundation::String& playlist, std::int32_t index, bool last) const;
    // Serves one playlist's share of a piece; false stops the piece for the remaining ones.
    bool placeData(const Foundation::String& playlist, Data& data);
    // The segment index of a stream time; a time past the item's end goes to the playlist's
    // newest segment, logged.
    std::int32_t indexForTime(const Foundation::String& playlist, std::uint64_t streamTime);
    // Restarts the transcoder at the index for the requesting playlist; the new target.
    SegmentPtr seek(const Foundation::String& playlist, std::int32_t index, Poco::Mutex& lock);
    void removePastSegments(const Foundation::String& playlist, std::int32_t index, bool main);
    // Wakes the waiting producers and waits, with the transcoder's lock released, until each
    // has left its wait. The caller holds the lock exactly once.
    void releaseProducers(Poco::Mutex& lock);
    void cancelAll();

    // The producer sets; cleared or recomputed by a seek.
    NameSet eosPlaylists;
    // Playlists whose branch could not be built.
    NameSet failedPlaylists;
    NameSet pacingPlaylists;
    NameSet videoPlaylists;
    std::int32_t unpauseIndex = 0;
    Foundation::AutoPtr<LiveTopology> topology;
    const std::int32_t keptBehind;
    const std::int32_t aheadMargin;
    std::int32_t blockedProducers = 0;
    SegmentList segments;
    Poco::Condition producerRoom;
    // Signalled when the last waiting producer has left its wait.
    Poco::Condition producersLeft;
    Poco::Mutex requestLock;
    bool prepareMode = false;
    std::int32_t seekIndex = 0;
    Foundation::String userAgent;
    // Whether the transcoder was ever positioned; it builds its pipeline only then.
    bool positioned = false;
    // The last positioning came from an alternative playlist's request and no main segment
    // has been listed since: a main request for that index needs no second seek.
    bool alternativeSeek = false;
    // Set by shutDown: the session has ended, no data is taken any more.
    bool stopped = false;
    bool pastEndLogged = false;
};

} // namespace Ombrik::Talveen::Transcoding
