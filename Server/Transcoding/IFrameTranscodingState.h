#pragma once

#include "Server/Transcoding/SegmentQueue.h"
#include "Server/Transcoding/SegmentQueueDelegate.h"
#include "Server/Transcoding/TranscodingState.h"

#include <Poco/Mutex.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Ombrik::Talveen::Transcoding {

// The state of the I-frame topology, which feeds the HLS I-frame playlist. Each piece of its
// transport stream begins with the stream header (PAT and PMT); the first header is kept as
// the playlist's header segment, and the I-frame bytes go, by the segment slot their time
// falls into, to a segment queue that serves the requested segments and re-positions the
// transcoder when requests jump. A request pauses the session's other transcoders for a while.
class IFrameTranscodingState : public TranscodingState, public SegmentQueueDelegate
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    // Bytes of the stream header at the start of every piece: two transport stream packets.
    static constexpr std::size_t kHeaderBytes = 376;
    // Segment indices of the queue's window.
    static constexpr std::int32_t kWindow = 40;
    // How long a request holds the session's other transcoders.
    static constexpr std::int32_t kPauseOthersMilliseconds = 1000;

    // A null transcoder throws Poco::NullPointerException.
    IFrameTranscodingState(const Logging::LoggingContext& loggingContext, const Foundation::AutoPtr<Transcoder>& transcoder,
                           double segmentDuration, const Foundation::String& playlist);

    // Transcoder::Delegate
    void newData(const PlaylistSet& playlists, Data& data) override;
    void eos(const PlaylistSet& playlists) override;
    // Shuts the queue down; the error is not recorded, so hasError stays false.
    void error(const Foundation::String& message) override;
    void forwardTime(const PlaylistSet&, std::uint64_t) override {}

    // TranscodingState: index 999999999 answers the header segment, which readers wait for;
    // the first such request starts a transcoder that nothing has positioned yet.
    SegmentPtr getSegment(const Foundation::String& playlist, std::int32_t index, const Foundation::String& userAgent,
                          bool prepare) override;
    void segmentDelivered(const SegmentPtr&) override {}
    void shutDown() override;
    bool isEncrypted() override { return false; }

    // SegmentQueueDelegate
    void seekToSegment(std::int32_t startIndex) override;
    void stopOutput() override;
    Logging::LoggingContext getLoggingContext() const override { return context; }

protected:
    ~IFrameTranscodingState() override;

private:
    // The executor side of seekToSegment: positions the transcoder until no seek is pending.
    void runSeeks();

    const Foundation::String playlist;
    const SegmentPtr headerSegment;
    std::unique_ptr<SegmentQueue> queue;
    // Under the transcoder's lock: whether the queue ever positioned the transcoder, and the
    // segment a header request asked for to start it.
    bool positioned = false;
    SegmentPtr primer;

    // Seeks run one after the other, the newest position winning over one not yet started.
    Poco::FastMutex seekLock;
    double pendingSeekSeconds = 0.0;
    bool seekPending = false;
    bool seekRunning = false;
    bool stopped = false;
};

} // namespace Ombrik::Talveen::Transcoding
