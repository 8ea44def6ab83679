#pragma once

#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/OfflineMuxerSegment.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// Converts one file into one MP4 file: "filesrc", the decoder, a segment per branch and one
// OfflineMuxerSegment. Reports its progress from the position written and the duration,
// says when it has finished and whether it failed, and can be paused, resumed and stopped
// (a stopped conversion still ends in a complete, shorter file).
//
// start holds a reference of its own until the end of the stream or an error.
class GstOfflineTranscoder : public BaseGstTranscoder, public OfflineMuxerSegment::Delegate
{
public:
    GstOfflineTranscoder(const Foundation::AutoPtr<Topology>& topology, const Foundation::String& sourcePath,
                         const Foundation::String& targetPath, const Options& options);

    // The transcoder of a conversion, with its topology, options and the next offline
    // logging group; not started. Throws Poco::InvalidArgumentException for offsets that
    // are out of range.
    static Foundation::AutoPtr<GstOfflineTranscoder> create(const Model::ConversionService::ConversionRequest& request,
                                                            const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo,
                                                            const Foundation::String& sourcePath,
                                                            const Foundation::String& targetPath);
    // Tag "offline" and the next number of a process-wide count from 1.
    static Logging::LoggingContext nextLoggingGroup();

    // Before start.
    void setLoggingGroup(const Logging::LoggingContext& group) { loggingGroup = group; }
    // Builds the pipeline and sets it playing.
    void start();
    // Position written over duration; 0 while either is unknown or the duration is 0.
    double getProgress();
    bool isFinished();
    bool hasError();
    bool isStopRequested();
    // Holds the data before the file; a second pause adds nothing.
    void pause();
    void resume();
    // Resumes and ends the stream at the source, so that the file is completed.
    void stop();
    // Stops the pipeline at once, its streaming threads joined, without waiting for an end to
    // pass the bus (at shut-down the main loop no longer runs); the file stays as far as it got.
    void end();

    // OfflineMuxerSegment::Delegate, on the file sink's streaming thread.
    void positionWritten(std::uint64_t pts) override;

    // Decoder::Delegate
    void setEndTime(std::int64_t duration) override;

    // BaseGstTranscoder
    Foundation::AutoPtr<BranchPipelineSegment> createVideoPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch) override;
    Foundation::AutoPtr<BranchPipelineSegment> createAudioPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch) override;
    Foundation::AutoPtr<MuxerSegment> createMuxerSegment(const Foundation::AutoPtr<Topology::Muxer>& muxer) override;
    void endOfStream() override;
    void onError(const Foundation::String& text) override;
    void cleanup() override;
    // Marks the end once and drops the reference that start took.
    virtual void finish();

    // How far the end of the written data may fall short of the duration (ns).
    static constexpr std::int64_t kEarlyEndTolerance = 2000000000;
    // Whether data that ends at position (ns, -1 for none) came from a source that stopped
    // before its duration (ns, unknown when not positive); startOffset is the decoder's.
    static bool endsEarly(std::int64_t position, std::int64_t duration, std::int64_t startOffset);

    const Foundation::String& getSourcePath() const { return sourcePath; }
    const Foundation::String& getTargetPath() const { return targetPath; }
    GstElement* getSource() const { return source; }

protected:
    ~GstOfflineTranscoder() override;

private:
    Foundation::List<Foundation::AutoPtr<OfflineMuxerSegment>> offlineMuxerSegments();

    Foundation::String sourcePath;
    Foundation::String targetPath;
    GstElement* source = nullptr;
    std::int64_t duration = -1;
    std::int64_t position = -1;
    bool finished = false;
    bool stopRequested = false;
    bool failed = false;
    bool started = false;
    Logging::LoggingContext loggingGroup;
};

} // namespace Ombrik::Talveen::Transcoding
