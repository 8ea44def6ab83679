// "subtitlesource": plays loaded subtitle data out as a subtitle stream beside the video it
// sits in. The video passes through unchanged; its segments and buffer times pace a task on
// "subtitle_src" that pushes the subtitle buffers and GAP events of at most 0.5 s between
// them, never more than 5 s ahead of the video.

#include "Server/Transcoding/Plugins/Subtitles/SubtitleSource.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleMimeTypes.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Subtitles::SubtitleData;

GST_DEBUG_CATEGORY_STATIC(subtitle_source_debug);
#define GST_CAT_DEFAULT subtitle_source_debug

namespace {

// Short gaps bring the task back to its checks for a new segment or EOS at every half second of
// subtitle time.
constexpr GstClockTime kGapDuration = GST_SECOND / 2;
constexpr GstClockTime kLeadTime = 5 * GST_SECOND;

} // namespace

enum { PROP_0, PROP_SUBTITLE };

// Apart from the pads, which init sets once, the fields are shared between the video's streaming
// thread, the task on subtitleSrc and the users of the property. The object lock guards them.
struct SubtitleSource {
    GstElement parent;
    GstPad* videoSink;
    GstPad* videoSrc;
    GstPad* subtitleSrc;

    SubtitleData* data;
    GstSegment videoSegment;
    // Made from the video's segment, with cue times taken as stream times. The task works on a
    // copy.
    GstSegment subtitleSegment;
    // Set by a segment event and cleared by the task when it copies the segment. While it is set,
    // the task gives up its pass over the cues and begins again.
    gboolean segmentPending;
    // A flush-stop seen on the video side and left for the task to send on the subtitle pad.
    gboolean flushStopPending;
    gboolean flushStopResetTime;
    gboolean eos;
    // Running time of the latest video buffer, 0 right after a segment event. GST_CLOCK_TIME_NONE
    // means "do not wait": flush, EOS and shutdown set it to let the task out.
    GstClockTime videoRunningTime;
    GCond cond;
};

struct SubtitleSourceClass {
    GstElementClass parent_class;
};

#define SUBTITLE_SOURCE_TYPE (subtitle_source_get_type())
#define SUBTITLE_SOURCE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), SUBTITLE_SOURCE_TYPE, SubtitleSource))

GType subtitle_source_get_type(void);
G_DEFINE_TYPE(SubtitleSource, subtitle_source, GST_TYPE_ELEMENT)

static GstStaticPadTemplate subtitle_source_video_sink_template =
    GST_STATIC_PAD_TEMPLATE("video_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw;video/x-h264;video/mpeg"));
static GstStaticPadTemplate subtitle_source_video_src_template =
    GST_STATIC_PAD_TEMPLATE("video_src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw;video/x-h264;video/mpeg"));

static void subtitle_task_loop(gpointer user);

// Leaves a running task alone and resumes a paused one, which then enters subtitle_task_loop from
// the top. That is why it can be called for each video buffer.
static void subtitle_source_start_task(SubtitleSource* self)
{
    gst_pad_start_task(self->subtitleSrc, subtitle_task_loop, self, nullptr);
}

// Called with the object lock and the stream lock of "subtitle_src" held (the task's); gives
// the stream lock up during the wait, so that flushing or deactivating that pad never waits
// for the video. Returns with both held again, taken in their order.
static void subtitle_source_wait(SubtitleSource* self)
{
    // The object lock is still held here and the broadcasts are made under it, so no wake-up can
    // slip in between this unlock and the wait.
    GST_PAD_STREAM_UNLOCK(self->subtitleSrc);
    g_cond_wait(&self->cond, GST_OBJECT_GET_LOCK(self));
    // The wait returns with the object lock held. It is let go before the stream lock is taken,
    // since a thread that owns the stream lock and wants the object lock would otherwise deadlock
    // with this one.
    GST_OBJECT_UNLOCK(self);
    GST_PAD_STREAM_LOCK(self->subtitleSrc);
    GST_OBJECT_LOCK(self);
}

// Object lock held: whether a push at this stream time would run more than the lead time
// ahead of the video.
static gboolean subtitle_source_too_far_ahead(SubtitleSource* self, GstClockTime time)
{
    if (!GST_CLOCK_TIME_IS_VALID(self->videoRunningTime))
        return FALSE;
    // Both sides are running times. Say the segment starts at 60 s and the video is 2 s into it:
    // the limit is 7 s, so stream time 67 s passes and 67.5 s is too far. A time outside the
    // segment has no running time and counts as not too far.
    const GstClockTime running = gst_segment_to_running_time(&self->subtitleSegment, GST_FORMAT_TIME, time);
    return GST_CLOCK_TIME_IS_VALID(running) && running > self->videoRunningTime + kLeadTime;
}

// Called at the start of each pass, but sends only while the pad has no caps; they stay on it
// through a flush. A failed push is just logged, and the segment push that follows decides whether
// the task goes on.
static void subtitle_source_send_caps(SubtitleSource* self, const SubtitleData& data)
{
    if (gst_pad_has_current_caps(self->subtitleSrc))
        return;
    GstCaps* caps = gst_caps_new_empty_simple(data.getMediaType().c_str());
    if (data.getCodecData())
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, data.getCodecData(), nullptr);
    if (!gst_pad_push_event(self->subtitleSrc, gst_event_new_caps(caps)))
        GST_WARNING_OBJECT(self, "Sending caps event failed!");
    gst_caps_unref(caps);
}

// One call plays the cues and then the trailing gaps until EOS or a failed push. GstTask calls the
// function again as long as the task is not paused, so each way out leads through "end", which
// pauses it.
static void subtitle_task_loop(gpointer user)
{
    SubtitleSource* self = SUBTITLE_SOURCE(user);
    GST_OBJECT_LOCK(self);
    // The reference taken under the lock keeps the data alive for this call even if the property
    // changes meanwhile. New data is picked up when the task next enters the function.
    AutoPtr<SubtitleData> data(self->data);
    if (data)
        data->retain();
    GST_OBJECT_UNLOCK(self);
    Ombrik::Foundation::List<GstBuffer*> snapshot;
    if (data)
        snapshot = data->getBuffers();

// Each new segment leads back here and replays the same snapshot from its first cue. The inner
// block is needed because a goto to "end" may not jump over the initialisation of position while
// staying in its scope.
restart:
    {
        // Flags and segment are taken in one critical section, so a segment event that comes later
        // sets segmentPending again and the loops notice it.
        GST_OBJECT_LOCK(self);
        const gboolean flushStop = self->flushStopPending;
        const gboolean resetTime = self->flushStopResetTime;
        GstSegment segment = self->subtitleSegment;
        self->segmentPending = FALSE;
        self->flushStopPending = FALSE;
        GST_OBJECT_UNLOCK(self);
        // Goes out first because the earlier flush-start left the pad flushing, and it refuses
        // other data until the flush-stop. Caps and segment must then precede the first gap or
        // buffer.
        if (flushStop)
            gst_pad_push_event(self->subtitleSrc, gst_event_new_flush_stop(resetTime));
        if (data)
            subtitle_source_send_caps(self, *data);
        if (!gst_pad_push_event(self->subtitleSrc, gst_event_new_segment(&segment)))
            goto end;

        // 0 stands for "not set yet"; the first cue inside the segment moves it to the segment's
        // start.
        GstClockTime position = 0;
        for (auto it = snapshot.begin(); it != snapshot.end();) {
            GstBuffer* buffer = *it;
            GST_OBJECT_LOCK(self);
            if (self->segmentPending) {
                GST_OBJECT_UNLOCK(self);
                goto restart;
            }
            if (self->eos) {
                GST_OBJECT_UNLOCK(self);
                goto end;
            }
            GST_OBJECT_UNLOCK(self);
            const GstClockTime pts = GST_BUFFER_PTS(buffer);
            const GstClockTime duration = GST_BUFFER_DURATION(buffer);
            if (!GST_CLOCK_TIME_IS_VALID(pts) || !GST_CLOCK_TIME_IS_VALID(duration)) {
                GST_WARNING_OBJECT(self, "Subtitle buffer has invalid PTS or duration, skipping.");
                ++it;
                continue;
            }
            guint64 clippedStart = 0, clippedStop = 0;
            // Cues outside the segment are skipped and one that straddles its start is cut: with a
            // segment from 10 s, a cue from 8 s to 12 s becomes 10 s to 12 s.
            if (!gst_segment_clip(&segment, GST_FORMAT_TIME, pts, pts + duration, &clippedStart, &clippedStop)) {
                ++it;
                continue;
            }
            if (position == 0)
                position = segment.start;
            // The start of what is due now. If the previous cue ended at 6 s and this one overlaps
            // it from 4 s, that is 4 s.
            const GstClockTime mark = std::min<GstClockTime>(position, clippedStart);
            gboolean gapPushed = FALSE;
            // The space before a cue is filled in steps, and the same cue is looked at again after
            // each. From 10 s to a cue at 11.2 s the gaps last 0.5 s, 0.5 s and 0.2 s; then
            // position equals the cue's start and the cue itself is pushed.
            if (clippedStart > position) {
                const GstClockTime gap = std::min<GstClockTime>(clippedStart - position, kGapDuration);
                if (!gst_pad_push_event(self->subtitleSrc, gst_event_new_gap(position, gap)))
                    goto end;
                position += gap;
                gapPushed = TRUE;
            }
            GST_OBJECT_LOCK(self);
            // A segment or EOS that is already flagged has had its broadcast, which would not end
            // a wait begun now.
            if (subtitle_source_too_far_ahead(self, mark) && !self->segmentPending && !self->eos) {
                subtitle_source_wait(self);
                GST_OBJECT_UNLOCK(self);
                continue;
            }
            GST_OBJECT_UNLOCK(self);
            if (gapPushed)
                continue;
            // Later passes use the same buffers, so the clipped times go on a copy and a seek back
            // finds the full times again. The push takes the copy over even when it fails.
            GstBuffer* copy = gst_buffer_copy(buffer);
            GST_BUFFER_PTS(copy) = clippedStart;
            GST_BUFFER_DURATION(copy) = clippedStop - clippedStart;
            const GstFlowReturn result = gst_pad_push(self->subtitleSrc, copy);
            if (result != GST_FLOW_OK) {
                // Flushing is the normal end of a pass at a seek or shutdown.
                if (result != GST_FLOW_FLUSHING)
                    GST_WARNING_OBJECT(self, "Pushing subtitle buffer returned error %i", result);
                goto end;
            }
            position = clippedStop;
            ++it;
        }
        // If no cue lay in the segment, position is still 0, and the gaps have to begin at the
        // segment's start.
        position = std::max<GstClockTime>(position, segment.start);
        for (;;) {
            GST_OBJECT_LOCK(self);
            const gboolean eos = self->eos;
            GST_OBJECT_UNLOCK(self);
            if (eos)
                goto end;
            if (!gst_pad_push_event(self->subtitleSrc, gst_event_new_gap(position, kGapDuration)))
                goto end;
            position += kGapDuration;
            GST_OBJECT_LOCK(self);
            // Each video buffer ends the wait, whether or not it has brought the video near
            // enough, so the condition is tested again.
            while (!self->segmentPending && !self->eos && subtitle_source_too_far_ahead(self, position))
                subtitle_source_wait(self);
            const gboolean pending = self->segmentPending;
            GST_OBJECT_UNLOCK(self);
            if (pending)
                goto restart;
        }
    }

end:
    // Pausing only keeps the function from being called again; this call still runs on to send
    // EOS, and does so only when the video has ended. After a failed push alone, a later segment
    // or video buffer can resume the task.
    gst_pad_pause_task(self->subtitleSrc);
    GST_OBJECT_LOCK(self);
    const gboolean eos = self->eos;
    GST_OBJECT_UNLOCK(self);
    if (eos)
        gst_pad_push_event(self->subtitleSrc, gst_event_new_eos());
}

static GstFlowReturn subtitle_source_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    SubtitleSource* self = SUBTITLE_SOURCE(parent);
    GST_OBJECT_LOCK(self);
    // A buffer without a PTS leaves the last known time in place.
    if (self->videoSegment.format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID(buffer))
        self->videoRunningTime = gst_segment_to_running_time(&self->videoSegment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    g_cond_broadcast(&self->cond);
    GST_OBJECT_UNLOCK(self);
    // Repeated for each buffer to revive a task that paused after a failed push, or just as the
    // segment event tried to start it.
    subtitle_source_start_task(self);
    return gst_pad_push(self->videoSrc, buffer);
}

static gboolean subtitle_source_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    SubtitleSource* self = SUBTITLE_SOURCE(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
        // Sent before the broadcast, so that a task woken from its wait finds the pad flushing,
        // fails its next push and pauses.
        gst_pad_push_event(self->subtitleSrc, gst_event_new_flush_start());
        GST_OBJECT_LOCK(self);
        self->videoRunningTime = GST_CLOCK_TIME_NONE;
        g_cond_broadcast(&self->cond);
        GST_OBJECT_UNLOCK(self);
        break;
    case GST_EVENT_FLUSH_STOP: {
        gboolean resetTime = TRUE;
        gst_event_parse_flush_stop(event, &resetTime);
        // Only noted here. The task sends it when it next begins a pass, which keeps flush-stop,
        // caps and segment in order on the subtitle pad.
        GST_OBJECT_LOCK(self);
        self->flushStopResetTime = resetTime;
        self->flushStopPending = TRUE;
        GST_OBJECT_UNLOCK(self);
        break;
    }
    case GST_EVENT_STREAM_START: {
        // The subtitle pad needs a stream-start of its own; the shared group id marks the stream
        // as belonging with the video.
        GstEvent* start = gst_event_new_stream_start("subtitlestream");
        guint group = 0;
        if (gst_event_parse_group_id(event, &group))
            gst_event_set_group_id(start, group);
        gst_pad_push_event(self->subtitleSrc, start);
        break;
    }
    case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        GST_OBJECT_LOCK(self);
        // Cues counted in frames need the frame rate to get times. Caps come before the segment,
        // so this is done before the segment event starts the task. A rate of 0/1, used for
        // variable frame rates, converts nothing.
        if (self->data && !self->data->isTimeBased()) {
            GstVideoInfo info;
            gint numerator = 0, denominator = 0;
            const GstStructure* structure = gst_caps_get_structure(caps, 0);
            if (gst_video_info_from_caps(&info, caps)) {
                numerator = info.fps_n;
                denominator = info.fps_d;
            } else {
                gst_structure_get_fraction(structure, "framerate", &numerator, &denominator);
            }
            if (numerator > 0 && denominator > 0)
                self->data->convertFramesToTime(numerator, denominator);
            else
                GST_WARNING_OBJECT(self, "Unknown video framerate, subtitles will not be displayed.");
        }
        GST_OBJECT_UNLOCK(self);
        // The push takes the event over, so it must not go on to the default handler as well.
        return gst_pad_push_event(self->videoSrc, event);
    }
    case GST_EVENT_SEGMENT: {
        GST_OBJECT_LOCK(self);
        self->eos = FALSE;
        gst_event_copy_segment(event, &self->videoSegment);
        gst_segment_init(&self->subtitleSegment, GST_FORMAT_TIME);
        // Cue times are stream times, so start and time are the same. A video segment with start
        // 100 s and time 30 s gives a subtitle segment from 30 s; a cue at 42 s then has running
        // time 12 s, like the video frame stamped 112 s at normal rate and with no base.
        if (self->videoSegment.format == GST_FORMAT_TIME) {
            self->subtitleSegment.start = self->videoSegment.time;
            self->subtitleSegment.time = self->videoSegment.time;
            self->subtitleSegment.position = self->videoSegment.time;
        }
        self->segmentPending = TRUE;
        // Lets the task run up to the lead time before the first buffer of the segment arrives.
        self->videoRunningTime = 0;
        g_cond_broadcast(&self->cond);
        GST_OBJECT_UNLOCK(self);
        subtitle_source_start_task(self);
        break;
    }
    case GST_EVENT_EOS:
        GST_OBJECT_LOCK(self);
        // The default handler takes the event to "video_src" only; the task, woken here, sends EOS
        // on the subtitle pad itself.
        self->eos = TRUE;
        self->videoRunningTime = GST_CLOCK_TIME_NONE;
        g_cond_broadcast(&self->cond);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

// Links the two video pads with each other. Default event handling follows these links, so the
// video's segment, flush and EOS events stay off "subtitle_src", where this element sends its own.
static GstIterator* subtitle_source_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    SubtitleSource* self = SUBTITLE_SOURCE(parent);
    GstPad* other = pad == self->videoSink ? self->videoSrc : pad == self->videoSrc ? self->videoSink : nullptr;
    if (!other)
        return nullptr;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_PAD);
    g_value_set_object(&value, other);
    GstIterator* iterator = gst_iterator_new_single(GST_TYPE_PAD, &value);
    g_value_unset(&value);
    return iterator;
}

// Clearing the video time ends a wait. The join must be made without the object lock, because the
// task takes that lock on its way out.
static void subtitle_source_stop(SubtitleSource* self, gboolean join)
{
    GST_OBJECT_LOCK(self);
    self->videoRunningTime = GST_CLOCK_TIME_NONE;
    g_cond_broadcast(&self->cond);
    GST_OBJECT_UNLOCK(self);
    if (join)
        gst_pad_stop_task(self->subtitleSrc);
}

static GstStateChangeReturn subtitle_source_change_state(GstElement* element, GstStateChange transition)
{
    SubtitleSource* self = SUBTITLE_SOURCE(element);
    // A task waiting for the video leaves its wait before the pads are deactivated.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
        subtitle_source_stop(self, FALSE);
    // Deactivating the pads makes a push in progress return, which is why the task is joined only
    // afterwards.
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(subtitle_source_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY || transition == GST_STATE_CHANGE_READY_TO_NULL)
        subtitle_source_stop(self, TRUE);
    return result;
}

static void subtitle_source_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    SubtitleSource* self = SUBTITLE_SOURCE(object);
    switch (id) {
    case PROP_SUBTITLE: {
        SubtitleData* data = static_cast<SubtitleData*>(g_value_get_pointer(value));
        // Retained before the old data is released, so that setting the same pointer again does
        // not free it.
        if (data)
            data->retain();
        GST_OBJECT_LOCK(self);
        SubtitleData* old = self->data;
        self->data = data;
        GST_OBJECT_UNLOCK(self);
        if (old)
            old->release();
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void subtitle_source_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    SubtitleSource* self = SUBTITLE_SOURCE(object);
    switch (id) {
    case PROP_SUBTITLE:
        GST_OBJECT_LOCK(self);
        // The pointer comes without a reference; a caller that keeps it must retain the data.
        g_value_set_pointer(value, self->data);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void subtitle_source_finalize(GObject* object)
{
    SubtitleSource* self = SUBTITLE_SOURCE(object);
    if (self->data)
        self->data->release();
    self->data = nullptr;
    g_cond_clear(&self->cond);
    G_OBJECT_CLASS(subtitle_source_parent_class)->finalize(object);
}

static void subtitle_source_class_init(SubtitleSourceClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gobjectClass->set_property = subtitle_source_set_property;
    gobjectClass->get_property = subtitle_source_get_property;
    gobjectClass->finalize = subtitle_source_finalize;
    g_object_class_install_property(gobjectClass, PROP_SUBTITLE,
        g_param_spec_pointer("subtitle", "Subtitle Data", "Pointer to SubtitleData instance (transfer none)",
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    elementClass->change_state = GST_DEBUG_FUNCPTR(subtitle_source_change_state);
    gst_element_class_add_static_pad_template(elementClass, &subtitle_source_video_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &subtitle_source_video_src_template);
    // This template can't be a static one, because its caps string is fetched at run time.
    GstCaps* subtitleCaps = gst_caps_from_string(Ombrik::Talveen::Subtitles::supportedSubtitleMimeTypes().c_str());
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("subtitle_src", GST_PAD_SRC, GST_PAD_ALWAYS, subtitleCaps));
    gst_caps_unref(subtitleCaps);
    gst_element_class_set_static_metadata(elementClass, "SubtitleSource", "source", "Subtitle Stream Source", "Ombrik");
}

static void subtitle_source_init(SubtitleSource* self)
{
    // GObject hands the instance over zero-filled, so the flags not set here start as FALSE.
    g_cond_init(&self->cond);
    self->data = nullptr;
    self->videoRunningTime = GST_CLOCK_TIME_NONE;
    self->flushStopResetTime = TRUE;
    gst_segment_init(&self->videoSegment, GST_FORMAT_TIME);
    gst_segment_init(&self->subtitleSegment, GST_FORMAT_TIME);

    self->videoSink = gst_pad_new_from_static_template(&subtitle_source_video_sink_template, "video_sink");
    gst_pad_set_chain_function(self->videoSink, GST_DEBUG_FUNCPTR(subtitle_source_chain));
    gst_pad_set_event_function(self->videoSink, GST_DEBUG_FUNCPTR(subtitle_source_sink_event));
    gst_pad_set_iterate_internal_links_function(self->videoSink, GST_DEBUG_FUNCPTR(subtitle_source_iterate_internal_links));
    // Video buffers are passed on as they are, so upstream can allocate them the way downstream
    // asks.
    GST_PAD_SET_PROXY_ALLOCATION(self->videoSink);
    gst_element_add_pad(GST_ELEMENT(self), self->videoSink);

    self->videoSrc = gst_pad_new_from_static_template(&subtitle_source_video_src_template, "video_src");
    gst_pad_set_iterate_internal_links_function(self->videoSrc, GST_DEBUG_FUNCPTR(subtitle_source_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->videoSrc);
    GST_PAD_SET_PROXY_ALLOCATION(self->videoSrc);
    gst_element_add_pad(GST_ELEMENT(self), self->videoSrc);

    GstPadTemplate* subtitleTemplate = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "subtitle_src");
    self->subtitleSrc = gst_pad_new_from_template(subtitleTemplate, "subtitle_src");
    // Once caps are set, a caps query on this pad returns just those.
    gst_pad_use_fixed_caps(self->subtitleSrc);
    gst_element_add_pad(GST_ELEMENT(self), self->subtitleSrc);
}

static gboolean subtitle_source_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(subtitle_source_debug, "subtitlesource", 0, "Subtitle Stream Source");
    // Rank NONE keeps the element out of autoplugging; a pipeline has to name it.
    return gst_element_register(plugin, "subtitlesource", GST_RANK_NONE, SUBTITLE_SOURCE_TYPE);
}

gboolean gst_plugin_subtitlesource_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "subtitlesource", "Subtitle Stream Source",
        subtitle_source_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
