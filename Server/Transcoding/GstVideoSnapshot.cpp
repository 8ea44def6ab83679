/*
 * Takes single pictures out of a media file with a paused GStreamer pipeline and hands them to a
 * delegate. The first request builds the pipeline, and the decoder's pads pass through probes into
 * a converter and an appsink, whose preroll becomes the delivered frame. Later requests on the
 * same object seek the existing pipeline; one that comes during the first preroll is parked and
 * sent from the run loop afterwards. Requests, streaming threads and bus messages share one mutex,
 * which must be free while a seek or a stop waits for the streaming threads. Destruction runs on
 * an executor thread and silences the callbacks before stopping the pipeline.
 */
#include "Server/Transcoding/GstVideoSnapshot.h"
#include "Server/Foundation/ServerMainContext.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/BufferImage.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LiveInstances.h"
#include "Server/Transcoding/LoggingGroup.h"
#include "Server/Transcoding/VideoFrame.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::GstVideoSnapshot, "transcoding.snapshot")

namespace Ombrik::Talveen::Transcoding {

namespace {

// Atomic because a test may set it while executor threads read it in deleteInstance.
std::atomic<long> mainLoopWaitMilliseconds{GstVideoSnapshot::kMainLoopWaitMilliseconds};

// Never destroyed: a destruction may still end on an executor thread while the program exits.
LiveInstances& liveSnapshots()
{
    static auto* const instances = new LiveInstances;
    return *instances;
}

struct ClockParts
{
    unsigned hours, minutes, seconds, nanoseconds;
};

// Splits nanoseconds for log lines: 3725500000000 gives 3725 whole seconds, hence 1 hour, 62 % 60
// = 2 minutes, 5 seconds and 500000000 nanoseconds. An unset time becomes 99:99:99.999999999,
// which cannot be mistaken for a real position because minutes and seconds otherwise stay below
// 60.
ClockParts clockParts(Poco::UInt64 time)
{
    if (time == GST_CLOCK_TIME_NONE)
        return {99, 99, 99, 999999999};
    const Poco::UInt64 seconds = time / GST_SECOND;
    return {static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
            static_cast<unsigned>(seconds % 60), static_cast<unsigned>(time % GST_SECOND)};
}

// The pad's caps, or what a caps query answers when it has none; a new reference or null.
GstCaps* padCaps(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    return caps ? caps : gst_pad_query_caps(pad, nullptr);
}

bool isVideoPad(GstPad* pad)
{
    GstCaps* caps = padCaps(pad);
    const bool video = caps && isVideoCaps(caps);
    if (caps)
        gst_caps_unref(caps);
    return video;
}

} // namespace

// The video output: converter, caps filter of the image format and the appsink.
class GstVideoSnapshot::SinkSegment : public StraightPipelineSegment
{
public:
    // Builds the chain converter, caps filter, appsink behind the given pad. If either element
    // cannot be made, the segment stays without an appsink, and deleteThis then has no handlers to
    // disconnect.
    SinkSegment(GstVideoSnapshot* snapshot, GstBin* parent, GstPad* pad) : StraightPipelineSegment(parent, pad)
    {
        GstElement* convert = createElement("videoconvert");
        GstElement* sink = createElement("appsink");
        if (!convert || !sink)
        {
            for (GstElement* element : {convert, sink})
            {
                // A new element carries a floating reference and no bin has taken it yet. Sinking
                // the reference first turns it into an owned one, so the unref that follows frees
                // the element.
                if (element)
                    gst_object_unref(gst_object_ref_sink(element));
            }
            return;
        }
        // Fixes only the pixel format and leaves size and frame rate open, so the converter has to
        // deliver frames in the layout the delegate asked for.
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                            gst_video_format_to_string(toGstVideoFormat(snapshot->imageFormat)),
                                            nullptr);
        appendCapsFilter(convert, caps);
        gst_caps_unref(caps);
        appendElement(sink);
        appsink = sink;
        OMBRIK_LOG_TO(GstVideoSnapshot::logger(), Info, snapshot, snapshot->loggingContext(), "Linked appsink: %p",
                      static_cast<void*>(sink));
        // With "async" off the sink does not hold up the pipeline's change to PAUSED, and with
        // "sync" off it does not wait for the clock. appsink emits "new-preroll" only when
        // "emit-signals" is on, so without it no frame would reach the snapshot.
        g_object_set(sink, "async", FALSE, "sync", FALSE, "emit-signals", TRUE, nullptr);
        OMBRIK_LOG_TO(GstVideoSnapshot::logger(), Info, snapshot, snapshot->loggingContext(), "Connecting signals");
        // The handlers get the snapshot as a plain pointer without a reference. The ids are kept
        // so that deleteThis can disconnect them while the appsink may still live on in the
        // pipeline.
        newPrerollHandler = g_signal_connect(sink, "new-preroll", G_CALLBACK(GstVideoSnapshot::newPreroll), snapshot);
        eosHandler = g_signal_connect(sink, "eos", G_CALLBACK(GstVideoSnapshot::eos), snapshot);
    }

    // The upstream peer of the converter's "sink" pad (referenced), or null.
    GstPad* upstreamPeer()
    {
        GstPad* sink = getSinkPad();
        GstPad* peer = sink ? gst_pad_get_peer(sink) : nullptr;
        if (sink)
            gst_object_unref(sink);
        return peer;
    }

protected:
    void deleteThis() override
    {
        // The snapshot may be gone before the elements are: no signal may reach it afterwards.
        if (appsink)
        {
            g_signal_handler_disconnect(appsink, newPrerollHandler);
            g_signal_handler_disconnect(appsink, eosHandler);
        }
        StraightPipelineSegment::deleteThis();
    }

private:
    GstElement* appsink = nullptr;
    gulong newPrerollHandler = 0;
    gulong eosHandler = 0;
};

Foundation::AutoPtr<VideoSnapshot> VideoSnapshot::create(Delegate* delegate, const Foundation::String& path,
                                                         bool accurateSeek, bool copyFrame, int imageFormat)
{
    return Foundation::AutoPtr<VideoSnapshot>(new GstVideoSnapshot(delegate, path, accurateSeek, copyFrame, imageFormat));
}

// Only stores the settings; the pipeline is built by the first getSnapshot. The given delegate is
// kept apart from the active one, so that cancel can silence the snapshot and a later request can
// switch the delegate on again.
GstVideoSnapshot::GstVideoSnapshot(VideoSnapshot::Delegate* delegate, const Foundation::String& path, bool accurateSeek,
                                   bool copyFrame, int imageFormat)
    : delegate(delegate), accurateSeek(accurateSeek), copyFrame(copyFrame), lock(new Poco::Mutex), path(path),
      imageFormat(imageFormat)
{
    liveSnapshots().added();
}

int GstVideoSnapshot::instancesAlive()
{
    return liveSnapshots().count();
}

bool GstVideoSnapshot::waitForAllDestroyed(long milliseconds)
{
    return liveSnapshots().waitForNone(milliseconds);
}

void GstVideoSnapshot::setMainLoopWaitForTesting(long milliseconds)
{
    mainLoopWaitMilliseconds = milliseconds;
}

Logging::LoggingContext GstVideoSnapshot::loggingContext() const
{
    return loggingGroup;
}

bool GstVideoSnapshot::hasPipeline()
{
    Poco::Mutex::ScopedLock guard(*lock);
    return pipeline != nullptr;
}

// Leaves the pipeline and a parked request alone and only removes the active delegate. Delegate
// calls are made with the lock held, so once this returns no call is running on another thread,
// and none starts until the next getSnapshot.
void GstVideoSnapshot::cancel()
{
    Poco::Mutex::ScopedLock guard(*lock);
    activeDelegate = nullptr;
}

void GstVideoSnapshot::setLoggingGroup(const Logging::LoggingContext& group)
{
    Poco::Mutex::ScopedLock guard(*lock);
    loggingGroup = group;
    if (pipeline)
        Transcoding::setLoggingGroup(pipeline, group);
}

void GstVideoSnapshot::getSnapshot(double seconds)
{
    // The delegate stays active throughout: a preroll that came between a cancel and this
    // request would be dropped, and the seek below may then be refused or land on the same
    // frame, leaving the request with no answer.
    Poco::Mutex::ScopedLock guard(*lock);
    OMBRIK_LOG(Info, "Generating snapshot of %s at %f", path.c_str(), seconds);
    // Converts to nanoseconds, so 12.5 becomes 12500000000. Negative values and NaN fail the
    // comparison and become 0, which avoids an undefined conversion to an unsigned type.
    const Poco::UInt64 position = static_cast<Poco::UInt64>(seconds > 0 ? seconds * 1e9 : 0.0);
    activeDelegate = delegate;
    if (pipeline)
    {
        // The first frame is still on its way, so the position is parked and newPreroll passes it
        // on. There is one slot: if two requests come during the preroll, the later position
        // replaces the earlier one.
        if (prerolling)
            pendingPosition = position;
        else
        {
            // A flushing seek waits for the streaming threads, and these take the same lock in the
            // probes and in newPreroll, so sending it with the lock held could deadlock. Both the
            // normal and the exception path lock again, because the guard unlocks once more when
            // it goes out of scope.
            lock->unlock();
            bool sent = false;
            try
            {
                sent = sendSeekEvent(position);
            }
            catch (...)
            {
                lock->lock();
                throw;
            }
            lock->lock();
            if (!sent)
                reportError(Foundation::String("Seeking failed."));
        }
    }
    else
    {
        OMBRIK_LOG(Log, "Creating pipeline");
        pipeline = gst_pipeline_new("Snapshot Pipeline");
        // Turns the floating reference into one owned by the snapshot. It is given back in the
        // destructor, or just below when the source element is missing.
        gst_object_ref_sink(pipeline);
        Transcoding::setLoggingGroup(pipeline, loggingGroup);
        source = gst_element_factory_make("cachedfilesrc", nullptr);
        if (!source)
        {
            OMBRIK_LOG(Error, "Couldn't create element '%s'.", "cachedfilesrc");
            gst_object_unref(pipeline);
            // Back to null, so the next request tries to build the pipeline afresh instead of
            // seeking in one without a source.
            pipeline = nullptr;
            notifyError(Foundation::String("Couldn't create element 'cachedfilesrc'."));
            return;
        }
        g_object_set(source, "location", path.c_str(), nullptr);
        // The bin takes over the source's floating reference, so the member is a borrowed pointer
        // that is valid as long as the pipeline is.
        gst_bin_add(GST_BIN(pipeline), source);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        // The watch is attached to the server's main context, so busCall runs on the thread that
        // iterates it. The context holds its own reference to the watch; ours is kept so that
        // deleteInstance can destroy the source. The callback data is a plain pointer, which is
        // why busCall first has to retain the object.
        busWatch = gst_bus_create_watch(bus);
        g_source_set_callback(busWatch, G_SOURCE_FUNC(busCall), this, nullptr);
        g_source_attach(busWatch, Foundation::ServerMainContext::get());
        gst_object_unref(bus);
        // The decoder shares this object's mutex and reports back through the delegate methods
        // below, such as padAdded and autoPlugSelect. The first position is given to it as an
        // initial seek, since no output pad exists yet that could take a seek event.
        decoder = new Decoder(GST_BIN(pipeline), source, lock, nullptr, this, false);
        decoder->setAccurateSeek(accurateSeek);
        decoder->setInitialSeekPosition(static_cast<std::int64_t>(position));
        prerolling = true;
        // Limits what decodebin queues to one buffer, 10 MiB or one second, whichever is reached
        // first.
        g_object_set(decoder->getDecodeBin(), "max-size-buffers", 1u, "max-size-bytes", 10485760u, "max-size-time",
                     static_cast<guint64>(GST_SECOND), nullptr);
    }
    // PAUSED is enough, because a sink takes its first buffer as preroll in that state. For a
    // pipeline that is already paused the call changes nothing.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
}

// Returns false only when the pad refuses the event; without a linked output there is nothing to
// send and the result is true. Must be called without the lock held. Unless accurate seeking is
// on, the seek snaps back to a key frame: with key frames at 8 s and 10 s, a request for 9.7 s
// lands on 8 s.
bool GstVideoSnapshot::sendSeekEvent(Poco::UInt64 position)
{
    // GStreamer takes snapping only with key units (and warns of it otherwise).
    const auto flags = static_cast<GstSeekFlags>(
        GST_SEEK_FLAG_FLUSH | (accurateSeek ? GST_SEEK_FLAG_ACCURATE : GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE));
    GstEvent* event = gst_event_new_seek(1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, static_cast<gint64>(position),
                                         GST_SEEK_TYPE_NONE, 0);
    GstPad* peer = nullptr;
    {
        // The lock covers only the lookup, since padAdded may replace the segment meanwhile. The
        // peer comes with its own reference and so stays valid after the lock is released.
        Poco::Mutex::ScopedLock guard(*lock);
        if (sinkSegment)
            peer = sinkSegment->upstreamPeer();
    }
    if (!peer)
    {
        // Sending an event gives up its reference; on this path it is not sent and has to be
        // released here.
        gst_event_unref(event);
        return true;
    }
    const ClockParts parts = clockParts(position);
    OMBRIK_LOG(Debug, "Sending seek event to %u:%02u:%02u.%09u", parts.hours, parts.minutes, parts.seconds,
               parts.nanoseconds);
    const bool sent = gst_pad_send_event(peer, event);
    gst_object_unref(peer);
    OMBRIK_LOG(Debug, "Seek event sent");
    return sent;
}

// Runs from the run loop for a request that newPreroll took over. The position is taken and
// cleared under the lock, so a run that finds none does nothing, and the seek itself goes out
// after the lock is released.
void GstVideoSnapshot::sendPostedSeek()
{
    Poco::UInt64 position;
    {
        Poco::Mutex::ScopedLock guard(*lock);
        position = postedPosition;
        postedPosition = GST_CLOCK_TIME_NONE;
        seekTaskId = -1;
    }
    if (position == GST_CLOCK_TIME_NONE || sendSeekEvent(position))
        return;
    // A refused seek brings no frame: the request is answered with an error instead.
    Poco::Mutex::ScopedLock guard(*lock);
    reportError(Foundation::String("Seeking failed."));
}

void GstVideoSnapshot::setEndTime(std::int64_t)
{
}

void GstVideoSnapshot::noMorePads()
{
}

void GstVideoSnapshot::removeElements()
{
}

void GstVideoSnapshot::unknownType(GstPad*, GstCaps*)
{
}

void GstVideoSnapshot::streamReady(GstPad*, Foundation::AutoPtr<Topology::Stream>)
{
}

void GstVideoSnapshot::padAdded(GstPad* pad, Foundation::AutoPtr<Topology::Branch>)
{
    try
    {
        // Both probes go on every pad, video or not, and before the output is linked, so they
        // already see the first events and buffers.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, gapProbe, this, nullptr);
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                                       | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                                                       | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          weakKeyframeProbe, this, nullptr);
        if (!isVideoPad(pad))
            return;
        Poco::Mutex::ScopedLock guard(*lock);
        if (sinkSegment)
            OMBRIK_LOG(Warning, "Sink element already exists - replacing it with new one");
        // Keeps the old segment alive until the new one has been built and assigned. It is
        // declared after the guard and therefore released before it, so the old segment is let go
        // with the lock still held.
        Foundation::AutoPtr<SinkSegment> previous = sinkSegment;
        sinkSegment = new SinkSegment(this, GST_BIN(pipeline), pad);
    }
    catch (...)
    {
        OMBRIK_LOG(Error, "Couldn't set up the video output: %s", currentExceptionText().c_str());
    }
}

// Tells decodebin whether to go on decoding a pad. Pads that do not belong to a demuxer always
// continue, as do the demuxer's video pads. The demuxer's other streams, such as audio, are not
// decoded, and a probe throws their data away.
bool GstVideoSnapshot::autoPlugContinue(GstPad* pad, GstCaps* caps)
{
    GstElement* element = owningElement(pad);
    const bool demuxer = element && isDemuxerFactory(element);
    if (element)
        gst_object_unref(element);
    if (demuxer)
    {
        Poco::Mutex::ScopedLock guard(*lock);
        demuxerSeen = true;
    }
    if (!demuxer || isVideoCaps(caps))
        return true;
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                                   | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      stickyEventsProbe, this, nullptr);
    return false;
}

// Until a demuxer has been seen, each factory is tried, because the container itself still has to
// be opened. After that, streams without video caps are exposed undecoded.
Decoder::AutoplugSelectResult GstVideoSnapshot::autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory)
{
    Poco::Mutex::ScopedLock guard(*lock);
    if (!demuxerSeen)
        return Decoder::eAutoplugTry;
    if (!isVideoCaps(caps))
        return Decoder::eAutoplugExpose;
    // The probe is placed once, at the first decoder offered for a video pad; probe ids are never
    // 0, so 0 means not placed yet. Accurate seeking needs no delay, as frames before the target
    // are then meant to be clipped.
    if (!accurateSeek && isDecoderFactory(factory) && delayProbeId == 0)
    {
        if (GstPad* target = resolveGhostPad(pad))
        {
            delayProbeId = gst_pad_add_probe(
                target,
                static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                             | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_UPSTREAM),
                videoDelayProbe, this, nullptr);
            gst_object_unref(target);
        }
    }
    return Decoder::eAutoplugTry;
}

bool GstVideoSnapshot::acceptPad(GstPad* pad)
{
    return isVideoPad(pad);
}

// A gap event announces a stretch of time without data. It is kept from the sink, where it could
// complete the preroll without a frame to deliver.
GstPadProbeReturn GstVideoSnapshot::gapProbe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    return event && GST_EVENT_TYPE(event) == GST_EVENT_GAP ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// After a "weak-keyframe" event the next three buffers are dropped and the fourth passes. Another
// such event during the count starts it again at 3. Buffer lists pass and are not counted.
GstPadProbeReturn GstVideoSnapshot::weakKeyframeProbe(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* self = static_cast<GstVideoSnapshot*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_BOTH)
    {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && gst_event_has_name(event, "weak-keyframe"))
            self->weakKeyframeCountdown = 3;
        return GST_PAD_PROBE_OK;
    }
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) && self->weakKeyframeCountdown > 0)
    {
        --self->weakKeyframeCountdown;
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

// Lets through only the events that describe the stream. Buffers and the remaining events, end of
// stream included, are dropped, so an unused stream neither delivers data nor signals its end.
GstPadProbeReturn GstVideoSnapshot::stickyEventsProbe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_BOTH)
    {
        switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)))
        {
        case GST_EVENT_STREAM_START:
        case GST_EVENT_CAPS:
        case GST_EVENT_SEGMENT: return GST_PAD_PROBE_OK;
        default: return GST_PAD_PROBE_DROP;
        }
    }
    return GST_PAD_PROBE_DROP;
}

// An exception must not travel through GStreamer's C code, so it ends here and the item passes
// unchanged.
GstPadProbeReturn GstVideoSnapshot::videoDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    try
    {
        return static_cast<GstVideoSnapshot*>(data)->delayVideo(pad, info);
    }
    catch (...)
    {
        return GST_PAD_PROBE_OK;
    }
}

// Works on the data entering the video decoder. Upstream events serve as the moment to set up the
// decoder, a segment event starts a new measurement, and buffers are filtered and shifted in time.
GstPadProbeReturn GstVideoSnapshot::delayVideo(GstPad* pad, GstPadProbeInfo* info)
{
    const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
    if (type & GST_PAD_PROBE_TYPE_EVENT_UPSTREAM)
    {
        // One decoding thread, so that the first frames come out in order and at once.
        if (GstPad* peer = gst_pad_get_peer(pad))
        {
            if (GstElement* decoderElement = gst_pad_get_parent_element(peer))
            {
                GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(decoderElement), "max-threads");
                // Decoders declare this property with different integer types, and some do not
                // have it at all. The value is therefore built in the declared type, and other
                // types are left alone.
                if (property && (property->value_type == G_TYPE_INT || property->value_type == G_TYPE_UINT))
                {
                    GValue value = G_VALUE_INIT;
                    g_value_init(&value, property->value_type);
                    if (property->value_type == G_TYPE_INT)
                        g_value_set_int(&value, 1);
                    else
                        g_value_set_uint(&value, 1);
                    g_object_set_property(G_OBJECT(decoderElement), "max-threads", &value);
                    g_value_unset(&value);
                }
                gst_object_unref(decoderElement);
            }
            gst_object_unref(peer);
        }
        return GST_PAD_PROBE_OK;
    }
    if (type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT)
        {
            // A new segment, for instance after a seek, has its own start, so a delay measured
            // against the old one no longer applies.
            Poco::Mutex::ScopedLock guard(*lock);
            videoDelay = GST_CLOCK_TIME_NONE;
            firstBufferSeen = false;
            droppedDeltaFrames = 0;
        }
        return GST_PAD_PROBE_OK;
    }
    if (accurateSeek || !(type & GST_PAD_PROBE_TYPE_BUFFER))
        return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    Poco::Mutex::ScopedLock guard(*lock);
    // A delta frame cannot be decoded without the frames before it, so those ahead of the first
    // key frame are dropped. The limit keeps a stream that never marks a key frame from being
    // swallowed whole: once it is reached, the next buffer passes and counts as the first.
    if (!firstBufferSeen && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)
        && droppedDeltaFrames < kMaxDroppedDeltaFrames)
    {
        ++droppedDeltaFrames;
        return GST_PAD_PROBE_DROP;
    }
    firstBufferSeen = true;
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time))
        time = GST_BUFFER_DTS(buffer);
    // Measured once per segment, on the first buffer with a valid time; a buffer without one
    // leaves the question open for the next. If the segment starts at 10 s and the key frame lies
    // at 9.6 s, the delay is 0.4 s and the frame moves to 10 s, where it is no longer clipped. A
    // frame inside the segment gives 0, which means decided, no shift.
    if (GST_CLOCK_TIME_IS_VALID(time) && videoDelay == GST_CLOCK_TIME_NONE)
    {
        videoDelay = 0;
        if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0))
        {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            if (segment && time < segment->start)
            {
                videoDelay = segment->start - time;
                const ClockParts parts = clockParts(videoDelay);
                OMBRIK_LOG(Debug, "Delaying video buffers by %u:%02u:%02u.%09u to avoid clipping", parts.hours,
                           parts.minutes, parts.seconds, parts.nanoseconds);
            }
            gst_event_unref(event);
        }
    }
    if (videoDelay != GST_CLOCK_TIME_NONE && videoDelay != 0)
    {
        // Making the buffer writable may replace it with a copy and uses up the old reference, so
        // the probe info must point to the result before the probe returns.
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        if (GST_BUFFER_PTS_IS_VALID(buffer))
            GST_BUFFER_PTS(buffer) += videoDelay;
        if (GST_BUFFER_DTS_IS_VALID(buffer))
            GST_BUFFER_DTS(buffer) += videoDelay;
    }
    return GST_PAD_PROBE_OK;
}

// Called on a streaming thread. The lock is held throughout, so the delegate is called under it
// too. After a cancel the frame is not delivered, but the preroll still counts as finished and a
// parked request still moves on.
GstFlowReturn GstVideoSnapshot::newPreroll(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<GstVideoSnapshot*>(data);
    OMBRIK_LOG_TO(logger(), Log, self, self->loggingContext(), "Received New Preroll");
    Poco::Mutex::ScopedLock guard(*self->lock);
    try
    {
        if (self->activeDelegate)
            self->deliverPreroll(sink);
    }
    catch (...)
    {
        self->reportError(currentExceptionText());
    }
    self->prerolling = false;
    if (self->pendingPosition != GST_CLOCK_TIME_NONE)
    {
        // The seek is not sent from here: a flushing seek waits for the streaming thread, which is
        // the one running this handler. It goes to the run loop instead, and the task id allows
        // the destructor to cancel it.
        self->postedPosition = self->pendingPosition;
        self->pendingPosition = GST_CLOCK_TIME_NONE;
        try
        {
            Foundation::RunLoop::instance().post(
                Foundation::Callback<void>(self, &GstVideoSnapshot::sendPostedSeek,
                                           Foundation::ReferenceOwnershipPolicy<GstVideoSnapshot>(),
                                           Foundation::ReferenceOwnershipPolicy<GstVideoSnapshot>()),
                true, &self->seekTaskId);
        }
        catch (...)
        {
            self->reportError(currentExceptionText());
        }
    }
    return GST_FLOW_OK;
}

// Expects the lock to be held and an active delegate. Exceptions, also those from the delegate,
// reach newPreroll, which reports them as errors.
void GstVideoSnapshot::deliverPreroll(GstAppSink* sink)
{
    GstSample* sample = gst_app_sink_pull_preroll(sink);
    if (!sample)
        return;
    const GstSegment* segment = gst_sample_get_segment(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstClockTime time = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
    // A frame the delay probe moved forward is reported at its own time; one that was at 0
    // now sits exactly at the delay.
    if (videoDelay != GST_CLOCK_TIME_NONE && GST_CLOCK_TIME_IS_VALID(time) && time >= videoDelay)
        time -= videoDelay;
    guint64 streamTime = segment && GST_CLOCK_TIME_IS_VALID(time)
                             ? gst_segment_to_stream_time(segment, GST_FORMAT_TIME, time)
                             : time;
    // A time before the segment's start has no stream time, which is just the case for a frame
    // that was moved forward. The frame's own time is used then, and 0 if it has none.
    if (!GST_CLOCK_TIME_IS_VALID(streamTime))
        streamTime = GST_CLOCK_TIME_IS_VALID(time) ? time : 0;
    const double seconds = static_cast<double>(streamTime) / 1e9;
    VideoFrame frame(sample);
    OMBRIK_LOG(Log, "Invoking delegate");
    int parN = frame.parN();
    int parD = frame.parD();
    if (parN <= 0)
    {
        parN = 1;
        parD = 1;
    }
    // Retaining fails when the object is already being destroyed, and the delegate is then not
    // called. Otherwise the pointer adopts the new reference and releases it at the end.
    Foundation::AutoPtr<VideoSnapshot> self(retain() ? this : nullptr);
    if (!self)
        return;
    if (copyFrame)
    {
        // The pixel aspect ratio goes into the copy, so the delegate is told 1:1; without copying
        // it receives the frame's own ratio.
        BufferImage copy(frame.toImage(), parN, parD, -1);
        if (copy.isEmpty())
            throw Poco::IllegalStateException("The frame could not be copied");
        activeDelegate->onFrame(self, copy, seconds, 1, 1);
    }
    else
        activeDelegate->onFrame(self, frame.toImage(), seconds, parN, parD);
}

void GstVideoSnapshot::reportError(const Foundation::String& text)
{
    OMBRIK_LOG(Error, "Snapshot failed: %s", text.c_str());
    notifyError(text);
}

// Called with the lock held. The delegate's exceptions end here, since callers include error
// handlers of their own. The delegate stays active, so one request may bring more than one error.
void GstVideoSnapshot::notifyError(const Foundation::String& text)
{
    if (!activeDelegate)
        return;
    Foundation::AutoPtr<VideoSnapshot> self(retain() ? this : nullptr);
    if (!self)
        return;
    try
    {
        activeDelegate->onError(self, text);
    }
    catch (...)
    {
        OMBRIK_LOG(Error, "The snapshot's delegate failed: %s", currentExceptionText().c_str());
    }
}

void GstVideoSnapshot::eos(GstAppSink*, gpointer data)
{
    auto* self = static_cast<GstVideoSnapshot*>(data);
    OMBRIK_LOG_TO(logger(), Log, self, self->loggingContext(), "Received EOS");
    Poco::Mutex::ScopedLock guard(*self->lock);
    if (!self->activeDelegate)
        return;
    try
    {
        Foundation::AutoPtr<VideoSnapshot> snapshot(self->retain() ? self : nullptr);
        if (snapshot)
            self->activeDelegate->onEndOfStream(snapshot);
    }
    catch (...)
    {
        OMBRIK_LOG_TO(logger(), Error, self, self->loggingContext(), "The snapshot's delegate failed: %s",
                      currentExceptionText().c_str());
    }
}

gboolean GstVideoSnapshot::busCall(GstBus* bus, GstMessage* message, gpointer data)
{
    auto* self = static_cast<GstVideoSnapshot*>(data);
    // If the object is already being destroyed, returning FALSE removes the watch. Otherwise the
    // holder keeps it alive while the message is handled; should that be the last reference,
    // deleteThis moves the destruction off this thread.
    if (!self->retain())
        return FALSE;
    Foundation::AutoPtr<GstVideoSnapshot> holder(self);
    try
    {
        self->handleBusMessage(bus, message);
    }
    catch (...)
    {
        OMBRIK_LOG_TO(logger(), Error, self, self->loggingContext(), "Bus message not handled: %s",
                      currentExceptionText().c_str());
    }
    return TRUE;
}

// Errors always reach the active delegate. A warning does so only when its debug text contains the
// phrase searched for below; others are just logged. All further message types are ignored.
void GstVideoSnapshot::handleBusMessage(GstBus*, GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (isError)
        gst_message_parse_error(message, &error, &debug);
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(message, &error, &debug);
    else
        return;
    std::unique_ptr<GError, void (*)(GError*)> errorHolder(error, g_error_free);
    std::unique_ptr<gchar, void (*)(gpointer)> debugHolder(debug, g_free);
    const Foundation::String text(error ? error->message : "");
    Poco::Mutex::ScopedLock guard(*lock);
    if (isError)
    {
        OMBRIK_LOG(Error, "Received error message: %s (%s)\n", text.c_str(), debug ? debug : "no debug information");
        notifyError(text);
    }
    else
    {
        OMBRIK_LOG(Warning, "Received warning: %s\n%s", text.c_str(), debug ? debug : "");
        if (debug && std::string(debug).find("Failed to finish reading headers") != std::string::npos)
            notifyError(text);
    }
}

// The last reference may be dropped on the main loop or on a streaming thread. Destruction waits
// for both, so running it there would make the thread wait for itself.
void GstVideoSnapshot::deleteThis()
{
    Foundation::AsyncExecutor::runDetached(this, &GstVideoSnapshot::deleteInstance);
}

// The order matters: first the watch is destroyed so that no new bus callback starts, then a
// running one is given time to finish, and only then is the object deleted.
void GstVideoSnapshot::deleteInstance()
{
    if (busWatch)
    {
        g_source_destroy(busWatch);
        g_source_unref(busWatch);
        busWatch = nullptr;
    }
    // A bus callback may be running on the main loop; once the loop has run a zero-delay
    // timeout it is past it. A loop that no longer runs has nothing in progress, and a loop
    // that does not answer in time is not waited for without end.
    if (!waitForMainLoopPass(mainLoopWaitMilliseconds.load()))
        OMBRIK_LOG(Warning, "The main loop did not answer within %ld ms", mainLoopWaitMilliseconds.load());
    RefCountedObject::deleteThis();
    // Touches only the static counter, since the object is gone by now. Counting down last keeps
    // waitForAllDestroyed waiting until the destructor has finished.
    liveSnapshots().removed();
}

GstVideoSnapshot::~GstVideoSnapshot()
{
    Poco::Mutex::ScopedLock guard(*lock);
    OMBRIK_LOG(Info, "Destroying VideoSnapshot");
    // Before the pipeline stops: the decoder's seeks still queued on the run loop or an
    // executor thread then leave the pads alone, which decodebin frees as it stops.
    if (decoder)
        decoder->setDelegate(nullptr);
    if (pipeline)
    {
        // Stopping waits for the streaming threads, which may themselves be waiting for this lock
        // in a probe or in newPreroll. It is taken again afterwards because the guard unlocks it
        // at the end.
        lock->unlock();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        lock->lock();
    }
    // The segment and the decoder are released while our reference still keeps the pipeline, and
    // with it their elements' parent, alive.
    sinkSegment = nullptr;
    decoder = nullptr;
    if (pipeline)
        gst_object_unref(pipeline);
    pipeline = nullptr;
    if (referenceCount() != 0 && referenceCount() != kDyingMark)
        OMBRIK_LOG(Warning, "~GstVideoSnapshot() - refeferenceCount is %i", referenceCount());
    if (seekTaskId > 0)
    {
        try
        {
            Foundation::RunLoop::instance().cancel(seekTaskId);
        }
        catch (...)
        {
        }
    }
}

} // namespace Ombrik::Talveen::Transcoding
