/*
 * Finds out what streams a file has and delivers one result: a picture or first timestamp together
 * with the media record. The decoder reports pads while it plugs, probes on them fill the record
 * and count audio buffers, and padAdded gives one stream the result sink and sends others to
 * dummies. The sink's callback stores a value; the future completes once the audio counts suffice,
 * or at end of stream, an error or a cancel. One mutex guards the record and the pass, a small
 * spin lock the counts. During a pass the analyzer holds a reference to itself, and its
 * destruction runs on an executor thread.
 */
#include "Server/Transcoding/GstMediaAnalyzer.h"

#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Model/Value.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleMimeTypes.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LiveInstances.h"
#include "Server/Transcoding/LoggingGroup.h"
#include "Server/Transcoding/VideoFrame.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::GstMediaAnalyzer, "transcoding.analyzer")

namespace Ombrik::Talveen::Transcoding {

namespace Keys = Model::MediaInfoKeys;
using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using Model::Value;
using Stream = Model::MediaInfo::Stream;
using ScopedLock = Poco::Mutex::ScopedLock;

namespace {


// Never destroyed: a destruction may still end on an executor thread while the program exits.
LiveInstances& liveAnalyzers()
{
    static auto* const instances = new LiveInstances;
    return *instances;
}

// Marks a sink pad whose upstream peer already has the video input probe.
const char* const kVideoInputMark = "ombrik.analyzer.video-input";
// Marks a pad that feeds a video decoder and already has the video input probe.
const char* const kDecoderInputMark = "ombrik.analyzer.decoder-input";

struct ClockParts
{
    unsigned hours, minutes, seconds, nanoseconds;
};

// Splits nanoseconds for log lines: 3723500000000 gives 1 h, 2 min, 3 s and 500000000 ns.
ClockParts clockParts(std::uint64_t time)
{
    const std::uint64_t seconds = time / GST_SECOND;
    return {static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
            static_cast<unsigned>(seconds % 60), static_cast<unsigned>(time % GST_SECOND)};
}

// Falls back to the caps the pad could carry when no caps event has passed yet. The caller owns
// the returned reference.
GstCaps* padCaps(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    return caps ? caps : gst_pad_query_caps(pad, nullptr);
}

// Probes with this mask see buffers, buffer lists and events, so they have to look at the probe
// type before they read the data.
const GstPadProbeType kDataDownstream = static_cast<GstPadProbeType>(
    GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);

// Two decoding threads for video: a frame-threaded decoder takes in as many frames as it has
// threads before the first comes out, and decodes them all, where the analysis needs one; it
// also starts and ends those threads for every file (one per processor by default).
void limitVideoDecoderThreads(GstBin*, GstBin*, GstElement* element, gpointer)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || !isDecoderFactory(factory))
        return;
    const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    if (!klass || !std::strstr(klass, "Video"))
        return;
    // Decoders without this property, or with another type for it, are left alone. g_object_set
    // takes untyped arguments, so the value passed must fit the property's type.
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads");
    if (property && property->value_type == G_TYPE_INT)
        g_object_set(element, "max-threads", 2, nullptr);
    else if (property && property->value_type == G_TYPE_UINT)
        g_object_set(element, "max-threads", 2u, nullptr);
}

} // namespace

// Drops a stream: one "bufferskip" whose output stays unlinked.
class GstMediaAnalyzer::DummySegment : public StraightPipelineSegment
{
public:
    DummySegment(GstBin* parent, GstPad* pad) : StraightPipelineSegment(parent, pad)
    {
        GstElement* skip = createElement("bufferskip");
        if (!skip)
            return;
        addElement(skip, false);
        GstPad* sink = gst_element_get_static_pad(skip, "sink");
        // A pad moved here from a retired sink while its stream flows may push its next buffer
        // before its sticky events are sent again (a probe on it unlocks the pad between the
        // two): the new element gets them first.
        if (pad && sink)
            gst_pad_sticky_events_foreach(pad, sendSticky, sink);
        linkPads(srcPad, sink, true);
        if (sink)
            gst_object_unref(sink);
        // srcPad holds a reference. The pad that came in is released and replaced by the new
        // element's output, which is now the end of the segment.
        if (srcPad)
            gst_object_unref(srcPad);
        srcPad = gst_element_get_static_pad(skip, "src");
    }

private:
    static gboolean sendSticky(GstPad*, GstEvent** event, gpointer sink)
    {
        // Sending an event gives its reference away, while the pad keeps its own stored one; hence
        // the extra reference. TRUE goes on to the next sticky event.
        gst_pad_send_event(GST_PAD(sink), gst_event_ref(*event));
        return TRUE;
    }
};

// Shared by the two sinks: an appsink that never waits for the clock or for a preroll.
class AnalyzerSinkBase : public StraightPipelineSegment
{
public:
    using StraightPipelineSegment::StraightPipelineSegment;

    // Borrowed from the segment's element, and null when the element could not be created.
    GstAppSink* appsink() const { return sink; }

    // The pad that feeds the segment (referenced), or null.
    GstPad* feedingPad()
    {
        GstPad* sinkPad = getSinkPad();
        GstPad* peer = sinkPad ? gst_pad_get_peer(sinkPad) : nullptr;
        if (sinkPad)
            gst_object_unref(sinkPad);
        return peer;
    }

protected:
    // Signals are off by default in an appsink; without emit-signals the handlers that the
    // subclasses connect would not run.
    void addAppSink(GstElement* element, GstMediaAnalyzer* analyzer)
    {
        appendElement(element);
        sink = GST_APP_SINK(element);
        OMBRIK_LOG_TO(BasePipelineSegment::logger(), Info, this, loggingContext(), "Linked appsink: %p",
                      static_cast<void*>(element));
        g_object_set(element, "async", FALSE, "sync", FALSE, "emit-signals", TRUE, nullptr);
        OMBRIK_LOG_TO(BasePipelineSegment::logger(), Info, this, loggingContext(), "Connecting signals");
        (void)analyzer;
    }
public:
    // No signal of the appsink reaches the analyzer afterwards; it may be gone before the elements.
    void disconnectSignals()
    {
        // May be called twice: retireSinkSegment calls it, and deleteThis again later. The handler
        // list is emptied, so the second call finds nothing to disconnect.
        if (sink)
        {
            for (gulong handler : handlers)
                g_signal_handler_disconnect(sink, handler);
        }
        handlers.clear();
    }

protected:
    void connect(const char* signal, GCallback callback, gpointer data)
    {
        handlers.push_back(g_signal_connect(sink, signal, callback, data));
    }
    void deleteThis() override
    {
        // The handlers carry a plain pointer to the analyzer, so they go before the elements are
        // taken down.
        disconnectSignals();
        StraightPipelineSegment::deleteThis();
    }

    GstAppSink* sink = nullptr;
    std::vector<gulong> handlers;
};

// Takes a stream that is not decoded to pictures. Its first buffer yields the result's time, and
// its end of stream can end the pass.
class GstMediaAnalyzer::GenericSinkSegment : public AnalyzerSinkBase
{
public:
    GenericSinkSegment(GstMediaAnalyzer* analyzer, GstBin* parent, GstPad* pad) : AnalyzerSinkBase(parent, pad)
    {
        GstElement* element = createElement("appsink");
        if (!element)
            return;
        addAppSink(element, analyzer);
        // The unary plus turns the lambda into a plain function pointer, which the callback cast
        // needs.
        connect("new-preroll", G_CALLBACK(+[](GstAppSink* s, gpointer self) -> GstFlowReturn {
                    static_cast<GstMediaAnalyzer*>(self)->newGenericPreroll(s);
                    return GST_FLOW_OK;
                }),
                analyzer);
        // Later samples are pulled and thrown away, or they would pile up in the appsink's queue.
        connect("new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer) -> GstFlowReturn {
                    if (GstSample* sample = gst_app_sink_pull_sample(s))
                        gst_sample_unref(sample);
                    return GST_FLOW_OK;
                }),
                analyzer);
        connect("eos", G_CALLBACK(+[](GstAppSink* s, gpointer self) { static_cast<GstMediaAnalyzer*>(self)->appSinkEOS(s); }),
                analyzer);
    }
};

// Converts decoded video to the picture format the caller asked for, so that a sample can be
// turned into the result's image directly.
class GstMediaAnalyzer::VideoSinkSegment : public AnalyzerSinkBase
{
public:
    VideoSinkSegment(GstMediaAnalyzer* analyzer, GstBin* parent, GstPad* pad) : AnalyzerSinkBase(parent, pad)
    {
        GstElement* convert = createElement("videoconvert");
        GstElement* element = convert ? createElement("appsink") : nullptr;
        if (!element)
        {
            // The converter is still floating and in no bin: taking and dropping a reference frees
            // it.
            if (convert)
                gst_object_unref(gst_object_ref_sink(convert));
            return;
        }
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                            gst_video_format_to_string(toGstVideoFormat(analyzer->imageFormat)),
                                            nullptr);
        appendCapsFilter(convert, caps);
        gst_caps_unref(caps);
        addAppSink(element, analyzer);
        connect("new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer self) -> GstFlowReturn {
                    static_cast<GstMediaAnalyzer*>(self)->newVideoSample(s);
                    return GST_FLOW_OK;
                }),
                analyzer);
        connect("eos", G_CALLBACK(+[](GstAppSink* s, gpointer self) { static_cast<GstMediaAnalyzer*>(self)->appSinkEOS(s); }),
                analyzer);
    }
};

// A spin lock for very short sections, taken for each counted audio buffer. It is not recursive: a
// thread that takes it twice spins forever, so enoughAudioBuffers must not be called under it. It
// may be taken while the main mutex is held, but the main mutex is not taken inside it. Acquire
// here and release in the destructor make the counts visible to the next holder.
GstMediaAnalyzer::CountGuard::CountGuard(std::atomic<bool>& flag) : flag(flag)
{
    while (flag.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
}

GstMediaAnalyzer::CountGuard::~CountGuard()
{
    flag.store(false, std::memory_order_release);
}

AutoPtr<MediaAnalyzer> MediaAnalyzer::create(const String& path, bool accurateSeek, bool decodeVideo, int imageFormat)
{
    return AutoPtr<MediaAnalyzer>(new GstMediaAnalyzer(path, accurateSeek, decodeVideo, imageFormat));
}

GstMediaAnalyzer::GstMediaAnalyzer(const String& path, bool accurateSeek, bool decodeVideo, int imageFormat)
    : accurateSeek(accurateSeek), decodeVideo(decodeVideo), path(path), mediaInfo(new MediaInfo),
      mutex(new Poco::Mutex), imageFormat(imageFormat)
{
    // The matching removed() comes in deleteInstance, after the destructor has run.
    liveAnalyzers().added();
}

int GstMediaAnalyzer::instancesAlive()
{
    return liveAnalyzers().count();
}

bool GstMediaAnalyzer::waitForAllDestroyed(long milliseconds)
{
    return liveAnalyzers().waitForNone(milliseconds);
}

Logging::LoggingContext GstMediaAnalyzer::loggingContext() const
{
    if (pipeline)
        return getLoggingGroup(GST_OBJECT(pipeline));
    return storedContext;
}

void GstMediaAnalyzer::setLoggingGroup(const Logging::LoggingContext& context)
{
    ScopedLock guard(*mutex);
    // Kept for a pipeline that does not exist yet; analyze applies it when it creates one.
    storedContext = context;
    if (pipeline)
        Transcoding::setLoggingGroup(pipeline, context);
}

AutoPtr<MediaInfo> GstMediaAnalyzer::copyMediaInfo()
{
    ScopedLock guard(*mutex);
    // A copy made under the lock, unlike the record in the result, which streaming threads may
    // still be filling.
    return mediaInfo->clone();
}

// Starts a pass and returns its future. The first call builds the pipeline; later ones seek the
// existing one and set the file's Seekable property by the outcome.
Foundation::Future<MediaAnalyzer::Result> GstMediaAnalyzer::analyze(double seconds, int bitrateMode)
{
    ScopedLock guard(*mutex);
    // Zero and negative offsets mean the beginning; 1.5 becomes 1500000000 ns.
    const std::uint64_t position = seconds > 0 ? static_cast<std::uint64_t>(seconds * 1e9) : 0;
    OMBRIK_LOG(Info, "Analyzing file %s at offset: %f, bitrate mode: %i", path.c_str(), seconds, bitrateMode);
    // The analyzer holds itself until sendResultAndRelease, so the caller may drop it and keep
    // just the future. The early returns below have to clear this too, or the object would stay
    // forever.
    keepAlive = retain() ? this : nullptr;
    resultSink = nullptr;
    // Whoever still waits for the previous pass is woken by this before the future is replaced.
    result.cancel();
    result.complete();
    result = Foundation::Future<Result>();
    valueStored = false;
    videoSampleTaken = false;
    videoSampleCount = 0;
    resultSent = false;
    offset = seconds;
    {
        CountGuard counts(countLock);
        audioBufferCounts->clear();
        // With 0, any count is enough and the audio streams do not hold the result back.
        requiredAudioBuffers = bitrateMode == eBitrateAccurate ? 600 : bitrateMode == eBitrateQuick ? 10 : 0;
    }
    const ClockParts parts = clockParts(position);
    if (pipeline)
    {
        OMBRIK_LOG(Log, "Analyzing file %s with offset %u:%02u:%02u.%09u - Seeking", path.c_str(), parts.hours,
                   parts.minutes, parts.seconds, parts.nanoseconds);
        // The local reference keeps the decoder while the lock is open. Seeking stops streaming
        // threads, and those may be waiting for the lock in a probe.
        AutoPtr<Decoder> seeker = decoder;
        mutex->unlock();
        // 1 is what a failed seek gives. Starting from it means that an exception in doSeek ends
        // the same way: not seekable, and the future completed at once.
        int sent = 1;
        try
        {
            sent = seeker->doSeek(seeker->adjustPosition(position));
        }
        catch (...)
        {
            OMBRIK_LOG(Error, "Seek failed: %s", currentExceptionText().c_str());
        }
        mutex->lock();
        if (sent == 1)
        {
            mediaInfo->setProperty(Keys::Seekable, Value(false));
            keepAlive = nullptr;
            result.complete();
            return result;
        }
        mediaInfo->setProperty(Keys::Seekable, Value(true));
    }
    else
    {
        OMBRIK_LOG(Log, "Analyzing file %s with offset %u:%02u:%02u.%09u - Creating pipeline", path.c_str(), parts.hours,
                   parts.minutes, parts.seconds, parts.nanoseconds);
        GstElement* created = gst_pipeline_new("Snapshot Pipeline");
        // Turns the floating reference into one the analyzer owns; the destructor gives it back.
        gst_object_ref_sink(created);
        Transcoding::setLoggingGroup(created, storedContext);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        // The pipeline member is still null here, so a later analyze tries the creation again.
        if (!source)
        {
            OMBRIK_LOG(Error, "Couldn't create element '%s'.", "filesrc");
            gst_object_unref(created);
            keepAlive = nullptr;
            result.setError("The file source could not be created");
            result.complete();
            return result;
        }
        pipeline = created;
        fileSource = source;
        g_object_set(fileSource, "location", path.c_str(), nullptr);
        // The bin now owns the source, and fileSource stays valid as long as the pipeline.
        gst_bin_add(GST_BIN(pipeline), fileSource);
        // This signal also reports elements added to nested bins, which is where decodebin puts
        // its decoders. It is connected before the decoder is built, so that none is missed.
        if (decodeVideo)
            g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(limitVideoDecoderThreads), nullptr);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        // The bus goes with the pipeline, and the weak pointer with it.
        gst_bus_set_sync_handler(bus, busSync, new Foundation::WeakPtr<GstMediaAnalyzer>(this), [](gpointer target) {
            delete static_cast<Foundation::WeakPtr<GstMediaAnalyzer>*>(target);
        });
        gst_object_unref(bus);
        decoder = new Decoder(GST_BIN(pipeline), fileSource, mutex, nullptr, this, false);
        // Both are set before the state change below, as the decoder applies the position when the
        // first data comes.
        decoder->setAccurateSeek(accurateSeek);
        decoder->setInitialSeekPosition(static_cast<std::int64_t>(position));
    }
    // Copied under the lock: once it is open, another call may put a new future into the member,
    // and this caller must get the one of its own pass.
    Foundation::Future<Result> current = result;
    // A reference for the state change, which runs without the lock because streaming threads
    // start during it and take the lock in their callbacks.
    GstElement* running = GST_ELEMENT(gst_object_ref(pipeline));
    mutex->unlock();
    // Counting audio and reaching a video frame need data that keeps flowing. Otherwise PAUSED is
    // enough, since the first buffer's preroll gives the value.
    gst_element_set_state(running, decodeVideo || bitrateMode != eBitrateNone ? GST_STATE_PLAYING : GST_STATE_PAUSED);
    gst_object_unref(running);
    mutex->lock();
    return current;
}

void GstMediaAnalyzer::finishAudioBufferCounting()
{
    {
        CountGuard counts(countLock);
        for (auto& [name, count] : *audioBufferCounts)
        {
            // Streams that fell short are treated as complete. With 600 required and counts of 600
            // and 43, the 43 becomes 600 and the result can go out. Trusted streams need no
            // change, as enoughAudioBuffers passes over them.
            if (count < requiredAudioBuffers && !trustedBitrateStreams.contains(name))
                count = requiredAudioBuffers;
        }
    }
    sendResultIfEnoughAudioBuffers();
}

void GstMediaAnalyzer::cancel()
{
    OMBRIK_LOG(Info, "Cancelling analysis");
    // eos below may drop the analyzer's reference to itself. The holder is declared before the
    // guard and so outlives it: the mutex is unlocked before the last reference can go.
    AutoPtr<GstMediaAnalyzer> holder(retain() ? this : nullptr);
    ScopedLock guard(*mutex);
    // Makes a later end of stream from the appsink return early. eos then completes the future
    // with the stored value, or as cancelled if there is none.
    cancelled = true;
    eos(true);
}

// Decoder delegate

void GstMediaAnalyzer::noMorePads()
{
    OMBRIK_LOG(Log, "No more pads received.");
}

void GstMediaAnalyzer::removeElements()
{
    ScopedLock guard(*mutex);
    // The reference that retireSinkSegment returns is just given back; the pad gets no dummy here,
    // unlike in padAdded.
    if (GstPad* feeding = retireSinkSegment())
        gst_object_unref(feeding);
}

namespace {

// Destroys a sink segment on an executor thread.
struct RetiredSegment
{
    // The last reference to the segment. Releasing it stops the elements and may wait for their
    // streaming thread, which is why run happens on an executor thread. The object must come from
    // new, since run deletes it.
    AutoPtr<StraightPipelineSegment> segment;
    void run()
    {
        segment = nullptr;
        delete this;
    }
};

} // namespace

GstPad* GstMediaAnalyzer::retireSinkSegment()
{
    // Returns the pad that fed the sink, with a reference the caller must release, or null when
    // there was no sink or nothing was linked to it.
    if (!sinkSegment)
        return nullptr;
    // Called with the lock held (the decoder holds it around its delegate calls). Stopping the
    // segment's elements waits for their streaming thread, and that thread may be waiting for
    // the lock in an appsink callback: the segment is cut off here and destroyed elsewhere.
    auto* sink = static_cast<AnalyzerSinkBase*>(sinkSegment.get());
    // First of the steps, because the elements can go on running for a while after this method
    // returns, and their callbacks must not meet the next sink's state.
    sink->disconnectSignals();
    // Out of the pipeline's state changes from here on: one under way may hold the elements
    // already and would set them going again after their destruction stopped them, so that
    // the last reference went in PLAYING.
    for (GstElement* element : sink->getElements())
        gst_element_set_locked_state(element, TRUE);
    // Asked before the unlink, after which the peer could no longer be found.
    GstPad* feeding = sink->feedingPad();
    if (feeding)
    {
        if (GstPad* sinkPad = sink->getSinkPad())
        {
            gst_pad_unlink(feeding, sinkPad);
            gst_object_unref(sinkPad);
        }
    }
    // A pointer left here would name an appsink that is being destroyed.
    if (resultSink == sink->appsink())
        resultSink = nullptr;
    // The executor's holder keeps the only reference: the last release must not come back here.
    auto* retired = new RetiredSegment{sinkSegment};
    sinkSegment = nullptr;
    sinkIsVideo = false;
    Foundation::AsyncExecutor::runDetached(retired, &RetiredSegment::run);
    return feeding;
}

void GstMediaAnalyzer::streamReady(GstPad*, AutoPtr<Topology::Stream>)
{
}

bool GstMediaAnalyzer::acceptPad(GstPad*)
{
    return true;
}

// Called for pads as the decoder finds them. Up to the first demuxer the caps describe the
// container; from then on a pad is a stream and goes to processPad. In an MP4 file, the pad before
// the demuxer tells the container, and the demuxer's own pads tell the streams.
bool GstMediaAnalyzer::autoPlugContinue(GstPad* pad, GstCaps* caps)
{
    // GStreamer calls this from C code, through which no exception may pass. The other callbacks
    // catch for the same reason, and failAnalysis turns the exception into a result.
    try
    {
        ScopedLock guard(*mutex);
        GstElement* element = owningElement(pad);
        const bool demuxer = element && isDemuxerFactory(element);
        demuxerSeen = demuxerSeen || demuxer;
        bool answer = true;
        if (!demuxerSeen)
            setContainerProperties(caps);
        else
        {
            const String name = getCapsName(caps);
            // For a video element behind the demuxer, the probe goes on the pad that feeds it, so
            // that data is dropped before this element works on it once the frame is taken. The
            // mark on the sink pad keeps repeated calls from adding a second probe.
            if (decodeVideo && element && !demuxer && isVideoCapsName(name))
            {
                if (GstPad* sinkPad = gst_element_get_static_pad(element, "sink"))
                {
                    if (!g_object_get_data(G_OBJECT(sinkPad), kVideoInputMark))
                    {
                        if (GstPad* peer = gst_pad_get_peer(sinkPad))
                        {
                            gst_pad_add_probe(peer, kDataDownstream, videoInputProbe, this, nullptr);
                            gst_object_unref(peer);
                        }
                        g_object_set_data(G_OBJECT(sinkPad), kVideoInputMark, GINT_TO_POINTER(1));
                    }
                    gst_object_unref(sinkPad);
                }
            }
            // decodebin moves one ghost pad from target to target while it plugs; its target
            // names the stream.
            GstPad* resolved = resolveGhostPad(pad);
            answer = processPad(resolved ? resolved : pad, caps);
            if (resolved)
                gst_object_unref(resolved);
            if (demuxer)
            {
                if (GstPad* resolved = resolveGhostPad(pad))
                {
                    gst_pad_add_probe(resolved, kDataDownstream, eventProbe, this, nullptr);
                    // H.264 gets its delay probe further down, on the output of the H264Processor,
                    // instead of at the demuxer.
                    if (name != "video/x-h264")
                        gst_pad_add_probe(resolved, kDataDownstream, dataDelayProbe, this, nullptr);
                    gst_object_unref(resolved);
                }
            }
        }
        if (element && std::string(G_OBJECT_TYPE_NAME(element)) == "H264Processor")
        {
            g_object_set(element, "max-queued-frames", 50, nullptr);
            // Looks at the element's output, where timestampProbe notes buffers that still have no
            // presentation time.
            if (GstPad* src = gst_element_get_static_pad(element, "src"))
            {
                gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, timestampProbe, this, nullptr);
                gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, dataDelayProbe, this, nullptr);
                gst_object_unref(src);
            }
        }
        if (element)
            gst_object_unref(element);
        return answer;
    }
    catch (...)
    {
        failAnalysis("autoPlugContinue");
        return false;
    }
}

// Decides whether the decoder may use a factory. Audio is left encoded if the decoder would take
// it, so that the buffers counted later are the file's own. Video is left encoded too unless
// pictures are wanted.
Decoder::AutoplugSelectResult GstMediaAnalyzer::autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory)
{
    try
    {
        const char* longName = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME);
        if (!longName)
            longName = "";
        if (isAudioCaps(caps) && isDecoderFactory(factory))
        {
            // Whether a decoder takes these exact caps is asked of a real pad, so an instance is
            // made for the question and freed at once. Sinking its floating reference first makes
            // the unref below the last one.
            GstElement* element = gst_element_factory_create(factory, nullptr);
            if (!element)
                return Decoder::eAutoplugTry;
            gst_object_ref_sink(element);
            bool accepts = false;
            if (GstPad* sinkPad = gst_element_get_static_pad(element, "sink"))
            {
                accepts = gst_pad_query_accept_caps(sinkPad, caps);
                gst_object_unref(sinkPad);
            }
            gst_object_unref(element);
            // LPCM is the exception: its decoder is tried like any other element.
            if (accepts && getCapsName(caps).find("lpcm") == String::npos)
            {
                OMBRIK_LOG(Debug, "Ignoring decoder factory %s - exposing pad", longName);
                return Decoder::eAutoplugExpose;
            }
            return Decoder::eAutoplugTry;
        }
        if (!decodeVideo)
        {
            if (isVideoCaps(caps) && isDecoderFactory(factory))
            {
                OMBRIK_LOG(Debug, "Ignoring decoder factory %s - exposing pad", longName);
                return Decoder::eAutoplugExpose;
            }
            OMBRIK_LOG(Debug, "Trying decoder factory %s", longName);
            return Decoder::eAutoplugTry;
        }
        ScopedLock guard(*mutex);
        if (isVideoCaps(caps) && isDecoderFactory(factory))
        {
            GstPad* resolved = resolveGhostPad(pad);
            // Elements before the decoder may hold frames back and let them go together (the
            // H.264 processor keeps them until its second IDR frame), past the probes in front
            // of them: the decoder's own input drops them too once the frame is taken.
            if (resolved && !g_object_get_data(G_OBJECT(resolved), kDecoderInputMark))
            {
                gst_pad_add_probe(resolved, kDataDownstream, videoInputProbe, this, nullptr);
                g_object_set_data(G_OBJECT(resolved), kDecoderInputMark, GINT_TO_POINTER(1));
            }
            // A nonzero id means that a delay probe is already installed, so just the first video
            // decoder input gets one.
            const bool first = videoDelayProbeId == 0;
            if (resolved && first)
                videoDelayProbeId = gst_pad_add_probe(resolved, kDataDownstream, videoDelayProbe, this, nullptr);
            if (resolved)
                gst_object_unref(resolved);
            if (first)
                return Decoder::eAutoplugTry;
        }
        OMBRIK_LOG(Debug, "Trying decoder factory %s", longName);
        return Decoder::eAutoplugTry;
    }
    catch (...)
    {
        failAnalysis("autoPlugSelect");
        return Decoder::eAutoplugTry;
    }
}

// Decides which stream supplies the result. Decoded video takes the sink from whatever has it,
// encoded video takes it from a sink that is not decoded video, and audio gets it while there is
// none. Other streams run into a dummy.
void GstMediaAnalyzer::padAdded(GstPad* pad, AutoPtr<Topology::Branch>)
{
    try
    {
        ScopedLock guard(*mutex);
        // Installed before the stream is examined, so that gap events are kept from whatever gets
        // linked behind the pad.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, gapProbe, this, nullptr);
        GstCaps* caps = padCaps(pad);
        const String name = getCapsName(caps);
        const String streamName = getPadStreamName(pad);
        const bool ok = caps && processPad(pad, caps);
        const String capsText = describeCaps(caps);
        if (caps)
            gst_caps_unref(caps);
        if (!ok)
            return;
        String decoderName("No Decoder");
        if (GstElement* found = findDecoderFactory(pad))
        {
            if (GstElementFactory* factory = gst_element_get_factory(found))
                decoderName = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME);
        }
        // One log line per stream name, even if a later pass adds its pad again.
        if (!loggedStreams.contains(streamName))
        {
            OMBRIK_LOG(Info, "Added pad %s - %s, %s", streamName.c_str(), decoderName.c_str(), capsText.c_str());
            loggedStreams.insert(streamName);
        }
        GstBin* bin = GST_BIN(pipeline);
        // Moves the current sink's stream onto a dummy, so that it keeps flowing without a sink.
        auto demoteSink = [&] {
            GstPad* feeding = retireSinkSegment();
            if (feeding)
            {
                dummySegments->push_back(AutoPtr<DummySegment>(new DummySegment(bin, feeding)));
                gst_object_unref(feeding);
            }
        };
        if (name == "video/x-raw")
        {
            // If audio came first, it holds a generic sink by now. That sink is retired, the audio
            // pad moves to a dummy where its buffers can still be counted, and the video sink
            // becomes the result sink.
            demoteSink();
            sinkSegment = new VideoSinkSegment(this, bin, pad);
            sinkIsVideo = true;
            resultSink = static_cast<AnalyzerSinkBase*>(sinkSegment.get())->appsink();
        }
        else if (!isVideoCapsName(name) || Subtitles::isSubtitleMimeType(name))
        {
            // Subtitles and further audio streams go to a dummy, because a pad left without a peer
            // answers its data with a not-linked error.
            if (isAudioCapsName(name) && !sinkSegment)
            {
                sinkSegment = new GenericSinkSegment(this, bin, pad);
                resultSink = static_cast<AnalyzerSinkBase*>(sinkSegment.get())->appsink();
            }
            else
                dummySegments->push_back(AutoPtr<DummySegment>(new DummySegment(bin, pad)));
        }
        else
        {
            if (sinkSegment && sinkIsVideo)
                return;
            // Reached when there is no sink or the current one is generic, so encoded video also
            // replaces audio here.
            demoteSink();
            sinkSegment = new GenericSinkSegment(this, bin, pad);
            resultSink = static_cast<AnalyzerSinkBase*>(sinkSegment.get())->appsink();
        }
        if (isAudioCapsName(name))
        {
            bool count = false;
            {
                // The stream starts from 0 in each pass and takes part in enoughAudioBuffers from
                // now on. The requirement is read under the same lock, and the counting probe is
                // added only if there is something to count.
                CountGuard counts(countLock);
                (*audioBufferCounts)[streamName] = 0;
                count = requiredAudioBuffers > 0;
            }
            if (count)
                gst_pad_add_probe(pad,
                                  static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                                  audioBufferProbe, this, nullptr);
        }
        // Added after the linking, since onEventProbe ignores pads without a peer. It catches tags
        // and caps changes that come later.
        gst_pad_add_probe(pad, kDataDownstream, eventProbe, this, nullptr);
    }
    catch (...)
    {
        failAnalysis("padAdded");
    }
}

// Probes

GstPadProbeReturn GstMediaAnalyzer::gapProbe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    return event && GST_EVENT_TYPE(event) == GST_EVENT_GAP ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Defines a static function that GStreamer can call and that forwards to the member function. An
// exception ends the analysis but lets the data pass, so that the streaming thread is not stopped.
#define OMBRIK_ANALYZER_PROBE(name, call)                                                                        \
    GstPadProbeReturn GstMediaAnalyzer::name(GstPad* pad, GstPadProbeInfo* info, gpointer data)                \
    {                                                                                                        \
        auto* self = static_cast<GstMediaAnalyzer*>(data);                                                   \
        (void)pad;                                                                                           \
        try                                                                                                  \
        {                                                                                                    \
            return self->call;                                                                               \
        }                                                                                                    \
        catch (...)                                                                                          \
        {                                                                                                    \
            self->failAnalysis(#name);                                                                       \
            return GST_PAD_PROBE_OK;                                                                         \
        }                                                                                                    \
    }

OMBRIK_ANALYZER_PROBE(eventProbe, onEventProbe(pad, info))
OMBRIK_ANALYZER_PROBE(dataDelayProbe, onDataDelayProbe(pad, info))
OMBRIK_ANALYZER_PROBE(timestampProbe, onTimestampProbe(pad, info))
OMBRIK_ANALYZER_PROBE(audioBufferProbe, onAudioBufferProbe(pad, info))
OMBRIK_ANALYZER_PROBE(videoInputProbe, onVideoInputProbe(info))
OMBRIK_ANALYZER_PROBE(videoDelayProbe, onVideoDelayProbe(pad, info))

#undef OMBRIK_ANALYZER_PROBE

GstPadProbeReturn GstMediaAnalyzer::onEventProbe(GstPad* pad, GstPadProbeInfo* info)
{
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) || !gst_pad_is_linked(pad))
        return GST_PAD_PROBE_OK;
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_TAG)
    {
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        if (tags)
        {
            // The parsed list still belongs to the event, which others may be reading, so the tags
            // are processed on a copy that is released here.
            GstTagList* copy = gst_tag_list_copy(tags);
            processTags(copy, pad);
            gst_tag_list_unref(copy);
        }
    }
    else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS)
    {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        // processPad works on the shared record, so it is called with the lock held, as in
        // padAdded and autoPlugContinue.
        ScopedLock guard(*mutex);
        if (caps)
            processPad(pad, caps);
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn GstMediaAnalyzer::onDataDelayProbe(GstPad* pad, GstPadProbeInfo* info)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Buffers without a time, or before a segment event, leave the probe in place; it removes
    // itself at the first one that can be measured.
    if (!buffer || !(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER))
        return GST_PAD_PROBE_OK;
    // The decoding time comes first, because for reordered video it tells better when the stream's
    // data begins.
    GstClockTime time = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return GST_PAD_PROBE_OK;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    // The running time counts from the segment's start: with a start of 10 s at normal rate, a
    // buffer at 10.5 s gives a delay of 0.5 s. A time outside the segment has no running time and
    // counts as 0.
    const guint64 running = segment ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, time) : GST_CLOCK_TIME_NONE;
    // The segment points into the event, so the event is released after the conversion.
    gst_event_unref(event);
    const double delay = GST_CLOCK_TIME_IS_VALID(running) ? static_cast<double>(running) / 1e9 : 0.0;
    ScopedLock guard(*mutex);
    AutoPtr<Stream> stream = mediaInfo->getStreamByName(getPadStreamName(pad));
    // The first measured delay stays; later probes or passes don't overwrite it.
    if (stream && !stream->hasProperty(Keys::DataDelay))
        stream->setProperty(Keys::DataDelay, Value(delay));
    return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn GstMediaAnalyzer::onTimestampProbe(GstPad* pad, GstPadProbeInfo* info)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // A single buffer without a presentation time is enough to mark the stream, and the mark is
    // not taken back here.
    if (buffer && !GST_BUFFER_PTS_IS_VALID(buffer))
    {
        ScopedLock guard(*mutex);
        const String name = getPadStreamName(pad);
        AutoPtr<Stream> stream = name.isEmpty() ? AutoPtr<Stream>() : mediaInfo->getStreamByName(name);
        if (stream)
            stream->setProperty(Keys::MissingTimestamps, Value(true));
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn GstMediaAnalyzer::onAudioBufferProbe(GstPad* pad, GstPadProbeInfo* info)
{
    const String streamName = getPadStreamName(pad);
    const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
    if (type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
            return GST_PAD_PROBE_OK;
        {
            // A stream that ends early must not hold the result back: with 10 required and 4
            // counted, the end of stream raises the count to 10.
            CountGuard counts(countLock);
            (*audioBufferCounts)[streamName] = requiredAudioBuffers;
        }
        sendResultIfEnoughAudioBuffers();
    }
    else if (type & GST_PAD_PROBE_TYPE_BUFFER)
    {
        bool enough;
        {
            CountGuard counts(countLock);
            // With 10 required, the tenth buffer is the first to try sending. Later ones try
            // again, which is harmless once resultSent is set.
            enough = ++(*audioBufferCounts)[streamName] >= requiredAudioBuffers;
        }
        // The main lock is taken only when this count may let the result out.
        if (enough)
            sendResultIfEnoughAudioBuffers();
    }
    return GST_PAD_PROBE_OK;
}

// After the frame is taken, video data is dropped rather than blocked, so the demuxer goes on
// feeding the audio that is still being counted. Events pass, so the end of stream still gets
// through.
GstPadProbeReturn GstMediaAnalyzer::onVideoInputProbe(GstPadProbeInfo* info)
{
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)))
        return GST_PAD_PROBE_OK;
    ScopedLock guard(*mutex);
    return videoSampleTaken ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstPadProbeReturn GstMediaAnalyzer::onVideoDelayProbe(GstPad* pad, GstPadProbeInfo* info)
{
    const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
    if (type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT)
        {
            ScopedLock guard(*mutex);
            // A new segment needs a new delay, for example after a seek.
            videoDelay = GST_CLOCK_TIME_NONE;
        }
        return GST_PAD_PROBE_OK;
    }
    // An accurate seek wants the frames before the target clipped, so nothing is shifted then.
    if (accurateSeek || !(type & GST_PAD_PROBE_TYPE_BUFFER))
        return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    ScopedLock guard(*mutex);
    if (GST_BUFFER_PTS_IS_VALID(buffer) && videoDelay == GST_CLOCK_TIME_NONE)
    {
        if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0))
        {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            // A fast seek lands on a key frame before the segment's start, and the decoder side
            // would clip those frames. With a start of 10 s and a first frame at 8.5 s the delay
            // is 1.5 s: the frame moves to 10 s, and one at 8.54 s to 10.04 s.
            if (segment && GST_BUFFER_PTS(buffer) < segment->start)
            {
                videoDelay = segment->start - GST_BUFFER_PTS(buffer);
                const ClockParts parts = clockParts(videoDelay);
                OMBRIK_LOG(Debug, "Delaying video buffers by %u:%02u:%02u.%09u to avoid clipping", parts.hours,
                           parts.minutes, parts.seconds, parts.nanoseconds);
            }
            gst_event_unref(event);
        }
    }
    if (videoDelay != GST_CLOCK_TIME_NONE)
    {
        // The buffer may be shared, and making it writable can return a copy; the probe info then
        // has to carry that copy on. Both timestamps move by the same amount, which keeps their
        // distance.
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        if (GST_BUFFER_PTS_IS_VALID(buffer))
            GST_BUFFER_PTS(buffer) += videoDelay;
        if (GST_BUFFER_DTS_IS_VALID(buffer))
            GST_BUFFER_DTS(buffer) += videoDelay;
    }
    return GST_PAD_PROBE_OK;
}

// Results

void GstMediaAnalyzer::storeResult(double time, const BufferImage& image)
{
    // Sets the value without completing the future; sendResultAndRelease does that. The record is
    // shared, not copied, so what is added to it before the completion reaches the caller too. The
    // lock is held by the caller.
    Result value;
    value.time = time;
    value.mediaInfo = mediaInfo;
    value.image = image;
    result.setResult(value);
    valueStored = true;
}

void GstMediaAnalyzer::newVideoSample(GstAppSink* sink)
{
    try
    {
        ScopedLock guard(*mutex);
        // A sink that has been replaced may still deliver; its samples don't count for this pass.
        if (sink != resultSink)
            return;
        ++videoSampleCount;
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return;
        // After a seek the first two samples are thrown away and the third is used; at offset 0
        // the first one is used.
        if (offset > 0 && videoSampleCount < 3)
        {
            gst_sample_unref(sample);
            return;
        }
        // From here on onVideoInputProbe drops the video data in front of the decoder.
        videoSampleTaken = true;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstClockTime pts = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
        VideoFrame frame(sample);
        const Image& image = frame.toImage();
        if (!resultSent && !valueStored)
        {
            OMBRIK_LOG(Debug, "Got video sample - %ix%i, setting it as result", image.width(), image.height());
            BufferImage copy(image, frame.parN(), frame.parD(), -1);
            // A frame without a presentation time is reported at 0.
            storeResult(GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<double>(pts) / 1e9 : 0.0, copy);
            mutex->unlock();
            try
            {
                sendResultIfEnoughAudioBuffers();
            }
            catch (...)
            {
                // The guard will unlock the mutex at the end of its scope, so it must be held
                // again on this path too.
                mutex->lock();
                throw;
            }
            mutex->lock();
        }
        else
            OMBRIK_LOG(Debug, "Got video sample - %ix%i but result has already been set", image.width(), image.height());
    }
    catch (...)
    {
        failAnalysis("newVideoSample");
    }
}

void GstMediaAnalyzer::newGenericPreroll(GstAppSink* sink)
{
    try
    {
        OMBRIK_LOG(Info, "New generic preroll");
        ScopedLock guard(*mutex);
        if (sink != resultSink)
        {
            OMBRIK_LOG(Info, "from wrong appsink %p %p", static_cast<void*>(resultSink), static_cast<void*>(sink));
            return;
        }
        GstSample* sample = gst_app_sink_pull_preroll(sink);
        if (resultSent)
            OMBRIK_LOG(Debug, "Got generic preroll but result has already been set");
        else
        {
            OMBRIK_LOG(Debug, "Got generic preroll, setting it as result");
            // A value set before, for instance by failAnalysis, is kept. The image is an empty
            // one: the time and the record are what this sink contributes.
            if (!valueStored)
            {
                GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
                const GstClockTime pts = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
                storeResult(GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<double>(pts) / 1e9 : 0.0,
                            BufferImage(kImageFormatBGRx));
            }
            // One preroll is enough; another from the same sink is turned away by the check above.
            resultSink = nullptr;
            mutex->unlock();
            try
            {
                // This sends only if the record has a video stream. For a file with audio alone
                // the value waits for the end of stream, an error or a cancel.
                sendResultIfEnoughAudioBuffers();
            }
            catch (...)
            {
                mutex->lock();
                if (sample)
                    gst_sample_unref(sample);
                throw;
            }
            mutex->lock();
        }
        if (sample)
            gst_sample_unref(sample);
    }
    catch (...)
    {
        failAnalysis("newGenericPreroll");
    }
}

void GstMediaAnalyzer::appSinkEOS(GstAppSink* sink)
{
    try
    {
        // Parsers of files without an index know the duration only once data has passed. The
        // query runs without the lock, which streaming threads upstream may be waiting for.
        bool needsDuration;
        {
            ScopedLock guard(*mutex);
            needsDuration = !mediaInfo->hasProperty(Keys::Duration);
        }
        gint64 duration = -1;
        if (needsDuration)
        {
            if (GstPad* sinkPad = gst_element_get_static_pad(GST_ELEMENT(sink), "sink"))
            {
                if (!gst_pad_peer_query_duration(sinkPad, GST_FORMAT_TIME, &duration))
                    duration = -1;
                gst_object_unref(sinkPad);
            }
        }
        ScopedLock guard(*mutex);
        // Checked again, because the lock was open during the query and another thread may have
        // set the duration meanwhile.
        if (duration > 0 && !mediaInfo->hasProperty(Keys::Duration))
            setEndTime(duration);
        // cancel has already ended the pass, so nothing is left to send; a duration found above is
        // still recorded.
        if (cancelled)
        {
            OMBRIK_LOG(Debug, "Received AppSink EOS but analysis is already cancelled");
            return;
        }
        OMBRIK_LOG(Debug, "Received AppSink EOS");
        // The generic sink gives up its place as result sink at its preroll; its end still ends the pass.
        const bool fromResult = sink == resultSink
                                || (sinkSegment && static_cast<AnalyzerSinkBase*>(sinkSegment.get())->appsink() == sink);
        // With the video frame taken, the audio counts decide as they do for the frame: the video
        // decoder's input drops frames after it, so the video can end before an audio stream has
        // given its bitrate. That stream's own end or count sends the result.
        if (fromResult && valueStored && mediaInfo->getVideoStream() && !enoughAudioBuffers())
        {
            OMBRIK_LOG(Debug, "Video ended before the audio buffers were counted");
            return;
        }
        eos(fromResult);
    }
    catch (...)
    {
        failAnalysis("appSinkEOS");
    }
}

// True when no audio stream is known and when 0 buffers are required. Streams with a trusted
// bitrate don't have to reach the count.
bool GstMediaAnalyzer::enoughAudioBuffers()
{
    CountGuard counts(countLock);
    for (const auto& [name, count] : *audioBufferCounts)
    {
        if (count < requiredAudioBuffers && !trustedBitrateStreams.contains(name))
            return false;
    }
    return true;
}

void GstMediaAnalyzer::sendResultIfEnoughAudioBuffers()
{
    // Checked before the mutex is taken, so that a streaming thread doesn't wait for it without
    // need.
    if (!enoughAudioBuffers())
    {
        OMBRIK_LOG(Trace, "Not enough audio buffers, not sending yet");
        return;
    }
    ScopedLock guard(*mutex);
    const bool hasVideo = valueStored && mediaInfo->getVideoStream();
    if (hasVideo)
    {
        // Several threads can reach this point with sufficient counts; the flag, read under the
        // mutex, lets one of them send.
        if (resultSent)
            OMBRIK_LOG(Trace, "Result already sent");
        else
            sendResultAndRelease();
    }
    else
        OMBRIK_LOG(Trace, "No video stream (%i) or no data (%i)", mediaInfo->getVideoStream() ? 1 : 0, valueStored ? 1 : 0);
}

void GstMediaAnalyzer::eos(bool fromResultSink)
{
    // Ends a pass at most once, and not for a sink that doesn't carry the result. The caller holds
    // the lock.
    if (!fromResultSink || resultSent)
        return;
    if (!valueStored)
    {
        OMBRIK_LOG(Debug, "Setting result snapshot to empty image.");
        // Without a value the future is cancelled before it is completed, so a waiting caller is
        // released but gets no picture.
        result.cancel();
    }
    sendResultAndRelease();
}

void GstMediaAnalyzer::sendResultAndRelease()
{
    // Before the completion, since the waiting caller reads the same record as soon as the future
    // is complete.
    if (valueStored)
        mediaInfo->computeStreamBitrates();
    result.complete();
    OMBRIK_LOG(Log, "Notified result, releasing instance");
    resultSent = true;
    // The last reference may go here; destruction runs on an executor thread after this returns.
    AutoPtr<GstMediaAnalyzer> released = keepAlive;
    keepAlive = nullptr;
}

// To be called from a catch block, as the text comes from the exception being handled. Nothing may
// escape from here, because the callers return into GStreamer or to an executor thread; hence the
// catch that does nothing.
void GstMediaAnalyzer::failAnalysis(const char* where)
{
    const String text = currentExceptionText();
    try
    {
        OMBRIK_LOG(Error, "The analysis failed in %s: %s", where, text.c_str());
        ScopedLock guard(*mutex);
        mediaInfo->getParsingErrors().insert(text);
        // Gives the caller a value that says the format is unsupported, along with the record and
        // its parsing errors, instead of a cancelled future.
        if (!valueStored && !resultSent)
            storeResult(0.0, BufferImage(kImageFormatUnsupported));
        eos(true);
    }
    catch (...)
    {
    }
}

// Bus

// One message on its way to an executor thread, with the analyzer it is for.
class GstMediaAnalyzer::BusDelivery
{
public:
    // Takes its own reference to the message, because busSync releases the original as soon as it
    // has handed this object over.
    BusDelivery(AutoPtr<GstMediaAnalyzer> analyzer, GstMessage* message)
        : analyzer(std::move(analyzer)), message(gst_message_ref(message))
    {
    }
    void run()
    {
        try
        {
            analyzer->handleBusMessage(message);
        }
        catch (...)
        {
            analyzer->failAnalysis("the bus");
        }
        // Released on both paths, as the exception has been caught above. The object then deletes
        // itself, so it must come from new and run once.
        gst_message_unref(message);
        // The last reference may go here; the destruction runs on an executor thread of its own.
        delete this;
    }

private:
    AutoPtr<GstMediaAnalyzer> analyzer;
    GstMessage* const message;
};

// Runs on the thread that posted the message, often a streaming thread that may hold locks. So it
// only passes end of stream, errors and warnings to an executor thread, where waiting for the
// mutex does no harm.
GstBusSyncReply GstMediaAnalyzer::busSync(GstBus*, GstMessage* message, gpointer target)
{
    switch (GST_MESSAGE_TYPE(message))
    {
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING:
        // Null once the analyzer is being destroyed: then nothing waits for the message.
        if (AutoPtr<GstMediaAnalyzer> analyzer = static_cast<Foundation::WeakPtr<GstMediaAnalyzer>*>(target)->lock())
            Foundation::AsyncExecutor::runDetached(new BusDelivery(analyzer, message), &BusDelivery::run);
        break;
    default: break;
    }
    // Nothing is queued on the bus: no main loop takes messages from it. A dropped message is
    // the handler's to unref.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void GstMediaAnalyzer::handleBusMessage(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    // These free the error and the debug text on every way out of the switch, exceptions included.
    // They are empty until a message has been parsed.
    std::unique_ptr<GError, decltype(&g_error_free)> errorHolder(nullptr, g_error_free);
    std::unique_ptr<gchar, decltype(&g_free)> debugHolder(nullptr, g_free);
    switch (GST_MESSAGE_TYPE(message))
    {
    case GST_MESSAGE_EOS:
    {
        ScopedLock guard(*mutex);
        OMBRIK_LOG(Debug, "Received Bus EOS (sink is %s)", sinkSegment ? "not null, ignoring" : "null");
        // While there is a sink, appSinkEOS decides about the end, since it also looks at the
        // audio counts.
        if (!sinkSegment)
            eos(true);
        break;
    }
    case GST_MESSAGE_ERROR:
    {
        gst_message_parse_error(message, &error, &debug);
        errorHolder.reset(error);
        debugHolder.reset(debug);
        if (!error)
            break;
        ScopedLock guard(*mutex);
        const String text(error->message ? error->message : "");
        const String debugText(debug ? debug : "no debug information");
        const GQuark domain = error->domain;
        if (domain == GST_STREAM_ERROR
            && (error->code == GST_STREAM_ERROR_DECRYPT || error->code == GST_STREAM_ERROR_DECRYPT_NOKEY))
        {
            // Encryption is noted as a property of the file; the error is not listed and doesn't
            // end the analysis by itself.
            mediaInfo->setProperty(Keys::Encrypted, Value(true));
            break;
        }
        if (domain == GST_STREAM_ERROR || domain == GST_RESOURCE_ERROR || domain == GST_LIBRARY_ERROR
            || domain == GST_CORE_ERROR || domain == g_quark_from_static_string("Decoder"))
        {
            OMBRIK_LOG(Error, "Received error message: %s (domain %s, code %i, %s)\n", text.c_str(),
                       g_quark_to_string(domain), error->code, debugText.c_str());
            const bool missing = mediaInfo->hasMissingPlugin();
            bool record = true;
            // Once a plug-in is known to be missing, errors that may simply follow from it are
            // left out: general stream failures, missing codecs, missing plug-ins, and resource or
            // library errors. More specific stream and core errors are still listed.
            if (missing)
                record = (domain == GST_STREAM_ERROR && error->code != GST_STREAM_ERROR_FAILED
                          && error->code != GST_STREAM_ERROR_CODEC_NOT_FOUND)
                         || (domain == GST_CORE_ERROR && error->code != GST_CORE_ERROR_MISSING_PLUGIN);
            if (record && missing && debugText.toLowerCaseAscii().find("not-linked") != String::npos)
            {
                OMBRIK_LOG(Info, "Ignoring not-linked error because of missing plugins");
                record = false;
            }
            if (record)
            {
                Foundation::Set<String>& errors = mediaInfo->getParsingErrors();
                errors.insert(text);
                // The general message is removed as soon as a second, more telling one is there;
                // alone it stays.
                if (errors.size() > 1)
                    errors->erase(String("GStreamer encountered a general stream error."));
            }
            const bool missingPluginError = (domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_CODEC_NOT_FOUND)
                                            || (domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_MISSING_PLUGIN);
            // decodebin posts a missing plug-in as an error only when it has no stream at all to
            // expose; its pads then stay blocked, and nothing else would end the analysis.
            const bool nothingDecodable = domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_MISSING_PLUGIN
                                          && decoder && GST_MESSAGE_SRC(message) == GST_OBJECT(decoder->getDecodeBin());
            // A missing plug-in alone doesn't end the pass, because other streams of the file may
            // still give a result. Other errors in these domains do, as does a decodebin with
            // nothing to expose.
            if (!missingPluginError || nothingDecodable)
            {
                if ((!mediaInfo->getParsingErrors().isEmpty() || mediaInfo->hasMissingPlugin()) && !valueStored)
                    storeResult(0.0, BufferImage(kImageFormatUnsupported));
                eos(true);
            }
        }
        else
            OMBRIK_LOG(Warning, "Unhandled error message: %s (%s)\n", text.c_str(), debugText.c_str());
        break;
    }
    case GST_MESSAGE_WARNING:
    {
        gst_message_parse_warning(message, &error, &debug);
        errorHolder.reset(error);
        debugHolder.reset(debug);
        ScopedLock guard(*mutex);
        OMBRIK_LOG(Warning, "Received warning: %s\n%s", error && error->message ? error->message : "", debug ? debug : "");
        // This text comes in the debug part of a warning, not as an error, so the pass is ended
        // here by hand.
        if (debug && std::string(debug).find("Failed to finish reading headers") != std::string::npos)
            eos(true);
        break;
    }
    default: break;
    }
}

// Deletion

void GstMediaAnalyzer::deleteThis()
{
    // Streaming threads may still add streams to the record.
    bool immediate;
    {
        // Called when the last reference goes, possibly on a streaming thread. That thread could
        // not wait for its own pipeline to stop, so the destruction is handed to an executor
        // thread. The drain is skipped for files without video and when no video is decoded.
        ScopedLock guard(*mutex);
        immediate = !(mediaInfo->getVideoStream() && decodeVideo);
    }
    if (!immediate)
        OMBRIK_LOG(Log, "Requested instance delete - scheduling destroy");
    deleteImmediately = immediate;
    Foundation::AsyncExecutor::runDetached(this, &GstMediaAnalyzer::deleteInstance);
}

void GstMediaAnalyzer::deleteInstance()
{
    const bool immediate = deleteImmediately;
    if (!immediate && fileSource)
    {
        // Lets the video decoder finish the frames it still holds before the pipeline is stopped.
        gst_element_send_event(fileSource, gst_event_new_eos());
        Poco::Thread::sleep(kVideoDrainMilliseconds);
    }
    // Destroys the object, so no member may be touched after it. The count is global and goes down
    // last: waitForAllDestroyed then returns only after destructors have finished.
    RefCountedObject::deleteThis();
    liveAnalyzers().removed();
}

GstMediaAnalyzer::~GstMediaAnalyzer()
{
    ScopedLock guard(*mutex);
    OMBRIK_LOG(Info, "Destroying MediaAnalyser");
    // Before the pipeline stops: the decoder's seeks still queued on the run loop or an
    // executor thread then leave the pads alone, which decodebin frees as it stops.
    if (decoder)
        decoder->setDelegate(nullptr);
    if (pipeline)
    {
        // Stopping waits for the streaming threads, and those may be waiting for this mutex in a
        // probe.
        mutex->unlock();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        mutex->lock();
    }
    // Segments and decoder go after the pipeline has stopped but while it still exists, as their
    // elements sit in it. GStreamer wants elements in the NULL state before their last reference
    // goes.
    sinkSegment = nullptr;
    dummySegments->clear();
    decoder = nullptr;
    if (pipeline)
        gst_object_unref(pipeline);
    pipeline = nullptr;
    if (referenceCount() != 0 && referenceCount() != kDyingMark)
        OMBRIK_LOG(Warning, "~GstMediaAnalyzer() - refeferenceCount is %i", referenceCount());
}

} // namespace Ombrik::Talveen::Transcoding
