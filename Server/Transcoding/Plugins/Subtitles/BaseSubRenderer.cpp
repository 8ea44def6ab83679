// The synchronisation of video frames and subtitle buffers for the burn-in elements. Lock
// order: the object lock, then (inside the subclass) its renderer lock; pushes happen with the
// object lock released.

#include "Server/Transcoding/Plugins/Subtitles/BaseSubRenderer.h"

// The logging macros below write to this category, which base_sub_renderer_get_type initialises
// when the type is first registered.
GST_DEBUG_CATEGORY_STATIC(base_sub_renderer_debug);
#define GST_CAT_DEFAULT base_sub_renderer_debug

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_ENABLED };

// Set in class_init; change_state and finalize chain up through it.
static GstElementClass* parent_class = nullptr;

#define BASE_SUB_RENDERER_LOCK(self) GST_OBJECT_LOCK(self)
#define BASE_SUB_RENDERER_UNLOCK(self) GST_OBJECT_UNLOCK(self)
// Gives up the object lock while asleep and holds it again on return. The state may have changed
// by then, and wake-ups can be spurious, so both callers test their conditions again in a loop.
#define BASE_SUB_RENDERER_WAIT(self) g_cond_wait(&(self)->cond, GST_OBJECT_GET_LOCK(self))
// Wakes all waiters, because the two chain functions share one condition variable but wait for
// opposite things: the video side for a filled slot, the subtitle side for an empty one.
#define BASE_SUB_RENDERER_BROADCAST(self) g_cond_broadcast(&(self)->cond)

// Needs the object lock held. It drops the slot's reference and wakes the subtitle thread, which
// may be blocked with the next buffer; calling it on an empty slot is harmless and still wakes the
// waiters.
static void base_sub_renderer_pop_subtitle(BaseSubRenderer* self)
{
    if (self->subtitleBuffer) {
        gst_buffer_unref(self->subtitleBuffer);
        self->subtitleBuffer = nullptr;
    }
    BASE_SUB_RENDERER_BROADCAST(self);
}

// Running times of a buffer's interval after clipping it to the segment; false outside it.
static gboolean base_sub_renderer_running_times(const GstSegment* segment, GstClockTime pts, GstClockTime duration,
                                                GstClockTime* start, GstClockTime* end)
{
    guint64 clippedStart = 0, clippedStop = 0;
    // A buffer without duration counts as open-ended, and its end may come out as
    // GST_CLOCK_TIME_NONE.
    const GstClockTime stop = GST_CLOCK_TIME_IS_VALID(duration) ? pts + duration : GST_CLOCK_TIME_NONE;
    // With a segment starting at 10 s, rate 1 and base 0, a buffer from 9 s to 12 s is clipped to
    // 10 to 12 s and gives running times 0 to 2 s. On false the outputs stay unwritten, so callers
    // must not read them.
    if (!gst_segment_clip(segment, GST_FORMAT_TIME, pts, stop, &clippedStart, &clippedStop))
        return FALSE;
    *start = gst_segment_to_running_time(segment, GST_FORMAT_TIME, clippedStart);
    *end = GST_CLOCK_TIME_IS_VALID(clippedStop) ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, clippedStop)
                                                : GST_CLOCK_TIME_NONE;
    return TRUE;
}

// Called and returning with the object lock held; releases it around the push.
static GstFlowReturn base_sub_renderer_render_and_push(BaseSubRenderer* self, GstBuffer* buffer, GstClockTime start,
                                                       GstClockTime end)
{
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);
    // The hook takes over the frame and may hand back a different buffer, which is pushed in its
    // place. It runs under the object lock, which is not recursive, so it must not take that lock
    // itself.
    if (klass->render_subtitles)
        buffer = klass->render_subtitles(self, buffer, start, end);
    // A push can block for long downstream. With the lock held, the subtitle thread, flush events
    // and the "enabled" property would all be stuck behind it.
    BASE_SUB_RENDERER_UNLOCK(self);
    const GstFlowReturn result = gst_pad_push(self->src, buffer);
    BASE_SUB_RENDERER_LOCK(self);
    return result;
}

// Owns the incoming frame and keeps it until it is pushed or dropped. After the entry checks, the
// loop judges the whole state afresh on each pass, since every wait lets other threads change it.
static GstFlowReturn base_sub_renderer_video_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);
    BASE_SUB_RENDERER_LOCK(self);
    // Without a PTS the frame has no place on the time line shared with the subtitles. GST_FLOW_OK
    // drops just this one and lets the stream go on.
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) {
        BASE_SUB_RENDERER_UNLOCK(self);
        GST_WARNING_OBJECT(self, "Received video buffer without PTS. Discarding.");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    if (self->videoEos) {
        BASE_SUB_RENDERER_UNLOCK(self);
        GST_WARNING_OBJECT(self, "Received video buffer after EOS");
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    GstClockTime duration = GST_BUFFER_DURATION(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(duration)) {
        // A numerator of 0 means an unknown or variable rate and would also be a division by zero.
        // At 25/1 the duration becomes 1 s × 1 / 25 = 40 ms.
        if (self->videoInfo.fps_n != 0 && self->videoInfo.fps_d != 0) {
            duration = gst_util_uint64_scale_int(GST_SECOND, self->videoInfo.fps_d, self->videoInfo.fps_n);
        } else {
            BASE_SUB_RENDERER_UNLOCK(self);
            GST_WARNING_OBJECT(self, "Received video buffer without duration and don't know the framerate. Discarding");
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
    }
    GstClockTime videoStart = 0, videoEnd = 0;
    // From here on frame and subtitle are compared in running time, as the two pads may have
    // segments with different starts.
    if (!base_sub_renderer_running_times(&self->videoSegment, GST_BUFFER_PTS(buffer), duration, &videoStart, &videoEnd)) {
        BASE_SUB_RENDERER_UNLOCK(self);
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }

    GstFlowReturn result = GST_FLOW_OK;
    for (;;) {
        // Tested first on each pass, so that a thread woken by a flush or by shutdown leaves
        // without touching the queue.
        if (self->videoFlushing) {
            gst_buffer_unref(buffer);
            result = GST_FLOW_FLUSHING;
            break;
        }
        if (self->videoEos) {
            GST_WARNING_OBJECT(self, "Received video buffer after EOS. Discarding.");
            gst_buffer_unref(buffer);
            break;
        }
        // The frame passes unrendered and a queued subtitle stays in its slot. Once rendering is
        // enabled again, one that has ended meanwhile is removed by the test for old subtitles
        // below.
        if (!self->enabled) {
            BASE_SUB_RENDERER_UNLOCK(self);
            result = gst_pad_push(self->src, buffer);
            BASE_SUB_RENDERER_LOCK(self);
            break;
        }
        if (self->subtitleBuffer) {
            GstBuffer* subtitle = self->subtitleBuffer;
            GstClockTime subtitleStart = 0, subtitleEnd = 0;
            // The end of a subtitle is exclusive: one that ends at 2.00 s is already too old for a
            // frame starting at 2.00 s. One that no longer lies in its segment goes the same way.
            if (!base_sub_renderer_running_times(&self->subtitleSegment, GST_BUFFER_PTS(subtitle), GST_BUFFER_DURATION(subtitle),
                                                 &subtitleStart, &subtitleEnd)
                || subtitleEnd <= videoStart) {
                GST_LOG_OBJECT(self, "Subtitle too old, discarding");
                base_sub_renderer_pop_subtitle(self);
                continue;
            }
            // The subtitle starts only after this frame, so it stays queued for a later one. For a
            // frame from 1.00 s to 1.04 s, a subtitle starting at exactly 1.04 s falls in this
            // case.
            if (subtitleStart >= videoEnd) {
                result = base_sub_renderer_render_and_push(self, buffer, videoStart, videoEnd);
                break;
            }
            // The hook gets running times, not the buffer's own timestamps. The slot's reference
            // is dropped right after, so a subclass that keeps the buffer needs a reference of its
            // own.
            if (klass->process_subtitle)
                klass->process_subtitle(self, subtitle, subtitleStart, subtitleEnd);
            const GstClockTime until = GST_BUFFER_PTS(subtitle) + GST_BUFFER_DURATION(subtitle);
            // Only moves forward here: at 5 s, a subtitle lasting until 4 s changes nothing, while
            // one lasting until 7 s moves it to 7 s. The value is in timestamps of the subtitle
            // segment, not in running time.
            if (!GST_CLOCK_TIME_IS_VALID(self->coveredUntil) || until > self->coveredUntil)
                self->coveredUntil = until;
            base_sub_renderer_pop_subtitle(self);
            // A waiting subtitle thread already holds the next buffer, which may overlap this
            // frame too, so the frame is held back until that one has been examined. Otherwise it
            // can go out now.
            if (!self->subtitleWaiting) {
                result = base_sub_renderer_render_and_push(self, buffer, videoStart, videoEnd);
                break;
            }
            continue;
        }
        // The slot is empty here. The frame waits as long as a subtitle for it could still arrive,
        // which is ruled out after the end of the subtitle stream or during its flush.
        gboolean wait = !self->subtitleEos && !self->subtitleFlushing;
        if (self->coverOpen)
            wait = FALSE;
        else if (GST_CLOCK_TIME_IS_VALID(self->coveredUntil)) {
            // Converted on each pass, because coveredUntil is kept in segment timestamps. With a
            // frame ending at 1.04 s, coverage up to 3 s lets it go, while coverage up to 1.02 s
            // makes it wait.
            const GstClockTime covered =
                gst_segment_to_running_time(&self->subtitleSegment, GST_FORMAT_TIME, self->coveredUntil);
            if (GST_CLOCK_TIME_IS_VALID(covered) && covered >= videoEnd)
                wait = FALSE;
        }
        // A subtitle thread about to queue its buffer is examined against this frame too.
        if (self->subtitleWaiting && !self->subtitleEos && !self->subtitleFlushing)
            wait = TRUE;
        // With nothing linked to the subtitle pad no buffer would come to end the wait, so video
        // runs on alone.
        if (!gst_pad_is_linked(self->subtitleSink) || !wait) {
            result = base_sub_renderer_render_and_push(self, buffer, videoStart, videoEnd);
            break;
        }
        BASE_SUB_RENDERER_WAIT(self);
    }
    BASE_SUB_RENDERER_UNLOCK(self);
    return result;
}

// Owns the incoming buffer until it lies in the slot. As the slot holds one buffer, a second
// blocks here until the video side has removed the first, which keeps the subtitle stream from
// running far ahead.
static GstFlowReturn base_sub_renderer_subtitle_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);
    // Both values are required, since the code below and the video side add them up without
    // checking again.
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DURATION_IS_VALID(buffer)) {
        GST_WARNING_OBJECT(self, "Received subtitle buffer without PTS or duration. Discarding.");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    BASE_SUB_RENDERER_LOCK(self);
    if (self->subtitleEos) {
        BASE_SUB_RENDERER_UNLOCK(self);
        GST_WARNING_OBJECT(self, "Received subtitle buffer after EOS");
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    guint64 clippedStart = 0, clippedStop = 0;
    if (!gst_segment_clip(&self->subtitleSegment, GST_FORMAT_TIME, pts, pts + GST_BUFFER_DURATION(buffer), &clippedStart,
                          &clippedStop)) {
        BASE_SUB_RENDERER_UNLOCK(self);
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    // With a segment starting at 10 s, a buffer from 9 s to 12 s becomes PTS 10 s with a duration
    // of 2 s. The buffer may be shared, so it has to be made writable first, which can replace it
    // with a copy.
    if (clippedStart != pts || clippedStop != pts + GST_BUFFER_DURATION(buffer)) {
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = clippedStart;
        GST_BUFFER_DURATION(buffer) = clippedStop - clippedStart;
    }
    while (self->subtitleBuffer || self->subtitleFlushing) {
        if (self->subtitleFlushing) {
            // Takes back the promise of a further buffer; left set, it could make the video thread
            // wait for one that has just been dropped.
            self->subtitleWaiting = FALSE;
            BASE_SUB_RENDERER_UNLOCK(self);
            gst_buffer_unref(buffer);
            return GST_FLOW_FLUSHING;
        }
        // Tells the video thread that another buffer follows as soon as the slot is free. It stays
        // set until the buffer is queued or the pad is flushed.
        self->subtitleWaiting = TRUE;
        BASE_SUB_RENDERER_WAIT(self);
    }
    self->subtitleSegment.position = GST_BUFFER_PTS(buffer);
    // This buffer ends an open gap: the stream is now known to be complete up to its start and no
    // further.
    if (self->coverOpen) {
        self->coverOpen = FALSE;
        self->coveredUntil = GST_BUFFER_PTS(buffer);
    }
    // The slot takes over the reference, and base_sub_renderer_pop_subtitle releases it. The
    // broadcast wakes a frame waiting for this buffer.
    self->subtitleBuffer = buffer;
    self->subtitleWaiting = FALSE;
    BASE_SUB_RENDERER_BROADCAST(self);
    BASE_SUB_RENDERER_UNLOCK(self);
    return GST_FLOW_OK;
}

// The events handled by name are consumed here and not sent on, as the source pad follows the
// stream state of the video input alone.
static gboolean base_sub_renderer_subtitle_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
        BASE_SUB_RENDERER_LOCK(self);
        // Releases both sides: a blocked subtitle chain returns GST_FLOW_FLUSHING, and a waiting
        // frame no longer counts on a subtitle.
        self->subtitleFlushing = TRUE;
        BASE_SUB_RENDERER_BROADCAST(self);
        BASE_SUB_RENDERER_UNLOCK(self);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_STOP:
        BASE_SUB_RENDERER_LOCK(self);
        self->subtitleFlushing = FALSE;
        self->subtitleEos = FALSE;
        // Removes what was queued before the flush, so that it is not matched against the segment
        // that follows.
        base_sub_renderer_pop_subtitle(self);
        gst_segment_init(&self->subtitleSegment, GST_FORMAT_TIME);
        BASE_SUB_RENDERER_UNLOCK(self);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        // Called without the object lock. A subclass without this hook accepts any caps.
        const gboolean result = klass->set_subtitle_caps ? klass->set_subtitle_caps(self, caps) : TRUE;
        gst_event_unref(event);
        return result;
    }
    case GST_EVENT_SEGMENT: {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        gboolean result = TRUE;
        BASE_SUB_RENDERER_LOCK(self);
        self->subtitleEos = FALSE;
        // Other formats cannot be turned into running time, so they are refused and the previous
        // segment stays.
        if (segment->format == GST_FORMAT_TIME) {
            gst_segment_copy_into(segment, &self->subtitleSegment);
            // The old coverage was measured in timestamps of the previous segment and says nothing
            // about the new one.
            self->coveredUntil = GST_CLOCK_TIME_NONE;
            self->coverOpen = FALSE;
            BASE_SUB_RENDERER_BROADCAST(self);
        } else {
            result = FALSE;
        }
        BASE_SUB_RENDERER_UNLOCK(self);
        if (!result)
            GST_WARNING_OBJECT(self, "Received non-time segment event on subtitle input");
        gst_event_unref(event);
        return result;
    }
    case GST_EVENT_EOS:
        BASE_SUB_RENDERER_LOCK(self);
        // Frames stop waiting for subtitles from now on. One still in the slot stays there and is
        // matched as usual.
        self->subtitleEos = TRUE;
        BASE_SUB_RENDERER_BROADCAST(self);
        BASE_SUB_RENDERER_UNLOCK(self);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_GAP: {
        GstClockTime timestamp = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
        gst_event_parse_gap(event, &timestamp, &duration);
        BASE_SUB_RENDERER_LOCK(self);
        if (GST_CLOCK_TIME_IS_VALID(timestamp) && GST_CLOCK_TIME_IS_VALID(duration)) {
            // A gap states that no subtitle comes in its interval: one at 4 s lasting 2 s lets
            // frames pass up to 6 s without a buffer.
            self->coveredUntil = timestamp + duration;
            self->coverOpen = FALSE;
        } else {
            // Without a duration the gap says nothing about its end: frames pass until the next
            // subtitle buffer comes.
            self->coverOpen = TRUE;
        }
        BASE_SUB_RENDERER_BROADCAST(self);
        BASE_SUB_RENDERER_UNLOCK(self);
        gst_event_unref(event);
        return TRUE;
    }
    default:
        if (klass->subtitle_event && klass->subtitle_event(self, event))
            return FALSE;
        return gst_pad_event_default(pad, parent, event);
    }
}

// Unlike subtitle events, most video events go on downstream after the state here has been
// updated; caps take a path of their own.
static gboolean base_sub_renderer_video_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
        BASE_SUB_RENDERER_LOCK(self);
        // Set before the event travels on, so that a frame blocked in the chain function is let
        // go. Clearing the EOS flag lets frames be accepted again after the flush.
        self->videoFlushing = TRUE;
        self->videoEos = FALSE;
        BASE_SUB_RENDERER_BROADCAST(self);
        BASE_SUB_RENDERER_UNLOCK(self);
        break;
    case GST_EVENT_FLUSH_STOP:
        BASE_SUB_RENDERER_LOCK(self);
        // Runs under the object lock, as render_subtitles and process_subtitle do, so the three
        // hooks never overlap.
        if (klass->flush_subtitles)
            klass->flush_subtitles(self);
        self->videoFlushing = FALSE;
        gst_segment_init(&self->videoSegment, GST_FORMAT_TIME);
        BASE_SUB_RENDERER_UNLOCK(self);
        break;
    case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        GstVideoInfo info;
        if (!gst_video_info_from_caps(&info, caps)) {
            GST_WARNING_OBJECT(self, "Couldn't get video info from caps.");
            gst_event_unref(event);
            return FALSE;
        }
        // The subclass is asked first and without the lock; if it refuses, the stored video info
        // stays as it was.
        if (klass->set_video_caps && !klass->set_video_caps(self, caps, &info)) {
            gst_event_unref(event);
            return FALSE;
        }
        BASE_SUB_RENDERER_LOCK(self);
        self->videoInfo = info;
        BASE_SUB_RENDERER_UNLOCK(self);
        // This sends a caps event of its own from the source pad, so the received one is released
        // and not forwarded.
        const gboolean result = gst_pad_set_caps(self->src, caps);
        gst_event_unref(event);
        return result;
    }
    case GST_EVENT_SEGMENT: {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        if (segment->format == GST_FORMAT_TIME) {
            BASE_SUB_RENDERER_LOCK(self);
            // The parsed segment belongs to the event, so its contents are copied before the event
            // is passed on.
            gst_segment_copy_into(segment, &self->videoSegment);
            BASE_SUB_RENDERER_UNLOCK(self);
        } else {
            GST_WARNING_OBJECT(self, "Received segment in non-time format!");
        }
        break;
    }
    case GST_EVENT_EOS:
        BASE_SUB_RENDERER_LOCK(self);
        self->videoEos = TRUE;
        BASE_SUB_RENDERER_UNLOCK(self);
        break;
    default:
        break;
    }
    // A hook that returns TRUE stops the event here. Caps events have returned earlier and are not
    // offered to it.
    if (klass->video_event && klass->video_event(self, event))
        return FALSE;
    return gst_pad_event_default(pad, parent, event);
}

// Links the video sink and the source pad to each other and leaves the subtitle pad without a
// partner. GStreamer's default event handling and the proxied caps queries follow these links, so
// subtitle events do not reach the source pad by that route.
static GstIterator* base_sub_renderer_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);
    GstPad* other = nullptr;
    if (pad == self->src)
        other = self->videoSink;
    else if (pad == self->videoSink)
        other = self->src;
    else
        return nullptr;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_PAD);
    g_value_set_object(&value, other);
    GstIterator* iterator = gst_iterator_new_single(GST_TYPE_PAD, &value);
    // The iterator holds its own copy of the value, so the local reference to the pad is given
    // back.
    g_value_unset(&value);
    return iterator;
}

// Steps for going down run before the parent class acts, and steps for going up run after it has
// succeeded.
static GstStateChangeReturn base_sub_renderer_change_state(GstElement* element, GstStateChange transition)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(element);
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);
    switch (transition) {
    case GST_STATE_CHANGE_READY_TO_NULL:
        if (klass->stop_renderer)
            klass->stop_renderer(self);
        break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        BASE_SUB_RENDERER_LOCK(self);
        // Has to come before the parent call, which deactivates the pads and waits for their
        // streaming threads. A thread still asleep on the condition would block the state change
        // forever.
        self->subtitleFlushing = TRUE;
        self->videoFlushing = TRUE;
        base_sub_renderer_pop_subtitle(self);
        BASE_SUB_RENDERER_UNLOCK(self);
        break;
    default:
        break;
    }
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
    if (result == GST_STATE_CHANGE_FAILURE)
        return result;
    switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
        if (klass->start_renderer)
            klass->start_renderer(self);
        break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        BASE_SUB_RENDERER_LOCK(self);
        // Undoes the flags set on the way down to READY, so that a stopped element can be started
        // again with fresh segments.
        self->subtitleFlushing = FALSE;
        self->videoFlushing = FALSE;
        self->subtitleEos = FALSE;
        self->videoEos = FALSE;
        gst_segment_init(&self->videoSegment, GST_FORMAT_TIME);
        gst_segment_init(&self->subtitleSegment, GST_FORMAT_TIME);
        BASE_SUB_RENDERER_UNLOCK(self);
        break;
    default:
        break;
    }
    return result;
}

static void base_sub_renderer_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(object);
    switch (id) {
    case PROP_ENABLED:
        BASE_SUB_RENDERER_LOCK(self);
        self->enabled = g_value_get_boolean(value);
        // A frame may be waiting for a subtitle; after disabling, it has to wake up and pass
        // through at once.
        BASE_SUB_RENDERER_BROADCAST(self);
        BASE_SUB_RENDERER_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void base_sub_renderer_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(object);
    switch (id) {
    case PROP_ENABLED:
        BASE_SUB_RENDERER_LOCK(self);
        g_value_set_boolean(value, self->enabled);
        BASE_SUB_RENDERER_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

// Nobody else holds a reference by now, so no lock is taken. The parent's finalize comes last
// because it frees the instance.
static void base_sub_renderer_finalize(GObject* object)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(object);
    if (self->subtitleBuffer)
        gst_buffer_unref(self->subtitleBuffer);
    self->subtitleBuffer = nullptr;
    g_cond_clear(&self->cond);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void base_sub_renderer_class_init(gpointer klass, gpointer)
{
    parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    gobjectClass->set_property = base_sub_renderer_set_property;
    gobjectClass->get_property = base_sub_renderer_get_property;
    gobjectClass->finalize = base_sub_renderer_finalize;
    // G_PARAM_CONSTRUCT makes GObject set the default through set_property during construction.
    // That setter uses the condition variable, which instance initialisation has set up by then.
    g_object_class_install_property(gobjectClass, PROP_ENABLED,
        g_param_spec_boolean("enabled", "Enabled", "Whether subtitle rendering is enabled", TRUE,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
    GST_ELEMENT_CLASS(klass)->change_state = GST_DEBUG_FUNCPTR(base_sub_renderer_change_state);
}

// The pad templates come from the concrete class, which instance initialisation gets passed.
static GstPad* base_sub_renderer_make_pad(GstElementClass* klass, const char* name)
{
    // The name serves both as template name and as pad name, so a concrete class must register
    // templates called "video_sink", "subtitle_sink" and "src" before it is instantiated.
    GstPadTemplate* templ = gst_element_class_get_pad_template(klass, name);
    g_return_val_if_fail(templ != nullptr, nullptr);
    GstPad* pad = gst_pad_new_from_template(templ, name);
    gst_pad_set_iterate_internal_links_function(pad, GST_DEBUG_FUNCPTR(base_sub_renderer_iterate_internal_links));
    return pad;
}

// GObject hands over zeroed memory, so the flags start as FALSE and the slot empty; only the other
// fields are set here.
static void base_sub_renderer_init(GTypeInstance* instance, gpointer klass)
{
    BaseSubRenderer* self = reinterpret_cast<BaseSubRenderer*>(instance);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    g_cond_init(&self->cond);
    self->enabled = TRUE;
    // Zero would be a valid time, so "nothing covered yet" has to be written explicitly.
    self->coveredUntil = GST_CLOCK_TIME_NONE;
    gst_segment_init(&self->videoSegment, GST_FORMAT_TIME);
    gst_segment_init(&self->subtitleSegment, GST_FORMAT_TIME);
    gst_video_info_init(&self->videoInfo);

    self->videoSink = base_sub_renderer_make_pad(elementClass, "video_sink");
    gst_pad_set_chain_function(self->videoSink, GST_DEBUG_FUNCPTR(base_sub_renderer_video_chain));
    gst_pad_set_event_function(self->videoSink, GST_DEBUG_FUNCPTR(base_sub_renderer_video_sink_event));
    // Caps and allocation queries on this pad are answered by the elements downstream, so upstream
    // negotiates formats and buffers with them directly.
    GST_PAD_SET_PROXY_CAPS(self->videoSink);
    GST_PAD_SET_PROXY_ALLOCATION(self->videoSink);
    gst_element_add_pad(GST_ELEMENT(self), self->videoSink);

    self->subtitleSink = base_sub_renderer_make_pad(elementClass, "subtitle_sink");
    gst_pad_set_chain_function(self->subtitleSink, GST_DEBUG_FUNCPTR(base_sub_renderer_subtitle_chain));
    gst_pad_set_event_function(self->subtitleSink, GST_DEBUG_FUNCPTR(base_sub_renderer_subtitle_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->subtitleSink);

    self->src = base_sub_renderer_make_pad(elementClass, "src");
    GST_PAD_SET_PROXY_CAPS(self->src);
    gst_element_add_pad(GST_ELEMENT(self), self->src);
}

GType base_sub_renderer_get_type(void)
{
    static gsize type = 0;
    // Lets exactly one thread register the type, while others arriving meanwhile wait for
    // g_once_init_leave to publish it.
    if (g_once_init_enter(&type)) {
        GST_DEBUG_CATEGORY_INIT(base_sub_renderer_debug, "basesubrenderer", 0, "Base Subtitle Renderer");
        GTypeInfo info = {};
        info.class_size = sizeof(BaseSubRendererClass);
        info.class_init = base_sub_renderer_class_init;
        info.instance_size = sizeof(BaseSubRenderer);
        info.instance_init = base_sub_renderer_init;
        // The abstract flag rules out creating this type itself; concrete elements derive from it
        // and fill in the hooks.
        const GType registered = g_type_register_static(GST_TYPE_ELEMENT, "BaseSubRenderer", &info, G_TYPE_FLAG_ABSTRACT);
        g_once_init_leave(&type, registered);
    }
    return type;
}
