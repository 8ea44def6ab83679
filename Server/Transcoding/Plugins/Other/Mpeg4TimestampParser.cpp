// "mpeg4timestampparser": parsed MPEG-4 Part 2 video in; each reference picture and the
// B-pictures after it leave with display-order PTS and decoding-order DTS, taken from the
// timestamps they came with. Placeholder frames (not-coded VOPs of packed bitstreams) and what
// comes before the first key frame are dropped.

#include "Server/Transcoding/Plugins/Other/Mpeg4TimestampParser.h"
#include "Server/Transcoding/Plugins/Other/SilentProperty.h"

#include "Server/Transcoding/Plugins/Other/OppositePad.h"

#include <gst/base/gstbitreader.h>
#include <gst/codecparsers/gstmpeg4parser.h>
#include <gst/gst.h>

#include <string.h>

#include <algorithm>
#include <vector>

// A reference picture is held until the next one arrives, while the B-pictures coded after it
// gather in a queue; then mpeg4_timestamp_parser_reorder gives the group its times and pushes it.
// The chain function decides this for each buffer from what mpeg4_timestamp_parser_read finds in
// its start codes. The group lives in held and b_frames, and last refers to the newest coded
// picture so that a placeholder can still correct its time. Until a VOL header has been read,
// pictures go straight through. A segment or EOS event also releases the group, and a flush drops
// it.
GST_DEBUG_CATEGORY_STATIC(mpeg4_timestamp_parser_debug);
#define GST_CAT_DEFAULT mpeg4_timestamp_parser_debug

// Parsed input matters, because the chain function takes each buffer for one picture. Both pads
// share these caps, as the format does not change.
#define MPEG4_TIMESTAMP_PARSER_CAPS                                                                                   \
    "video/mpeg,mpegversion=(int)4,systemstream=(bool)false,parsed=(bool)true,width=(int)[0, max],height=(int)[0, " \
    "max]; video/x-divx,divxversion = (int) [ 4, 5 ],parsed=(bool)true"

static GstStaticPadTemplate mpeg4_timestamp_parser_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MPEG4_TIMESTAMP_PARSER_CAPS));
static GstStaticPadTemplate mpeg4_timestamp_parser_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(MPEG4_TIMESTAMP_PARSER_CAPS));

// Delta frames dropped before the first key frame, at most.
static const gint mpeg4_timestamp_parser_max_skipped = 100;
// A not-coded VOP this soon after the picture before it stands in for that picture's time.
static const GstClockTime mpeg4_timestamp_parser_placeholder_step = 10 * GST_MSECOND;
// B-pictures waiting behind a reference picture, at most: a stream that never sends the next
// reference picture would otherwise keep all of them.
static const guint mpeg4_timestamp_parser_max_b_frames = 50;

// The values equal the two coding type bits of a VOP, so those bits are compared directly. FRAME_B
// alone is treated apart; the other three count as reference pictures.
enum Mpeg4FrameType { FRAME_I = 0, FRAME_P = 1, FRAME_B = 2, FRAME_S = 3 };

// held, b_frames and last own references, which mpeg4_timestamp_parser_reset releases.
struct Mpeg4TimestampParser {
    GstElement element;

    GstPad* sinkpad;
    GstPad* srcpad;

    // The last VOL header that parsed. It and have_vol outlive a reset, so after a flush pictures
    // are grouped again without waiting for a new header.
    GstMpeg4VideoObjectLayer vol;
    gboolean have_vol;
    gboolean silent;
    // The reference picture waiting for its B-pictures, or null. b_frames is filled only while
    // this is set.
    GstBuffer* held;
    GQueue b_frames;
    gboolean caps_seen;
    // Used for missing durations only; 0 until caps bring a frame rate.
    gint fps_n;
    gint fps_d;
    gboolean started;
    gint skipped;
    // Once a delta frame has come with a PTS, a missing PTS is no longer filled from the DTS.
    gboolean delta_has_pts;
    GstBuffer* last; // the last coded picture while it still waits here
    GstClockTime last_pts; // its PTS as it came
    // The distance between the last two coded pictures, not the distance to a placeholder. It is 0
    // when the newer one had no PTS, and GST_CLOCK_TIME_NONE when there was nothing to compare
    // with.
    GstClockTime pts_step;
    gboolean overflow_warned;
};

struct Mpeg4TimestampParserClass {
    GstElementClass parent_class;
};

#define MPEG4_TIMESTAMP_PARSER_TYPE (mpeg4_timestamp_parser_get_type())
#define MPEG4_TIMESTAMP_PARSER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), MPEG4_TIMESTAMP_PARSER_TYPE, Mpeg4TimestampParser))

GType mpeg4_timestamp_parser_get_type(void);
G_DEFINE_TYPE(Mpeg4TimestampParser, mpeg4_timestamp_parser, GST_TYPE_ELEMENT)

static void mpeg4_timestamp_parser_reset(Mpeg4TimestampParser* self)
{
    gst_clear_buffer(&self->held);
    g_queue_clear_full(&self->b_frames, reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
    gst_clear_buffer(&self->last);
    self->last_pts = GST_CLOCK_TIME_NONE;
    // Lets the next caps event go downstream again.
    self->caps_seen = FALSE;
    self->started = FALSE;
    self->skipped = 0;
    self->delta_has_pts = FALSE;
    self->pts_step = GST_CLOCK_TIME_NONE;
    self->overflow_warned = FALSE;
}

// Calls visit (type, payload, size) for each start code of the data; the payload runs from the
// byte after the type to the next start code.
template <typename Visit>
static void mpeg4_timestamp_parser_walk(const guint8* data, gsize size, Visit visit)
{
    gssize start = -1;
    // The bound leaves room for the type byte, so a start code cut off before it is not reported.
    for (gsize i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        // A start code is reported when the next one turns up, as only then the end of its payload
        // is known. 00 00 01 B6 10 60 00 00 01 B2 gives B6 with 2 payload bytes, then B2 with
        // none.
        if (start >= 0)
            visit(data[start + 3], data + start + 4, i - gsize(start) - 4);
        start = gssize(i);
        i += 2;
    }
    if (start >= 0)
        visit(data[start + 3], data + start + 4, size - gsize(start) - 4);
}

// Whether a short VOP carries a picture: its vop_coded bit after the time fields.
static gboolean mpeg4_timestamp_parser_vop_coded(Mpeg4TimestampParser* self, const guint8* payload, gsize size)
{
    GstBitReader reader = GST_BIT_READER_INIT(payload, guint(size));
    guint8 value = 0;
    if (!gst_bit_reader_skip(&reader, 2))
        return FALSE;
    // The time base is a run of one bits that a zero ends, so its length is only known by reading
    // it.
    do {
        if (!gst_bit_reader_get_bits_uint8(&reader, &value, 1))
            return FALSE;
    } while (value);
    // A missing marker bit means the header is not laid out as expected, and the picture is kept
    // as coded. Data that end inside the time fields count as not coded.
    if (!(gst_bit_reader_get_bits_uint8(&reader, &value, 1) && value)) {
        GST_WARNING_OBJECT(self, "gst_bit_reader_get_bits_uint8 (&reader, &value, 1) && value");
        return TRUE;
    }
    // The width of this field comes from the VOL header, which is why a VOP cannot be tested
    // before one was read. With 5 bits, 01 0 1 00011 1 0 is a P-VOP that is not coded.
    if (!gst_bit_reader_skip(&reader, self->vol.vop_time_increment_bits))
        return FALSE;
    if (!(gst_bit_reader_get_bits_uint8(&reader, &value, 1) && value)) {
        GST_WARNING_OBJECT(self, "gst_bit_reader_get_bits_uint8 (&reader, &value, 1) && value");
        return TRUE;
    }
    return gst_bit_reader_get_bits_uint8(&reader, &value, 1) && value;
}

// Reads the VOL headers of the buffer, whether its VOPs are coded and the coding type of its
// last VOP (-1 without one).
static void mpeg4_timestamp_parser_read(Mpeg4TimestampParser* self, GstBuffer* buffer, gboolean* coded, gint* type)
{
    *coded = TRUE;
    *type = -1;
    GstMapInfo map;
    // On failure the defaults stand: the picture counts as coded and of unknown type, which the
    // chain function treats as FRAME_I.
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    mpeg4_timestamp_parser_walk(map.data, map.size, [&](guint8 code, const guint8* payload, gsize size) {
        if (code >= GST_MPEG4_VIDEO_LAYER_FIRST && code <= GST_MPEG4_VIDEO_LAYER_LAST) {
            GstMpeg4VisualObject vo;
            memset(&vo, 0, sizeof vo);
            // No visual object header is read here, so the VOL is parsed against an empty one of
            // version 1.
            vo.verid = 1;
            GstMpeg4VideoObjectLayer vol;
            memset(&vol, 0, sizeof vol);
            // The parser reads from the start code's type byte.
            if (gst_mpeg4_parse_video_object_layer(&vol, &vo, payload - 1, size + 1) == GST_MPEG4_PARSER_OK) {
                // Copied only after a successful parse, so a damaged header leaves the earlier one
                // in use.
                self->vol = vol;
                self->have_vol = TRUE;
            }
        } else if (code == GST_MPEG4_VIDEO_OBJ_PLANE) {
            *type = size > 0 ? payload[0] >> 6 : FRAME_I;
            // Only buffers of less than 10 bytes, start code included, are tested; a longer one
            // counts as coded without a look at its bit.
            if (self->have_vol && self->vol.vop_time_increment_bits != 0 && map.size < 10)
                *coded = mpeg4_timestamp_parser_vop_coded(self, payload, size);
        }
    });
    gst_buffer_unmap(buffer, &map);
}

// Takes the smallest valid time out of the list, so each entry is given out once and equal times
// count separately. Invalid entries stay behind; when nothing else is left, the result is
// GST_CLOCK_TIME_NONE.
static GstClockTime mpeg4_timestamp_parser_take_smallest(std::vector<GstClockTime>& times)
{
    auto best = times.end();
    for (auto it = times.begin(); it != times.end(); ++it) {
        if (GST_CLOCK_TIME_IS_VALID(*it) && (best == times.end() || *it < *best))
            best = it;
    }
    if (best == times.end())
        return GST_CLOCK_TIME_NONE;
    const GstClockTime value = *best;
    times.erase(best);
    return value;
}

static void mpeg4_timestamp_parser_fill_duration(Mpeg4TimestampParser* self, GstBuffer* buffer)
{
    // 25/1 gives 40 ms, 30000/1001 gives 33366666 ns. The test on fps_n also avoids a division by
    // zero for a rate of 0/1.
    if (!GST_BUFFER_DURATION_IS_VALID(buffer) && self->fps_n > 0 && self->fps_d > 0)
        GST_BUFFER_DURATION(buffer) = guint64(self->fps_d) * GST_SECOND / guint64(self->fps_n);
}

// Takes over the buffer in either case. After the first failure the result keeps its value and
// later buffers are released unsent, so a caller can push a whole group and return the first
// error.
static GstFlowReturn mpeg4_timestamp_parser_push(Mpeg4TimestampParser* self, GstBuffer* buffer, GstFlowReturn* result)
{
    if (*result == GST_FLOW_OK)
        *result = gst_pad_push(self->srcpad, buffer);
    else
        gst_buffer_unref(buffer);
    return *result;
}

// The held picture and its B-pictures leave in coding order with the timestamps they came with,
// given out again: sorted values as PTS in display order, as DTS in coding order.
static GstFlowReturn mpeg4_timestamp_parser_reorder(Mpeg4TimestampParser* self)
{
    if (!self->held)
        return GST_FLOW_OK;
    std::vector<GstBuffer*> bs;
    while (GstBuffer* b = static_cast<GstBuffer*>(g_queue_pop_head(&self->b_frames)))
        bs.push_back(b);
    std::vector<GstClockTime> presentation;
    for (GstBuffer* b : bs)
        presentation.push_back(GST_BUFFER_PTS(b));
    presentation.push_back(GST_BUFFER_PTS(self->held));
    std::vector<GstClockTime> decoding = presentation;

    // B-pictures are shown before the reference picture they follow in the stream, so they draw
    // first and the held picture gets what is left. A P that came with 40 ms and B-pictures with
    // 80 and 120 ms leave with PTS 120, 40 and 80 ms.
    for (GstBuffer*& b : bs) {
        b = gst_buffer_make_writable(b);
        GST_BUFFER_PTS(b) = mpeg4_timestamp_parser_take_smallest(presentation);
        mpeg4_timestamp_parser_fill_duration(self, b);
    }
    GstBuffer* held = gst_buffer_make_writable(self->held);
    // gst_buffer_make_writable has taken the reference over; a pointer left in the field would be
    // released a second time.
    self->held = nullptr;
    GST_BUFFER_PTS(held) = mpeg4_timestamp_parser_take_smallest(presentation);
    mpeg4_timestamp_parser_fill_duration(self, held);
    // DTS rise in the order of pushing, so here the held picture draws first: 40 ms in the
    // example, then 80 and 120 ms for the B-pictures.
    GST_BUFFER_DTS(held) = mpeg4_timestamp_parser_take_smallest(decoding);
    // A buffer leaving may be the last picture: it is not changed after this.
    if (self->last == held || std::find(bs.begin(), bs.end(), self->last) != bs.end())
        gst_clear_buffer(&self->last);
    GstFlowReturn result = GST_FLOW_OK;
    mpeg4_timestamp_parser_push(self, held, &result);
    for (GstBuffer* b : bs) {
        GST_BUFFER_DTS(b) = mpeg4_timestamp_parser_take_smallest(decoding);
        mpeg4_timestamp_parser_push(self, b, &result);
    }
    return result;
}

static GstFlowReturn mpeg4_timestamp_parser_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    Mpeg4TimestampParser* self = MPEG4_TIMESTAMP_PARSER(parent);
    if (!self->started) {
        // After 100 dropped delta frames the next buffer opens the stream whatever its flag, so a
        // stream that flags no key frame still gets through.
        if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) && self->skipped < mpeg4_timestamp_parser_max_skipped) {
            ++self->skipped;
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
        self->started = TRUE;
    }

    // Timestamps are written below, which is allowed only on a buffer that nobody else shares.
    buffer = gst_buffer_make_writable(buffer);
    if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        self->delta_has_pts = TRUE;
    // Serves streams that carry DTS alone. It must come before the PTS is compared and stored
    // further down.
    if (!self->delta_has_pts && !GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DTS_IS_VALID(buffer))
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer);

    gboolean coded = TRUE;
    gint type = -1;
    mpeg4_timestamp_parser_read(self, buffer, &coded, &type);

    if (!coded) {
        // Only a picture still waiting here can take the placeholder's time: one that left is
        // downstream's.
        if (GST_BUFFER_PTS_IS_VALID(buffer) && self->last && self->pts_step < mpeg4_timestamp_parser_placeholder_step) {
            // A waiting picture is one and the same buffer in last and in held or b_frames, so the
            // new time reaches the group before reorder shares the times out. A picture that came
            // without a PTS has a step of 0 and so qualifies.
            GST_BUFFER_PTS(self->last) = GST_BUFFER_PTS(buffer);
            GST_BUFFER_DTS(self->last) = GST_BUFFER_DTS(buffer);
            GST_BUFFER_DURATION(self->last) = GST_BUFFER_DURATION(buffer);
        }
        // A placeholder leaves last_pts and pts_step alone, so the next coded picture is measured
        // against the coded one before it.
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }

    // From 80 to 85 ms the step is 5 ms and counts as short. The subtraction is unsigned: a PTS
    // below the last one wraps to a huge step, far above the placeholder limit.
    if (!GST_BUFFER_PTS_IS_VALID(buffer))
        self->pts_step = 0;
    else if (GST_CLOCK_TIME_IS_VALID(self->last_pts))
        self->pts_step = GST_BUFFER_PTS(buffer) - self->last_pts;
    else
        self->pts_step = GST_CLOCK_TIME_NONE;
    // The reference has to go before reorder runs for a new reference picture: while it exists,
    // gst_buffer_make_writable would have to copy the waiting picture.
    gst_clear_buffer(&self->last);
    self->last_pts = GST_BUFFER_PTS(buffer);
    if (type < 0) {
        GST_WARNING_OBJECT(self, "Couldn't determine frame type");
        type = FRAME_I;
    }

    GstFlowReturn result = GST_FLOW_OK;
    // Without a VOL header nothing is held, and the picture leaves with the times it has.
    if (!self->have_vol)
        return mpeg4_timestamp_parser_push(self, buffer, &result);
    // A B-picture with no reference picture waiting has no group to share times with, so it leaves
    // at once. Any other type opens a group, and nothing is pushed yet.
    if (!self->held) {
        if (type == FRAME_B)
            return mpeg4_timestamp_parser_push(self, buffer, &result);
        self->last = gst_buffer_ref(buffer);
        self->held = buffer;
        return result;
    }
    // A second reference to the buffer that is about to wait, so that a placeholder following it
    // can change its time.
    self->last = gst_buffer_ref(buffer);
    if (type == FRAME_B) {
        g_queue_push_tail(&self->b_frames, buffer);
        // The 51st B-picture releases the group. held is null after that, so further B-pictures go
        // straight through until the next reference picture.
        if (self->b_frames.length > mpeg4_timestamp_parser_max_b_frames) {
            if (!self->overflow_warned) {
                GST_WARNING_OBJECT(self, "No reference picture after %u B-pictures, releasing them",
                    mpeg4_timestamp_parser_max_b_frames);
                self->overflow_warned = TRUE;
            }
            result = mpeg4_timestamp_parser_reorder(self);
        }
        return result;
    }
    // The earlier group must leave before held is overwritten. The new picture is kept even when
    // that push failed; the error goes back to upstream.
    result = mpeg4_timestamp_parser_reorder(self);
    self->held = buffer;
    return result;
}

static gboolean mpeg4_timestamp_parser_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Mpeg4TimestampParser* self = MPEG4_TIMESTAMP_PARSER(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        mpeg4_timestamp_parser_reset(self);
        break;
    case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        gint n = 0;
        gint d = 0;
        if (caps && gst_caps_get_size(caps) > 0 &&
            gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d)) {
            // Taken from every caps event with a frame rate, including those that are not
            // forwarded.
            self->fps_n = n;
            self->fps_d = d;
        }
        // Only the first caps event after a reset goes downstream; a later one is released here
        // and reported as handled.
        if (self->caps_seen) {
            gst_event_unref(event);
            return TRUE;
        }
        self->caps_seen = TRUE;
        break;
    }
    case GST_EVENT_SEGMENT:
    case GST_EVENT_EOS:
        // The group has to leave ahead of the event: downstream takes no buffers after EOS, and
        // behind a new segment event the times would be read against the wrong segment.
        mpeg4_timestamp_parser_reorder(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static GstIterator* mpeg4_timestamp_parser_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    return opposite_pad_iterate_internal_links(pad, parent);
}

static GstStateChangeReturn mpeg4_timestamp_parser_change_state(GstElement* element, GstStateChange transition)
{
    // The pads are inactive during both transitions, so no streaming thread is using the fields
    // while they are cleared.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY || transition == GST_STATE_CHANGE_READY_TO_NULL)
        mpeg4_timestamp_parser_reset(MPEG4_TIMESTAMP_PARSER(element));
    return GST_ELEMENT_CLASS(mpeg4_timestamp_parser_parent_class)->change_state(element, transition);
}

static void mpeg4_timestamp_parser_finalize(GObject* object)
{
    // Has to run before the parent's finalize, after which the instance must not be touched.
    mpeg4_timestamp_parser_reset(MPEG4_TIMESTAMP_PARSER(object));
    G_OBJECT_CLASS(mpeg4_timestamp_parser_parent_class)->finalize(object);
}

static void mpeg4_timestamp_parser_class_init(Mpeg4TimestampParserClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    SilentProperty<Mpeg4TimestampParser, &Mpeg4TimestampParser::silent>::install(object_class);
    object_class->finalize = mpeg4_timestamp_parser_finalize;
    element_class->change_state = GST_DEBUG_FUNCPTR(mpeg4_timestamp_parser_change_state);
    gst_element_class_set_static_metadata(element_class, "Mpeg4TimestampParser", "Codec/Video/Parser",
        "Fixes PTS in MP4 stream", "Ombrik");
    gst_element_class_add_static_pad_template(element_class, &mpeg4_timestamp_parser_sink_template);
    gst_element_class_add_static_pad_template(element_class, &mpeg4_timestamp_parser_src_template);
}

static void mpeg4_timestamp_parser_init(Mpeg4TimestampParser* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&mpeg4_timestamp_parser_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_timestamp_parser_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_timestamp_parser_sink_event));
    gst_pad_set_iterate_internal_links_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_timestamp_parser_iterate_internal_links));
    // Caps queries are answered by the neighbour on the other side, as both pads carry the same
    // format.
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&mpeg4_timestamp_parser_src_template, "src");
    gst_pad_set_iterate_internal_links_function(self->srcpad, GST_DEBUG_FUNCPTR(mpeg4_timestamp_parser_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
    // The reset just below clears this queue, so it must be initialised first. The buffer fields
    // are null already, because GObject zeroes a new instance.
    g_queue_init(&self->b_frames);
    mpeg4_timestamp_parser_reset(self);
}

static gboolean mpeg4_timestamp_parser_plugin_init(GstPlugin* plugin)
{
    if (!mpeg4_timestamp_parser_debug)
        GST_DEBUG_CATEGORY_INIT(mpeg4_timestamp_parser_debug, "mpeg4timestampparser", 0, "Fixes PTS in MPEG4 video stream");
    // The raised rank makes autoplugging try this element before those of primary rank that take
    // the same caps.
    return gst_element_register(plugin, "mpeg4timestampparser", GST_RANK_PRIMARY + 10000000, MPEG4_TIMESTAMP_PARSER_TYPE);
}

gboolean gst_plugin_mpeg4timestampparser_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "mpeg4timestampparser", "Fixes PTS in MP4 stream",
        mpeg4_timestamp_parser_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
