// "bufferskip": the buffer adjuster at the head of the transcoding branches. Drops a number of
// buffers or a span of time, ends the stream after a number of buffers, shifts timestamps,
// keeps the first segment, clips to the segment, aligns the first buffer to the segment start,
// forces monotone timestamps and rewrites pixel aspect ratio and frame rate in the caps.
// With its defaults every buffer and event passes unchanged.

#include "Server/Transcoding/Plugins/Other/BufferSkip.h"
#include "Server/Transcoding/Plugins/Other/OppositePad.h"

#include <gst/gst.h>

#include <cstring>
#include <initializer_list>

// Takes a buffer through a fixed sequence of optional steps in the chain function, where a step
// may change its timestamps, drop it or end the stream. The sink event handler records the current
// and the first segment that clipping, alignment and the segment shift rely on, so a segment event
// has to arrive before the buffers it describes. Alignment keeps one buffer back until a later one
// shows whether it is still needed; end of stream sends it, and a flush or shutdown drops it. Some
// properties double as running counters that the chain function changes as it works.
GST_DEBUG_CATEGORY_STATIC(buffer_skip_debug);
#define GST_CAT_DEFAULT buffer_skip_debug

enum {
    PROP_0,
    PROP_AMOUNT,
    PROP_PASS,
    PROP_DURATION,
    PROP_DELAY,
    PROP_FORCE_MONOTONE,
    PROP_RESET_SEGMENT_STOP,
    PROP_ALIGN_FIRST_BUFFER = 8,
    PROP_CLIP,
    PROP_PAR_OVERRIDE,
    PROP_FIX_PAR,
    PROP_FRAMERATE_OVERRIDE,
    PROP_KEEP_ORIGINAL_SEGMENT
};

// The pass counter after its limit was reached.
static const gint buffer_skip_pass_done = -2;

static GstStaticPadTemplate buffer_skip_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate buffer_skip_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

struct GstBufferSkip {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    // Buffers still to be dropped. The chain function counts this down, so reading the property
    // gives the remainder and not the value that was set.
    gint amount;
    // -1 sets no limit, a positive value counts down, and -2, set by the chain function, makes it
    // refuse further buffers. The property's minimum of -1 keeps callers from setting -2
    // themselves.
    gint pass;
    guint64 duration;
    gint64 delay;
    gboolean force_monotone;
    gboolean reset_segment_stop;
    gboolean align_first_buffer;
    gboolean clip;
    gboolean keep_original_segment;
    gboolean fix_par;
    gint par_override_n, par_override_d;
    gint framerate_override_n, framerate_override_d;
    GstClockTime last_end;
    gint buffers_since_segment;
    // The segment last received, with its stop removed if reset-segment-stop is on. An undefined
    // format means that none has arrived since the start or a flush.
    GstSegment segment;
    // First segment since the start or the last flush, kept without a stop so that it does not cut
    // off the later segments mapped onto it.
    GstSegment first_segment;
    GstBuffer* held_buffer;
};

struct GstBufferSkipClass {
    GstElementClass parent_class;
};

#define GST_TYPE_BUFFER_SKIP (gst_buffer_skip_get_type())
#define GST_BUFFER_SKIP(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_BUFFER_SKIP, GstBufferSkip))

GType gst_buffer_skip_get_type(void);
G_DEFINE_TYPE(GstBufferSkip, gst_buffer_skip, GST_TYPE_ELEMENT)

// Shifts a timestamp by the delay, in signed arithmetic. A timestamp pushed before 0 is cut to
// 0 when the buffer still ends after 0, with the duration shortened so that the end stays;
// FALSE when nothing of it is left.
static gboolean buffer_skip_apply_delay(gint64 delay, GstClockTime* timestamp, GstClockTime* duration)
{
    if (!GST_CLOCK_TIME_IS_VALID(*timestamp))
        return TRUE;
    // With a delay of -5 s, a buffer at 3 s lasting 4 s shifts to -2 s and ends at 2 s, so it
    // becomes 0 s lasting 2 s. One lasting 1 s would end at -1 s and is given up, as is one of
    // unknown duration.
    const gint64 shifted = static_cast<gint64>(*timestamp) + delay;
    if (delay >= 0 || shifted >= 0) {
        *timestamp = static_cast<GstClockTime>(shifted);
        return TRUE;
    }
    const bool has_duration = duration && GST_CLOCK_TIME_IS_VALID(*duration);
    const gint64 end = shifted + (has_duration ? static_cast<gint64>(*duration) : 0);
    if (end <= 0)
        return FALSE;
    *timestamp = 0;
    if (has_duration)
        *duration = static_cast<GstClockTime>(end);
    return TRUE;
}

static void buffer_skip_release_held(GstBufferSkip* self)
{
    if (self->held_buffer)
        gst_buffer_unref(self->held_buffer);
    self->held_buffer = nullptr;
}

// Compressed audio cannot be cut at the segment start.
static gboolean buffer_skip_is_compressed_audio(GstBufferSkip* self)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    if (!caps)
        return FALSE;
    gboolean compressed = FALSE;
    if (gst_caps_get_size(caps) > 0) {
        const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        compressed = g_str_has_prefix(name, "audio/") && strcmp(name, "audio/x-raw") != 0;
    }
    gst_caps_unref(caps);
    return compressed;
}

// Clips the buffer to the segment; FALSE when it lies outside and is to be dropped.
static gboolean buffer_skip_clip(GstBufferSkip* self, GstBuffer* buffer, GstClockTime* clipped_start)
{
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    // The end stays unknown without a duration: GST_CLOCK_TIME_NONE is the largest 64-bit value,
    // and adding it would wrap to just before the PTS.
    const guint64 stop = GST_CLOCK_TIME_IS_VALID(duration) ? pts + duration : GST_CLOCK_TIME_NONE;
    guint64 start_out = 0, stop_out = 0;
    if (self->segment.format != GST_FORMAT_TIME)
        return FALSE;
    if (!gst_segment_clip(&self->segment, GST_FORMAT_TIME, pts, stop, &start_out, &stop_out))
        return FALSE;
    // A compressed frame that straddles the segment start is given up whole, while one that
    // crosses the stop is still shortened below.
    if (pts < self->segment.start && buffer_skip_is_compressed_audio(self))
        return FALSE;
    // In a segment from 10 s to 20 s, a buffer at 8 s lasting 4 s becomes 10 s lasting 2 s. The
    // PTS and the duration alone change; the bytes and the DTS stay as they are.
    GST_BUFFER_PTS(buffer) = start_out;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_IS_VALID(stop_out) ? stop_out - start_out : GST_CLOCK_TIME_NONE;
    if (clipped_start)
        *clipped_start = start_out;
    return TRUE;
}

// Moves a valid timestamp by a signed amount and stops at 0, since the type is unsigned and a
// negative result would turn into a huge time. A shift of -90 s turns 105 s into 15 s and 60 s
// into 0.
static GstClockTime buffer_skip_shift(GstClockTime timestamp, gint64 shift)
{
    if (!GST_CLOCK_TIME_IS_VALID(timestamp))
        return timestamp;
    if (shift > 0 || static_cast<gint64>(timestamp) > -shift)
        return static_cast<GstClockTime>(static_cast<gint64>(timestamp) + shift);
    return 0;
}

static GstFlowReturn gst_buffer_skip_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(parent);
    // The steps below write timestamps into the buffer, which needs exclusive ownership; a shared
    // buffer is replaced by a copy here.
    buffer = gst_buffer_make_writable(buffer);

    if (self->keep_original_segment && self->segment.format != GST_FORMAT_UNDEFINED
        && self->first_segment.format != GST_FORMAT_UNDEFINED) {
        // Time minus start is what turns a PTS into stream time, so adding the difference between
        // the two segments keeps the stream time when the buffer is read against the first one.
        // With a first segment starting at 0 for time 0 and a current one starting at 100 s for
        // time 10 s, the shift is -90 s and a PTS of 105 s becomes 15 s.
        const gint64 shift = (static_cast<gint64>(self->segment.time) - static_cast<gint64>(self->segment.start))
            - (static_cast<gint64>(self->first_segment.time) - static_cast<gint64>(self->first_segment.start));
        GST_BUFFER_PTS(buffer) = buffer_skip_shift(GST_BUFFER_PTS(buffer), shift);
        GST_BUFFER_DTS(buffer) = buffer_skip_shift(GST_BUFFER_DTS(buffer), shift);
    }

    if (self->clip && GST_BUFFER_PTS_IS_VALID(buffer) && !buffer_skip_clip(self, buffer, nullptr)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }

    // Until a buffer has been sent for this segment, the latest candidate that lands on the
    // segment start is kept back, and a newer one that lands there too replaces it. With a start
    // of 10 s and buffers at 8 s lasting 3 s, at 10 s and at 11 s, the first is clipped to 10 s
    // and held, the second takes its place, and the third sends the second ahead of itself.
    if (self->align_first_buffer && self->buffers_since_segment == 0) {
        if ((!self->held_buffer || GST_BUFFER_PTS(self->held_buffer) >= GST_BUFFER_PTS(buffer))
            && GST_BUFFER_PTS_IS_VALID(buffer)) {
            GstClockTime clipped_start = GST_CLOCK_TIME_NONE;
            if (!buffer_skip_clip(self, buffer, &clipped_start)) {
                gst_buffer_unref(buffer);
                return GST_FLOW_OK;
            }
            // The first buffer starts late: with a segment start of 10 s, one at 12 s lasting 1 s
            // becomes 10 s lasting 3 s, so the gap is filled and the end stays at 13 s.
            if (clipped_start > self->segment.start) {
                const GstClockTime moved = clipped_start - self->segment.start;
                GST_BUFFER_PTS(buffer) = self->segment.start;
                if (GST_BUFFER_DURATION_IS_VALID(buffer))
                    GST_BUFFER_DURATION(buffer) += moved;
            }
        }
        if (self->held_buffer && GST_BUFFER_PTS(self->held_buffer) == GST_BUFFER_PTS(buffer))
            buffer_skip_release_held(self);
        if (!self->held_buffer) {
            self->held_buffer = buffer;
            return GST_FLOW_OK;
        }
        GstBuffer* held = self->held_buffer;
        self->held_buffer = nullptr;
        gst_pad_push(self->srcpad, held);
        // Counts the held buffer. Once the counter has left 0, alignment rests until the next
        // segment event resets it.
        self->buffers_since_segment++;
    }

    self->buffers_since_segment++;

    gboolean pushed = FALSE;
    // With pass at 3, the first two buffers lower it to 2 and 1 and go on to the steps below. The
    // third is pushed here, and the same call returns EOS so that upstream stops.
    if (self->pass > 0) {
        if (self->pass-- == 1) {
            gst_pad_push(self->srcpad, buffer);
            pushed = TRUE;
            self->pass = buffer_skip_pass_done;
        }
    }
    // Reached by the call that sent the last buffer and by later calls. In the first case the push
    // took the buffer over; in the others it is still owned here and must be released.
    if (self->pass == buffer_skip_pass_done) {
        if (!pushed)
            gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }

    // Comes after the pass limit, so buffers dropped here have already been counted there.
    if (self->amount >= 1) {
        self->amount--;
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }

    if (GST_CLOCK_TIME_IS_VALID(self->duration)) {
        // With 50 ms to skip and buffers of 20 ms, the remainder goes to 30 and 10 ms and the
        // third buffer ends the skipping. That buffer is dropped whole, so 60 ms are gone.
        const GstClockTime length = GST_BUFFER_DURATION(buffer);
        if (length >= self->duration)  // NONE is the largest
            self->duration = GST_CLOCK_TIME_NONE;
        else
            self->duration -= length;
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }

    if (!buffer_skip_apply_delay(self->delay, &GST_BUFFER_PTS(buffer), &GST_BUFFER_DURATION(buffer))) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    // The DTS has no duration to shorten, so a negative result becomes unset and the buffer is
    // still sent.
    if (!buffer_skip_apply_delay(self->delay, &GST_BUFFER_DTS(buffer), nullptr))
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;

    if (self->force_monotone && GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer)) {
        const GstClockTime end = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
        // If the previous buffer ended at 100 ms, one from 90 to 120 ms becomes 100 to 120 ms,
        // while one from 90 to 100 ms adds nothing new and is dropped.
        if (self->last_end > GST_BUFFER_PTS(buffer)) {
            if (end <= self->last_end) {
                GST_WARNING_OBJECT(self, "Buffer completely overlapped by previous buffer. Discarding");
                gst_buffer_unref(buffer);
                return GST_FLOW_OK;
            }
            GST_BUFFER_PTS(buffer) = self->last_end;
            GST_BUFFER_DURATION(buffer) = end - self->last_end;
        }
        self->last_end = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
    }

    return gst_pad_push(self->srcpad, buffer);
}

// Greatest common divisor by Euclid's method: 1000 and 750 give the pairs (750, 250) and (250, 0),
// hence 250.
static gint buffer_skip_gcd(gint a, gint b)
{
    while (b != 0) {
        gint t = a % b;
        a = b;
        b = t;
    }
    return a;
}

static GstEvent* buffer_skip_adjust_caps(GstBufferSkip* self, GstEvent* event)
{
    GstCaps* received = nullptr;
    gst_event_parse_caps(event, &received);
    // The parsed caps belong to the event and may be shared, so the changes go into a copy made
    // before the event is released.
    GstCaps* caps = gst_caps_copy(received);
    const guint32 seqnum = gst_event_get_seqnum(event);
    gst_event_unref(event);
    if (self->par_override_n > 0 && self->par_override_d > 0)
        gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, self->par_override_n, self->par_override_d, nullptr);
    // The default of -1/1 means no override; 0/1 is applied, since it stands for a variable frame
    // rate in caps.
    if (self->framerate_override_n >= 0)
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, self->framerate_override_n, self->framerate_override_d, nullptr);
    gint n = 0, d = 0;
    // Runs after the override, so it also tidies an overridden ratio. The first structure is read,
    // but the result is set on the whole caps.
    if (self->fix_par && gst_caps_get_size(caps) > 0
        && gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "pixel-aspect-ratio", &n, &d)) {
        // A ratio within one percent of square, such as 21845/21836, and a ratio containing 0
        // become 1/1. The tests for 0 come first so that the division is not made with a zero
        // denominator.
        if (n == 0 || d == 0 || ABS(static_cast<gdouble>(n) / d - 1.0) < 0.01) {
            n = d = 1;
        } else {
            // Halving both sides keeps the ratio apart from rounding: 2000/1500 becomes 1000/750,
            // and the divisor 250 then reduces it to 4/3.
            while (n > 1000 || d > 1000) {
                n /= 2;
                d /= 2;
            }
            const gint divisor = buffer_skip_gcd(n, d);
            if (divisor > 1) {
                n /= divisor;
                d /= divisor;
            }
        }
        gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, n, d, nullptr);
    }
    GstEvent* adjusted = gst_event_new_caps(caps);
    gst_event_set_seqnum(adjusted, seqnum);
    gst_caps_unref(caps);
    return adjusted;
}

static gboolean gst_buffer_skip_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT: {
        const GstSegment* received = nullptr;
        gst_event_parse_segment(event, &received);
        const gboolean first = self->first_segment.format == GST_FORMAT_UNDEFINED;
        if (first) {
            gst_segment_copy_into(received, &self->first_segment);
            self->first_segment.stop = GST_CLOCK_TIME_NONE;
        }
        self->buffers_since_segment = 0;
        gst_segment_copy_into(received, &self->segment);
        if (self->reset_segment_stop)
            self->segment.stop = GST_CLOCK_TIME_NONE;
        const guint32 seqnum = gst_event_get_seqnum(event);
        // The segment and the sequence number have been copied by now; received points into the
        // event and must not be used after this.
        gst_event_unref(event);
        // Later segments are swallowed, since downstream keeps the first one and the chain
        // function moves the buffers into it.
        if (self->keep_original_segment && !first)
            return TRUE;
        GstEvent* forward = gst_event_new_segment(self->keep_original_segment ? &self->first_segment : &self->segment);
        gst_event_set_seqnum(forward, seqnum);
        return gst_pad_push_event(self->srcpad, forward);
    }
    // A gap stands for missing data and has to move with the buffers around it. Without a delay
    // the default handler forwards the original event.
    case GST_EVENT_GAP: {
        if (self->delay == 0)
            break;
        GstClockTime timestamp, duration;
        gst_event_parse_gap(event, &timestamp, &duration);
        gst_event_unref(event);
        if (!buffer_skip_apply_delay(self->delay, &timestamp, &duration))
            return TRUE;
        return gst_pad_push_event(self->srcpad, gst_event_new_gap(timestamp, duration));
    }
    case GST_EVENT_CAPS:
        return gst_pad_push_event(self->srcpad, buffer_skip_adjust_caps(self, event));
    case GST_EVENT_FLUSH_STOP:
        // Undefined formats make the next segment event count as the first again.
        gst_segment_init(&self->segment, GST_FORMAT_UNDEFINED);
        gst_segment_init(&self->first_segment, GST_FORMAT_UNDEFINED);
        buffer_skip_release_held(self);
        break;
    case GST_EVENT_EOS:
        // If the stream ends while a buffer is still held, no later one will release it; it has to
        // leave before EOS is forwarded.
        if (self->held_buffer) {
            GstBuffer* held = self->held_buffer;
            self->held_buffer = nullptr;
            gst_pad_push(self->srcpad, held);
        }
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static GstIterator* buffer_skip_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    return opposite_pad_iterate_internal_links(pad, parent);
}

static GstStateChangeReturn gst_buffer_skip_change_state(GstElement* element, GstStateChange transition)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(element);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        buffer_skip_release_held(self);
    return GST_ELEMENT_CLASS(gst_buffer_skip_parent_class)->change_state(element, transition);
}

static void gst_buffer_skip_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(object);
    switch (prop_id) {
    case PROP_AMOUNT: self->amount = g_value_get_int(value); break;
    case PROP_PASS: self->pass = g_value_get_int(value); break;
    case PROP_DURATION: self->duration = g_value_get_uint64(value); break;
    case PROP_DELAY: self->delay = g_value_get_int64(value); break;
    case PROP_FORCE_MONOTONE: self->force_monotone = g_value_get_boolean(value); break;
    case PROP_RESET_SEGMENT_STOP: self->reset_segment_stop = g_value_get_boolean(value); break;
    case PROP_ALIGN_FIRST_BUFFER: self->align_first_buffer = g_value_get_boolean(value); break;
    case PROP_CLIP: self->clip = g_value_get_boolean(value); break;
    case PROP_PAR_OVERRIDE:
        self->par_override_n = gst_value_get_fraction_numerator(value);
        self->par_override_d = gst_value_get_fraction_denominator(value);
        break;
    case PROP_FIX_PAR: self->fix_par = g_value_get_boolean(value); break;
    case PROP_FRAMERATE_OVERRIDE:
        self->framerate_override_n = gst_value_get_fraction_numerator(value);
        self->framerate_override_d = gst_value_get_fraction_denominator(value);
        break;
    case PROP_KEEP_ORIGINAL_SEGMENT: self->keep_original_segment = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

static void gst_buffer_skip_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(object);
    switch (prop_id) {
    case PROP_AMOUNT: g_value_set_int(value, self->amount); break;
    case PROP_PASS: g_value_set_int(value, self->pass); break;
    case PROP_DURATION: g_value_set_uint64(value, self->duration); break;
    case PROP_DELAY: g_value_set_int64(value, self->delay); break;
    case PROP_FORCE_MONOTONE: g_value_set_boolean(value, self->force_monotone); break;
    case PROP_RESET_SEGMENT_STOP: g_value_set_boolean(value, self->reset_segment_stop); break;
    case PROP_ALIGN_FIRST_BUFFER: g_value_set_boolean(value, self->align_first_buffer); break;
    case PROP_CLIP: g_value_set_boolean(value, self->clip); break;
    case PROP_PAR_OVERRIDE: gst_value_set_fraction(value, self->par_override_n, self->par_override_d); break;
    case PROP_FIX_PAR: g_value_set_boolean(value, self->fix_par); break;
    case PROP_FRAMERATE_OVERRIDE: gst_value_set_fraction(value, self->framerate_override_n, self->framerate_override_d); break;
    case PROP_KEEP_ORIGINAL_SEGMENT: g_value_set_boolean(value, self->keep_original_segment); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

static void gst_buffer_skip_finalize(GObject* object)
{
    buffer_skip_release_held(GST_BUFFER_SKIP(object));
    G_OBJECT_CLASS(gst_buffer_skip_parent_class)->finalize(object);
}

static void gst_buffer_skip_class_init(GstBufferSkipClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = gst_buffer_skip_set_property;
    object_class->get_property = gst_buffer_skip_get_property;
    object_class->finalize = gst_buffer_skip_finalize;
    element_class->change_state = GST_DEBUG_FUNCPTR(gst_buffer_skip_change_state);

    // Without G_PARAM_CONSTRUCT the defaults given here are not written to a new object; the
    // instance init has to set the same values itself.
    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_AMOUNT,
        g_param_spec_int("amount", "Amount", "Number of buffers to skip", 0, G_MAXINT, 0, flags));
    g_object_class_install_property(object_class, PROP_PASS,
        g_param_spec_int("pass", "Buffers to pass", "Number of buffers that will be allowed to pass before sending EOS",
            -1, G_MAXINT, -1, flags));
    g_object_class_install_property(object_class, PROP_DURATION,
        g_param_spec_uint64("duration", "Duration to skip", "Duration (GST_CLOCK_TIME) that will be skipped", 0,
            G_MAXUINT64, G_MAXUINT64, flags));
    g_object_class_install_property(object_class, PROP_DELAY,
        g_param_spec_int64("delay", "Buffer delay", "Increase PTS and DTS on buffers by delay (gint64)", G_MININT64,
            G_MAXINT64, 0, flags));
    g_object_class_install_property(object_class, PROP_FORCE_MONOTONE,
        g_param_spec_boolean("force-monotone-timestamps", "Force Monotone Timestamps", nullptr, FALSE, flags));
    g_object_class_install_property(object_class, PROP_RESET_SEGMENT_STOP,
        g_param_spec_boolean("reset-segment-stop", "Reset Segment Stop Time", nullptr, FALSE, flags));
    g_object_class_install_property(object_class, PROP_ALIGN_FIRST_BUFFER,
        g_param_spec_boolean("align-first-buffer",
            "Align first buffer to segment boundary; Also discards all buffers before segment start until the last one;",
            nullptr, FALSE, flags));
    g_object_class_install_property(object_class, PROP_CLIP,
        g_param_spec_boolean("clip", "Clip buffers to segment boundary", nullptr, FALSE, flags));
    g_object_class_install_property(object_class, PROP_PAR_OVERRIDE,
        gst_param_spec_fraction("pixel-aspect-ratio-override", "Override original pixel aspect ratio", nullptr, 0, 1,
            G_MAXINT, 1, 0, 1, flags));
    g_object_class_install_property(object_class, PROP_FIX_PAR,
        g_param_spec_boolean("fix-pixel-aspect-ratio",
            "Try to fix pixel aspect ratio (i.e. 21845/21836 instead of 1/1)", nullptr, FALSE, flags));
    g_object_class_install_property(object_class, PROP_FRAMERATE_OVERRIDE,
        gst_param_spec_fraction("framerate-override", "Override original framerate", nullptr, -1, 1, G_MAXINT, 1, -1, 1,
            flags));
    g_object_class_install_property(object_class, PROP_KEEP_ORIGINAL_SEGMENT,
        g_param_spec_boolean("keep-original-segment",
            "Whether the first segment received should be kept even after subsequent segment events (buffer "
            "timestamps will be adjusted)",
            nullptr, FALSE, flags));

    gst_element_class_set_static_metadata(element_class, "BufferSkip", "Component",
        "Swiss-army knife for buffer adjustments", "Myrtask developers");
    gst_element_class_add_static_pad_template(element_class, &buffer_skip_sink_template);
    gst_element_class_add_static_pad_template(element_class, &buffer_skip_src_template);
}

static void gst_buffer_skip_init(GstBufferSkip* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&buffer_skip_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_buffer_skip_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_buffer_skip_sink_event));
    self->srcpad = gst_pad_new_from_static_template(&buffer_skip_src_template, "src");
    for (GstPad* pad : {self->sinkpad, self->srcpad}) {
        GST_PAD_SET_PROXY_CAPS(pad);
        // Allocation queries go through as well, so upstream can use memory offered by downstream;
        // this element leaves the bytes of the buffers as they are.
        GST_PAD_SET_PROXY_ALLOCATION(pad);
        gst_pad_set_iterate_internal_links_function(pad, GST_DEBUG_FUNCPTR(buffer_skip_iterate_internal_links));
        gst_element_add_pad(GST_ELEMENT(self), pad);
    }
    // These match the property defaults above and must change together with them. The boolean
    // switches are not listed because GObject clears new instances, which leaves them FALSE.
    self->amount = 0;
    self->pass = -1;
    self->duration = GST_CLOCK_TIME_NONE;
    self->delay = 0;
    self->par_override_n = 0;
    self->par_override_d = 1;
    self->framerate_override_n = -1;
    self->framerate_override_d = 1;
    self->last_end = 0;
    self->buffers_since_segment = 0;
    gst_segment_init(&self->segment, GST_FORMAT_UNDEFINED);
    gst_segment_init(&self->first_segment, GST_FORMAT_UNDEFINED);
    self->held_buffer = nullptr;
}

static gboolean buffer_skip_plugin_init(GstPlugin* plugin)
{
    if (!buffer_skip_debug)
        GST_DEBUG_CATEGORY_INIT(buffer_skip_debug, "bufferskip", 0, "Template buffer_skip");
    return gst_element_register(plugin, "bufferskip", GST_RANK_NONE, GST_TYPE_BUFFER_SKIP);
}

gboolean gst_plugin_bufferskip_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "bufferskip", "Skips n buffers",
        buffer_skip_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
