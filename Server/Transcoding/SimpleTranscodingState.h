#pragma once

#include "Server/Foundation/List.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/TranscodingState.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The state of a simple topology: one continuous stream per playlist from a start position,
// given as the request's index in whole seconds. A main request restarts the stream there;
// everything the muxers produce for a playlist goes to its one segment, which readers
// follow until the end of the stream. Seeks go to the key frame before the position.
class SimpleTranscodingState : public TranscodingState
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    // A null topology throws Poco::NullPointerException. Turns the transcoder's accurate
    // seeking off.
    SimpleTranscodingState(const Logging::LoggingContext& loggingContext, const Foundation::AutoPtr<Transcoder>& transcoder,
                           const Foundation::AutoPtr<LiveTopology>& topology);

    // Transcoder::Delegate
    void newData(const PlaylistSet& playlists, Data& data) override;
    void eos(const PlaylistSet& playlists) override;
    void error(const Foundation::String& message) override;
    void forwardTime(const PlaylistSet& playlists, std::uint64_t streamTime) override;

    // TranscodingState
    SegmentPtr getSegment(const Foundation::String& playlist, std::int32_t index, const Foundation::String& userAgent,
                          bool prepare) override;
    void segmentDelivered(const SegmentPtr&) override {}
    void shutDown() override;
    bool isEncrypted() override { return false; }

protected:
    ~SimpleTranscodingState() override;

private:
    bool isMain(const Foundation::String& playlist) const;
    void cancelAll();

    Foundation::List<SegmentPtr> segments;
    Foundation::AutoPtr<LiveTopology> topology;
};

} // namespace Ombrik::Talveen::Transcoding
