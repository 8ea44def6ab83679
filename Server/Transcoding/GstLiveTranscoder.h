#pragma once

#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Foundation/Map.h"
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/Transcoder.h"

#include <Poco/Types.h>

#include <atomic>
#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// Produces the media of one live topology: reads the file through "cachedfilesrc", decodes it
// and hands the muxed output of its live muxer segments to its delegate, the segmenting state.
// The pipeline is built by the first setPosition and seeked by later ones. Its branches can
// be held for a while so that the live transcoders of one client share the processor, and a
// video stream can be thinned to one key frame per 10 s for I-frame playlists.
class GstLiveTranscoder : public BaseGstTranscoder, public Transcoder
{
public:
    using SharedLock = Transcoder::SharedLock;

    GstLiveTranscoder(const Logging::LoggingContext& loggingContext, const Foundation::String& clientId,
                      const Foundation::AutoPtr<Topology>& topology, const Foundation::String& location,
                      const BaseGstTranscoder::Options& options);

    // Transcoder
    void detachMuxerSegments() override;
    void setAccurateSeek(bool accurate) override { accurateSeek = accurate; }
    void setPosition(double seconds) override;
    void pauseOtherTranscoders(std::int32_t milliseconds) override;
    void raiseMuxerTime(std::uint64_t streamTime) override;
    SharedLock& getLock() override { return lock; }

    // Blocks the input of every branch segment; the caller holds the lock.
    void pause();
    void resume();
    // Pauses now (on the run loop) and resumes after the time; a later call extends the pause.
    void pauseFor(std::int32_t milliseconds);
    // Pauses every live transcoder of the client for the time.
    static void setPausedForKey(const Foundation::String& clientId, std::int32_t milliseconds);

    void setKeyFramesOnly(bool only) { keyFramesOnly = only; }
    bool isPaused();
    // The pads that the current pause blocks.
    std::size_t pausedPadCount();
    const Foundation::String& getClientId() const { return clientId; }
    std::uint64_t getEndTime() const { return endTime; }
    GstElement* getSource() const { return source; }

    // Decoder::Delegate
    void setEndTime(std::int64_t duration) override;
    void streamReady(GstPad* pad, Foundation::AutoPtr<Topology::Stream> stream) override;

    // BaseGstTranscoder
    Foundation::AutoPtr<BranchPipelineSegment> createVideoPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch) override;
    Foundation::AutoPtr<BranchPipelineSegment> createAudioPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch) override;
    Foundation::AutoPtr<MuxerSegment> createMuxerSegment(const Foundation::AutoPtr<Topology::Muxer>& muxer) override;
    void onError(const Foundation::String& text) override;
    void cleanup() override;
    // Asks the delegate to go on with the playlists of the other branches.
    bool continueWithout(const Foundation::AutoPtr<Topology::Branch>& branch, const Foundation::String& message) override;

    // The probe that thins video to key frames; public for the tests that drive it directly.
    static GstPadProbeReturn keyFrameProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    // How many live transcoders exist (constructed and not yet cleaned up).
    static std::size_t liveTranscoderCount();

protected:
    ~GstLiveTranscoder() override;

private:
    class PauseTask;

    GstPadProbeReturn filterKeyFrame(GstPadProbeInfo* info);
    // Sends end of stream into every branch segment's input.
    void endBranches();
    // The run-loop side of pauseFor.
    void pauseForOnRunLoop(std::int32_t milliseconds);
    void cancelResume();
    // pauseFor on every listed transcoder of the client that can still be retained, other
    // than except.
    static void pauseClient(const Foundation::String& clientId, const GstLiveTranscoder* except, std::int32_t milliseconds);

    Logging::LoggingContext liveLoggingContext;
    Foundation::String clientId;
    GstElement* source = nullptr;
    Foundation::String location;
    std::atomic<std::uint64_t> endTime{GST_CLOCK_TIME_NONE};
    std::atomic<bool> keyFramesOnly{false};
    std::atomic<bool> accurateSeek{true};
    std::uint64_t lastKeyFrameTime = GST_CLOCK_TIME_NONE;
    Foundation::Map<GstPad*, gulong> pauseProbes;
    Poco::Int64 resumeTaskId = 0;
};

} // namespace Ombrik::Talveen::Transcoding
