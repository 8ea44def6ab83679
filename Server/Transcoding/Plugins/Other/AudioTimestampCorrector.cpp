// "audiotimestampcorrector": stamps every audio buffer where the previous one ended, and moves
// that gap-free timeline towards the incoming timestamps only when they drift away by more
// than 20 ms on average over the last 128 buffers.

#include "Server/Transcoding/Plugins/Other/AudioTimestampCorrector.h"
#include "Server/Transcoding/Plugins/Other/SilentProperty.h"
#include "Server/Transcoding/Plugins/Other/OppositePad.h"

#include <gst/gst.h>

// Rewrites buffer timestamps from a running end time rather than trusting the incoming ones. Chain
// compares each incoming PTS with that running time, stores the difference in a ring and, once the
// ring is full, lets the resync step shift the timeline if the mean is too large. The offset
// applied to the latest buffer is kept so that the event handler can move gap events by the same
// amount. A segment event clears all of this state, and the next buffer then starts a new timeline
// from its own PTS.
GST_DEBUG_CATEGORY_STATIC(audio_timestamp_corrector_debug);
#define GST_CAT_DEFAULT audio_timestamp_corrector_debug

// Also the number of timed buffers needed before a correction is possible. With 32 ms buffers that
// is about 4.1 s.
static constexpr int AUDIO_TIMESTAMP_CORRECTOR_WINDOW = 128;
static constexpr gint64 AUDIO_TIMESTAMP_CORRECTOR_MAX_DRIFT = 20 * GST_MSECOND;

static GstStaticPadTemplate audio_timestamp_corrector_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate audio_timestamp_corrector_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

struct AudioTimestampCorrector {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    gboolean silent;
    // End of the last buffer sent, on the output timeline. GST_CLOCK_TIME_NONE means there is no
    // timeline yet, and the next buffer passes with its own PTS.
    GstClockTime next_ts;
    // Ring of signed differences, output time minus incoming PTS: positive when the output runs
    // ahead. Its slots are meaningful as a whole only when drift_count has reached the window
    // size.
    gint64 drift[AUDIO_TIMESTAMP_CORRECTOR_WINDOW];
    gint drift_count;
    gint drift_index;
    // Output PTS minus incoming PTS of the latest buffer that had both, used to move gap events.
    gint64 shift;
};

struct AudioTimestampCorrectorClass {
    GstElementClass parent_class;
};

#define AUDIO_TIMESTAMP_CORRECTOR_TYPE (audio_timestamp_corrector_get_type())
#define AUDIO_TIMESTAMP_CORRECTOR(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), AUDIO_TIMESTAMP_CORRECTOR_TYPE, AudioTimestampCorrector))

GType audio_timestamp_corrector_get_type(void);
G_DEFINE_TYPE(AudioTimestampCorrector, audio_timestamp_corrector, GST_TYPE_ELEMENT)

static void audio_timestamp_corrector_reset(AudioTimestampCorrector* self)
{
    self->next_ts = GST_CLOCK_TIME_NONE;
    self->drift_count = 0;
    self->drift_index = 0;
    self->shift = 0;
}

// Moves next_ts back by the mean drift and empties the window, so another 128 timed buffers must
// pass before the next correction. The buffer and the segment lookup serve only the log message.
static void audio_timestamp_corrector_resync(AudioTimestampCorrector* self, GstBuffer* buffer, gint64 mean)
{
    GstClockTime streamTime = GST_CLOCK_TIME_NONE;
    if (GstEvent* event = gst_pad_get_sticky_event(self->srcpad, GST_EVENT_SEGMENT, 0)) {
        const GstSegment* segment;
        // The segment belongs to the event, so it has to be used before the event is released.
        gst_event_parse_segment(event, &segment);
        streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        gst_event_unref(event);
    }
    // A PTS that is missing or outside the segment has no stream time; zero is logged instead.
    if (!GST_CLOCK_TIME_IS_VALID(streamTime))
        streamTime = 0;
    GST_WARNING_OBJECT(self, "Resyncing audio timestamps by %fs, stream time: %u:%02u:%02u.%09u",
        -static_cast<double>(mean) / GST_SECOND, GST_TIME_ARGS(streamTime));
    // next_ts is unsigned, so subtracting a larger mean would wrap to a huge time; it stops at
    // zero instead. Otherwise a mean of +30 ms turns 1000 ms into 970 ms, and a mean of -30 ms
    // turns it into 1030 ms.
    if (mean > 0 && static_cast<guint64>(mean) >= self->next_ts)
        self->next_ts = 0;
    else
        self->next_ts = self->next_ts - mean;
    self->drift_count = 0;
    self->drift_index = 0;
}

static GstFlowReturn audio_timestamp_corrector_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    AudioTimestampCorrector* self = AUDIO_TIMESTAMP_CORRECTOR(parent);
    // Both values are read up front because the PTS in the buffer is overwritten below, while the
    // incoming one is still needed for the new shift.
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);

    if (GST_CLOCK_TIME_IS_VALID(self->next_ts)) {
        // The PTS is about to change, and the buffer may be shared. This call can return a
        // different buffer, so the old pointer must not be used afterwards.
        buffer = gst_buffer_make_writable(buffer);
        if (GST_CLOCK_TIME_IS_VALID(pts)) {
            // GST_CLOCK_DIFF gives second minus first: with pts at 1000 ms and next_ts at 1025 ms
            // the entry is +25 ms. Buffers without a PTS add no entry.
            self->drift[self->drift_index] = GST_CLOCK_DIFF(pts, self->next_ts);
            self->drift_index = (self->drift_index + 1) % AUDIO_TIMESTAMP_CORRECTOR_WINDOW;
            if (self->drift_count < AUDIO_TIMESTAMP_CORRECTOR_WINDOW)
                ++self->drift_count;
            // Until the ring is full its remaining slots hold old or unset values, so no mean is
            // taken. Once it is full, the order of the slots does not matter to the sum.
            if (self->drift_count == AUDIO_TIMESTAMP_CORRECTOR_WINDOW) {
                gint64 sum = 0;
                for (gint64 d : self->drift)
                    sum += d;
                const gint64 mean = sum / AUDIO_TIMESTAMP_CORRECTOR_WINDOW;
                // A mean of exactly 20 ms is still tolerated. Single jumps average out: one buffer
                // off by 1280 ms among 127 exact ones gives a mean of 10 ms.
                if (ABS(mean) > AUDIO_TIMESTAMP_CORRECTOR_MAX_DRIFT)
                    audio_timestamp_corrector_resync(self, buffer, mean);
            }
        }
        // Must follow the drift check, so that a resync already applies to this buffer.
        GST_BUFFER_PTS(buffer) = self->next_ts;
    }

    // Advances by duration: 1000 ms plus a 20 ms buffer gives 1020 ms. Without a timeline, the
    // incoming PTS starts one. Without a duration the end is unknown, so the timeline is dropped
    // and the next buffer keeps its own PTS.
    if (GST_CLOCK_TIME_IS_VALID(self->next_ts) && GST_CLOCK_TIME_IS_VALID(duration))
        self->next_ts += duration;
    else if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(duration))
        self->next_ts = pts + duration;
    else
        self->next_ts = GST_CLOCK_TIME_NONE;

    // An incoming PTS of 1000 ms sent out as 990 ms gives a shift of -10 ms. A buffer that kept
    // its own PTS gives zero.
    if (GST_CLOCK_TIME_IS_VALID(pts) && GST_BUFFER_PTS_IS_VALID(buffer))
        self->shift = GST_CLOCK_DIFF(pts, GST_BUFFER_PTS(buffer));

    return gst_pad_push(self->srcpad, buffer);
}

static gboolean audio_timestamp_corrector_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    AudioTimestampCorrector* self = AUDIO_TIMESTAMP_CORRECTOR(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT:
        // Times in the new segment need not continue the old ones, so the old end time and drift
        // must not carry over. The reset also zeroes the shift, leaving gaps before the first
        // buffer unmoved.
        audio_timestamp_corrector_reset(self);
        return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_GAP: {
        GstClockTime timestamp, duration;
        gst_event_parse_gap(event, &timestamp, &duration);
        // Guards the unsigned addition below: a gap at 30 ms with a shift of -50 ms would wrap
        // around, so it is forwarded unchanged, as is one without a valid time.
        if (!GST_CLOCK_TIME_IS_VALID(timestamp) || (self->shift < 0 && static_cast<guint64>(-self->shift) > timestamp))
            return gst_pad_push_event(self->srcpad, event);
        GstEvent* moved = gst_event_new_gap(timestamp + self->shift, duration);
        // Only the replacement goes downstream, so the original has to be released here.
        gst_event_unref(event);
        return gst_pad_push_event(self->srcpad, moved);
    }
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

static GstIterator* audio_timestamp_corrector_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    return opposite_pad_iterate_internal_links(pad, parent);
}

static void audio_timestamp_corrector_class_init(AudioTimestampCorrectorClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    SilentProperty<AudioTimestampCorrector, &AudioTimestampCorrector::silent>::install(gobjectClass);
    gst_element_class_set_static_metadata(
        elementClass, "AudioTimestampCorrector", "Parser", "Corrects jumpy audio timestamps", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &audio_timestamp_corrector_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &audio_timestamp_corrector_src_template);
}

static void audio_timestamp_corrector_init(AudioTimestampCorrector* self)
{
    audio_timestamp_corrector_reset(self);
    self->sinkpad = gst_pad_new_from_static_template(&audio_timestamp_corrector_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(audio_timestamp_corrector_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(audio_timestamp_corrector_sink_event));
    gst_pad_set_iterate_internal_links_function(
        self->sinkpad, GST_DEBUG_FUNCPTR(audio_timestamp_corrector_iterate_internal_links));
    // Caps queries are answered by asking the peer across the element. That forwarding follows the
    // internal links set above, and both pads need it because their templates accept any caps.
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&audio_timestamp_corrector_src_template, "src");
    gst_pad_set_iterate_internal_links_function(
        self->srcpad, GST_DEBUG_FUNCPTR(audio_timestamp_corrector_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean audio_timestamp_corrector_plugin_init(GstPlugin* plugin)
{
    if (!audio_timestamp_corrector_debug)
        GST_DEBUG_CATEGORY_INIT(audio_timestamp_corrector_debug, "audiotimestampcorrector", 0,
            "Corrects jumpy audio timestamps");
    // With no rank, autoplugging passes this element over; a pipeline has to name it.
    return gst_element_register(plugin, "audiotimestampcorrector", GST_RANK_NONE, AUDIO_TIMESTAMP_CORRECTOR_TYPE);
}

// Runs the init function above directly, without a plug-in file, and needs GStreamer to be
// initialised first.
gboolean gst_plugin_audiotimestampcorrector_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "audiotimestampcorrector",
        "Corrects jumpy audio timestamps", audio_timestamp_corrector_plugin_init, "1", "Proprietary", "Ombrik",
        "Myrtask", "https://myrtask.invalid/");
}
