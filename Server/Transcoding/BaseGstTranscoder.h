#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/Topology.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <glib.h>
#include <gst/gst.h>

#include <cstdint>
#include <vector>

namespace Ombrik::Talveen::Transcoding {

class BranchPipelineSegment;
class MuxerSegment;
class SubtitleRenderSegment;

// The common part of the transcoders: one pipeline for one topology, its decoder segment and
// the branch and muxer segments built as the decoder exposes its pads. It is the decoder's
// delegate, watches the pipeline's bus on the GLib main loop and, when its last reference is
// released, tears the pipeline down on the process-wide executor, never in place. Subclasses
// build the pipeline (source, bus watch with busCall, decoder) and choose the passthrough and
// muxer segments.
class BaseGstTranscoder : public Decoder::Delegate, public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const;

    // A plain record; the branch segments read the transcoder's copy during construction.
    struct Options
    {
        std::int64_t timeOffset = 0;     // ns, shift of the decoder's output timestamps
        std::int64_t audioOffset = 0;    // ns, audio delay
        double audioGain = 0;            // added to the audio volume, times 5
        std::int64_t subtitleOffset = 0; // ns, subtitle delay
        std::int32_t pixelAspectRatioOverrideNumerator = 0;
        std::int32_t pixelAspectRatioOverrideDenominator = 0;
        float subtitleScaleAdjustment = 1.0f;
        Foundation::String subtitleColor;
        std::int32_t deinterlaceMode = 0; // 0 none, 1 automatic, 2 forced, 3 inverse telecine
    };

    // The segment class that takes a decoded pad of a branch.
    enum class SegmentKind
    {
        eNone,
        eSubtitleRender,
        eSubtitlePassthrough,
        eVideoIFrame,
        eVideo,
        eAudio,
        eVideoIFramePassthrough,
        eVideoPassthrough, // made by the subclass
        eAudioPassthrough  // made by the subclass
    };

    // The segment for a pad of this media type ("video/x-raw", "audio/mpeg", …) feeding the
    // branch; eNone leaves the pad unlinked.
    static SegmentKind chooseSegment(const Foundation::String& mediaType, const Topology::Branch& branch);

    // A pipeline error as the user sees it.
    struct ErrorText
    {
        bool dropped = false;      // a write failure of the output, which the reader caused
        Foundation::String text;   // the message, with the missing-codec sentence when codecs lack
        Foundation::String codecs; // the short names of the missing codecs, ", " between them
    };

    // Composes the text of a bus error; missingCaps are the caps strings no plug-in was found
    // for.
    static ErrorText composeErrorText(const GError& error, const Foundation::Set<Foundation::String>& missingCaps);

    // The clean-up's hand-shake with the loop that runs the bus watches: returns once no
    // callback is being dispatched on the context. True when a loop ran a pass for it; false
    // when nobody iterates the context (the loop has returned at shut-down), which is found
    // out also while waiting, so a stopped loop never blocks the caller. Never call it on the
    // thread that runs the loop.
    static bool waitForMainLoop(GMainContext* context);

    using SharedLock = Poco::SharedPtr<Poco::Mutex>;
    using BranchSegmentList = Foundation::List<Foundation::AutoPtr<BranchPipelineSegment>>;
    using MuxerSegmentList = Foundation::List<Foundation::AutoPtr<MuxerSegment>>;

    BaseGstTranscoder(const Foundation::AutoPtr<Topology>& topology, const Options& options);

    // Transcoders of this process not yet wholly destroyed (their clean-up ends on an executor
    // thread after the last release), and the wait for none to be left.
    static int instancesAlive();
    static bool waitForAllDestroyed(long milliseconds);

    // Decoder::Delegate; called with the lock held.
    void setEndTime(std::int64_t duration) override;
    void padAdded(GstPad* pad, Foundation::AutoPtr<Topology::Branch> branch) override;
    void noMorePads() override;
    void removeElements() override;
    void unknownType(GstPad* pad, GstCaps* caps) override;
    void streamReady(GstPad* pad, Foundation::AutoPtr<Topology::Stream> stream) override;

    virtual Foundation::AutoPtr<BranchPipelineSegment> createVideoPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch) = 0;
    virtual Foundation::AutoPtr<BranchPipelineSegment> createAudioPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch) = 0;
    // The muxer segment of a topology muxer, or null when this transcoder makes none for it.
    virtual Foundation::AutoPtr<MuxerSegment> createMuxerSegment(const Foundation::AutoPtr<Topology::Muxer>& muxer) = 0;
    // The pipeline's end-of-stream message.
    virtual void endOfStream();
    // A pipeline error, in the composed text.
    virtual void onError(const Foundation::String& text);
    // Runs on an executor thread: stops the pipeline, drops the segments and deletes the object.
    virtual void cleanup();
    // Waits for a seek being sent and lets no later one reach the pipeline. Cleanup's flushes
    // and its state change must not meet a seek's flushes: a queue that sees a seek's flush
    // stop during a flush start or a stop of its own streams on, and the stop waits for ever.
    void stopSeeking();

    // The bus watch; user data is the transcoder.
    static gboolean busCall(GstBus* bus, GstMessage* message, gpointer self);

    // The last release schedules cleanup on the process-wide executor.
    void deleteThis() override;

    GstElement* getPipeline() const { return pipeline; }
    Foundation::AutoPtr<Decoder> getDecoder() const { return decoder; }
    const Foundation::AutoPtr<Topology>& getTopology() const { return topology; }
    const Options& getOptions() const { return options; }
    SharedLock sharedLock() const { return lock; }
    // Copies of the segment lists, taken under the lock.
    BranchSegmentList branchSegmentsSnapshot();
    MuxerSegmentList muxerSegmentsSnapshot();
    std::size_t subtitleRenderSegmentCount();

protected:
    ~BaseGstTranscoder() override;

    // Flushes every branch segment's chain; the lock is held by the caller and released
    // while the events travel.
    void flushBranchSegments();
    // Links the segment to the first muxer that lists its branch, making the muxer segment
    // when none exists yet.
    void connectToMuxer(const Foundation::AutoPtr<BranchPipelineSegment>& segment, GstCaps* caps);
    // Builds the segment that the rules choose for the pad; null for none.
    Foundation::AutoPtr<BranchPipelineSegment> makeSegment(GstPad* pad, GstCaps* caps, const Foundation::String& type,
                                                           const Foundation::AutoPtr<Topology::Branch>& branch);
    void handleBusMessage(GstMessage* message);
    // A branch's segment could not be built: whether the transcode goes on without it (this
    // class: no, the pipeline fails).
    virtual bool continueWithout(const Foundation::AutoPtr<Topology::Branch>& branch, const Foundation::String& message);
    // Drops the pad's data and tells the muxers of the branch to go on without it.
    void leaveOut(GstPad* pad, const Topology::Branch* branch);
    // Posts an error of the pipeline itself on its bus.
    static void postPipelineError(GstElement* pipeline, GQuark domain, gint code, const char* text);

    BranchSegmentList branchSegments;
    Foundation::List<Foundation::AutoPtr<SubtitleRenderSegment>> subtitleRenderSegments;
    MuxerSegmentList muxerSegments;
    // Branches the transcode goes on without; muxer segments made later learn of them too.
    std::vector<const Topology::Branch*> leftOutBranches;
    SharedLock lock;
    Foundation::AutoPtr<Decoder> decoder;
    GstElement* pipeline = nullptr;
    Foundation::AutoPtr<Topology> topology;
    Options options;
};

} // namespace Ombrik::Talveen::Transcoding
