#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/BasePipelineSegment.h"
#include "Server/Transcoding/Topology.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <mutex>

namespace Ombrik::Talveen::Transcoding {

/// The segment that turns one media source into one decoded (or, for passthrough, parsed)
/// output pad per requested branch. It wraps a "decodebin", decides per stream whether to
/// decode, expose undecoded or drop, splits a stream that feeds several branches, holds every
/// output pad blocked until the whole set of streams is known and hands the pads to its owner
/// through the Delegate. It also starts the output at a position and moves a running pipeline
/// to another one, keeping data of the old position away from the owner's elements.
///
/// Every delegate call is made with the owner's lock held; the owner shares that (recursive)
/// lock with the decoder so that its pipeline changes never overlap the decoder's pad set-up,
/// start and seek steps.
class Decoder : public BasePipelineSegment
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    /// The values of decodebin's GstAutoplugSelectResult, which Debian's headers leave out.
    enum AutoplugSelectResult : int
    {
        eAutoplugTry = 0,
        eAutoplugExpose = 1,
        eAutoplugSkip = 2
    };

    enum StreamType : std::int32_t
    {
        eOther = 0,
        eRawVideo = 1,
        eEncodedVideo = 2,
        eRawAudio = 3,
        eEncodedAudio = 4,
        eSubtitle = 5
    };

    /// The owner of the decoder's output pads (the transcoders).
    class Delegate
    {
    public:
        virtual ~Delegate() = default;
        /// Once, with the stream duration in nanoseconds.
        virtual void setEndTime(std::int64_t duration) = 0;
        /// An output pad is ready to be linked (at start and after each seek); branch may be null.
        virtual void padAdded(GstPad* outputPad, Foundation::AutoPtr<Topology::Branch> branch) = 0;
        /// Every output pad is ready and data may flow.
        virtual void noMorePads() = 0;
        /// During a seek, after the decoder unlinked its output pads: remove the downstream elements.
        virtual void removeElements() = 0;
        /// No element can handle the stream of the pad.
        virtual void unknownType(GstPad* pad, GstCaps* caps) = 0;
        /// decodebin offers a decoder factory for a pad of a requested stream.
        virtual void streamReady(GstPad* pad, Foundation::AutoPtr<Topology::Stream> stream) = 0;
    };

    /// A delegate that steers the plugging itself instead of a topology (the analyzer, the snapshot).
    class AutoPlugDelegate : public Delegate
    {
    public:
        virtual AutoplugSelectResult autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory) = 0;
        virtual bool autoPlugContinue(GstPad* pad, GstCaps* caps) = 0;
        /// False makes the decoder ignore a new decodebin pad.
        virtual bool acceptPad(GstPad* pad) = 0;
    };

    /// One output pad and the state of its start and seek probes.
    struct PadState
    {
        Foundation::AutoPtr<Topology::Branch> branch;
        GstPad* sourcePad = nullptr;
        GstPad* firstSkipSrcPad = nullptr;
        GstPad* outputPad = nullptr;
        gulong blockingProbe = 0;
        gulong seekProbe = 0;
        gulong pendingSeekProbe = 0;
        std::int32_t segmentReceived = 0;
        std::int32_t capsReceived = 0;
        std::int32_t seekSent = 0;
        std::int32_t readyToDisconnect = 0;
        std::int32_t flushStopReceived = 0;
        std::int32_t streamType = eOther;
        Foundation::Set<int> seenEventSeqnums;
    };

    Decoder(GstBin* parent, GstElement* upstream, const Poco::SharedPtr<Poco::Mutex>& lock,
            const Foundation::AutoPtr<Topology>& topology, Delegate* delegate, bool exposeAllStreams);

    /// Decoder time of a requested position: 0 below 0.1 s, else minus the start offset, not below 0.
    std::int64_t adjustPosition(std::uint64_t position) const;
    /// Before the pipeline starts; 0 means no initial seek.
    void setInitialSeekPosition(std::int64_t position);
    std::int64_t getInitialSeekPosition() const { return initialSeekPosition; }
    /// The position the output starts from: the initial seek position once the start probes are
    /// in place, then that of the latest seek.
    std::int64_t getSeekPosition() const { return seekPosition; }
    void setStartOffset(std::int64_t offset) { startOffset = offset; }
    std::int64_t getStartOffset() const { return startOffset; }
    void setAccurateSeek(bool accurate) { accurateSeek = accurate; }
    /// The owner clears it before it stops its pipeline and releases the decoder; seeks still
    /// queued then do nothing.
    void setDelegate(Delegate* delegate);

    /// Reports the duration through the first pad that answers, unless that was done already.
    void refreshDuration();
    Foundation::Set<Foundation::String> getMissingCodecs();
    /// Reports the duration the pad answers (a zero one only with acceptZero), unless one was
    /// reported already; with the shared lock held.
    void queryDuration(GstPad* pad, bool acceptZero);

    /// 0 when the seek event was sent, 1 when sending it failed, 2 when the seek was
    /// scheduled behind a running one (only the newest scheduled position runs).
    int doSeek(std::int64_t position);
    /// doSeek of the adjusted position.
    int seek(std::int64_t position);
    bool isSeekInProgress();
    /// Waits for a seek being sent to return and keeps every later one from the pipeline: for
    /// the owner, before its pipeline goes to NULL.
    void stopSeeking();

    GstElement* getDecodeBin() const { return decodeBin; }

    static StreamType streamTypeOfCaps(const GstCaps* caps);

protected:
    ~Decoder() override;
    // Disconnects from decodebin first, so that no signal reaches a decoder on its way out.
    void deleteThis() override;

private:
    using ScopedLock = Poco::Mutex::ScopedLock;

    // decodebin signals
    static void onPadAdded(GstElement*, GstPad* pad, gpointer self);
    static void onNoMorePads(GstElement*, gpointer self);
    static gboolean onAutoPlugContinue(GstElement*, GstPad* pad, GstCaps* caps, gpointer self);
    static gint onAutoPlugSelect(GstElement*, GstPad* pad, GstCaps* caps, GstElementFactory* factory, gpointer self);
    static GValueArray* onAutoPlugSort(GstElement*, GstPad* pad, GstCaps* caps, GValueArray* factories, gpointer self);
    static void onUnknownType(GstElement*, GstPad* pad, GstCaps* caps, gpointer self);

    // Pad probes
    static GstPadProbeReturn dropUnrequested(GstPad*, GstPadProbeInfo* info, gpointer);
    static GstPadProbeReturn flushProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn startWithoutSeekProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn startWithSeekProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn seekProbe1(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn seekProbe2(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void runScheduledSeek();

    void decodeBinPadAdded(GstPad* pad);
    void decodeBinNoMorePads();
    bool decodeBinAutoPlugContinue(GstPad* pad, GstCaps* caps);
    AutoplugSelectResult decodeBinAutoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory);
    void decodeBinAutoPlugSort(GstPad* pad, GValueArray* factories);
    void decodeBinUnknownType(GstPad* pad, GstCaps* caps);
    void decodeBinPadAddedWithStream(GstPad* pad, const Foundation::AutoPtr<Topology::Stream>& stream);

    GstPad* addSubtitleSource(GstPad* pad);
    GstPad* insertH264Parser(GstPad* pad);
    GstPad* decodedTeePad(GstElement* sourceTee, GstCaps* caps, const Foundation::String& streamName, GstElement** decodedTee,
                          bool* failed);
    void addBufferSkipTail(PadState& state, const Foundation::String& streamName);
    void installStartProbes(PadState& state);
    // A new element of the factory added to the segment; null, with an error on the bus, when
    // the factory is missing.
    GstElement* makeElement(const char* factory);

    GstPadProbeReturn padProbeStartWithoutSeek(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn padProbeStartWithSeek(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn seekPadProbe1(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn seekPadProbe2(GstPad* pad, GstPadProbeInfo* info);
    void padFlushStop(GstPad* pad);

    void checkStartWithoutSeek();
    void checkStartWithSeek();
    bool checkInitialSeekDone(PadState* current);
    void initialSeekDone();
    void sendSeekEventDelayed();
    bool sendSeekEvent(std::int64_t position);
    void seekContinue1();
    void seekFinished();
    void seekNextTimeout();
    // A refused seek: every pad unblocked, the seek ended and an error posted, so that the
    // owner ends the transcode instead of waiting for data that never comes.
    void seekRefused(bool initial);

    PadState* stateForPad(GstPad* pad);
    // Whether the event's sequence number is new on the pad (and records it).
    static bool firstSighting(PadState& state, GstEvent* event);
    // Runs body; an exception is logged and posted as an error instead of unwinding into
    // GStreamer, and fallback is answered.
    template <class R, class F>
    R guarded(const char* where, R fallback, F&& body);
    AutoPlugDelegate* autoPlugDelegate() const { return dynamic_cast<AutoPlugDelegate*>(delegate); }
    Poco::Mutex& sharedLock();

    Foundation::List<PadState> padStates;
    bool noMorePadsReceived = false;
    std::int64_t initialSeekPosition = 0;
    bool _seekInProgress = true;
    std::int64_t seekPosition = 0;
    std::int64_t scheduledSeekPosition = -1;
    bool accurateSeek = true;
    bool durationReported = false;
    std::int64_t startOffset = 0;
    Poco::SharedPtr<Poco::Mutex> ownerLock;
    Foundation::AutoPtr<Topology> topology;
    Delegate* delegate;
    GstElement* decodeBin = nullptr;
    bool subtitleSourceAdded = false;
    Foundation::Map<Foundation::String, Foundation::List<Foundation::String>> autoplugFactories;
    Foundation::Set<Foundation::String> missingCodecs;
    // Held while a seek event is sent, so that the owner's stop can wait for it (see
    // BaseGstTranscoder::stopSeeking); recursive for a seek sent from within one.
    std::recursive_mutex seekSending;
    bool seekingStopped = false;
};

} // namespace Ombrik::Talveen::Transcoding
