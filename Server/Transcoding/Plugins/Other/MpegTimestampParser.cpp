// "mpegtimestampparser": parsed MPEG-1/2 video in, the same pictures out with their durations
// from the frame rate and repeat_first_field, B-pictures (and pictures without a timestamp)
// stamped from the reference pictures around them, and no DTS.

#include "Server/Transcoding/Plugins/Other/MpegTimestampParser.h"
#include "Server/Transcoding/Plugins/Other/SilentProperty.h"

#include "Server/Transcoding/Plugins/Other/OppositePad.h"

#include <gst/codecparsers/gstmpegvideoparser.h>
#include <gst/gst.h>

#include <string.h>

// Buffers leave in the order they arrive, which is decoding order; what changes is their PTS, DTS
// and duration. The chain function reads a buffer's headers, works out its duration and passes it
// through the update step, which tracks where the last two reference pictures and the last
// B-picture end. A picture still without a PTS is held, with the B- and D-pictures after it queued
// behind, until another picture, a discontinuity, the end of stream or an overfull queue releases
// it. The flush step stamps and releases it, and the chain function runs that step before it moves
// or clears the end times.
GST_DEBUG_CATEGORY_STATIC(mpeg_timestamp_parser_debug);
#define GST_CAT_DEFAULT mpeg_timestamp_parser_debug

// Both pads share these caps because the picture data pass through unchanged. parsed=true asks for
// framed input: the code treats a buffer as one picture and takes the type of its first picture
// header.
#define MPEG_TIMESTAMP_PARSER_CAPS \
    "video/mpeg, mpegversion = (int) [1, 2], parsed=(boolean) true, systemstream = (boolean) false"

static GstStaticPadTemplate mpeg_timestamp_parser_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MPEG_TIMESTAMP_PARSER_CAPS));
static GstStaticPadTemplate mpeg_timestamp_parser_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(MPEG_TIMESTAMP_PARSER_CAPS));

// B- and D-pictures waiting behind a held picture, at most; a stream that never sends the
// next reference picture would otherwise keep all of them.
static const guint mpeg_timestamp_parser_max_queued = 50;

// The values equal the picture type codes of the MPEG picture header, so a parsed number is
// compared directly. PICTURE_NONE also covers a buffer that cannot be mapped or has no readable
// picture header.
enum MpegPictureType { PICTURE_NONE = 0, PICTURE_I = 1, PICTURE_P = 2, PICTURE_B = 3, PICTURE_D = 4 };

struct MpegTimestampParser {
    GstElement element;

    GstPad* sinkpad;
    GstPad* srcpad;

    // The headers and the frame rate are left alone by the reset, so pictures after a flush still
    // get a duration before the next sequence header.
    GstMpegVideoSequenceHdr sequence_header;
    gboolean have_sequence_header;
    GstMpegVideoSequenceExt sequence_extension;
    gboolean have_sequence_extension;
    gint fps_n;
    gint fps_d;
    gboolean silent;
    // An owned picture that waits for its PTS, or null. Buffers join the queue only behind a held
    // one and the flush empties both, so the queue is empty whenever this is null.
    GstBuffer* held;
    GQueue queued;
    gboolean overflow_warned;
    // End (PTS plus duration) of the latest reference picture, and of the one before it.
    // B-pictures follow a reference picture in the stream but are shown before it, so their run
    // starts at prev_ref_end.
    GstClockTime ref_end;
    GstClockTime prev_ref_end;
    // Start of the next B-picture in the current run; NONE when a run has yet to begin.
    GstClockTime b_end;
    // Assigned NONE or the end of itself, which is again NONE, so writing it to a buffer clears
    // the DTS.
    GstClockTime next_dts;
};

struct MpegTimestampParserClass {
    GstElementClass parent_class;
};

#define MPEG_TIMESTAMP_PARSER_TYPE (mpeg_timestamp_parser_get_type())
#define MPEG_TIMESTAMP_PARSER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), MPEG_TIMESTAMP_PARSER_TYPE, MpegTimestampParser))

GType mpeg_timestamp_parser_get_type(void);
G_DEFINE_TYPE(MpegTimestampParser, mpeg_timestamp_parser, GST_TYPE_ELEMENT)

static GstClockTime mpeg_timestamp_parser_end(GstClockTime time, GstClockTime duration)
{
    // An unknown input gives an unknown end. GST_CLOCK_TIME_NONE is the largest 64-bit value, so
    // adding to it would wrap round to a small time that looks valid.
    return GST_CLOCK_TIME_IS_VALID(time) && GST_CLOCK_TIME_IS_VALID(duration) ? time + duration : GST_CLOCK_TIME_NONE;
}

// Drops the held and queued buffers without pushing them. It leaves null and an empty queue
// behind, so repeated calls are harmless.
static void mpeg_timestamp_parser_reset(MpegTimestampParser* self)
{
    gst_clear_buffer(&self->held);
    g_queue_clear_full(&self->queued, reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
    self->ref_end = GST_CLOCK_TIME_NONE;
    self->prev_ref_end = GST_CLOCK_TIME_NONE;
    self->b_end = GST_CLOCK_TIME_NONE;
    self->next_dts = GST_CLOCK_TIME_NONE;
    self->overflow_warned = FALSE;
}

// Takes the buffer whatever happens. Once result holds an error, later buffers are released
// instead of pushed, so one variable can go through several calls and keeps the first error.
static GstFlowReturn mpeg_timestamp_parser_push(MpegTimestampParser* self, GstBuffer* buffer, GstFlowReturn* result)
{
    if (*result == GST_FLOW_OK)
        *result = gst_pad_push(self->srcpad, buffer);
    else
        gst_buffer_unref(buffer);
    return *result;
}

// The held picture leaves with the time after the pictures before it, then what waited
// behind it.
static GstFlowReturn mpeg_timestamp_parser_flush(MpegTimestampParser* self)
{
    GstFlowReturn result = GST_FLOW_OK;
    if (self->held) {
        GstBuffer* held = self->held;
        self->held = nullptr;
        GST_BUFFER_PTS(held) = GST_CLOCK_TIME_IS_VALID(self->b_end) ? self->b_end : self->prev_ref_end;
        // The update step had no PTS to compute this from. The next reference picture moves it to
        // prev_ref_end, where its own B-pictures start.
        self->ref_end = mpeg_timestamp_parser_end(GST_BUFFER_PTS(held), GST_BUFFER_DURATION(held));
        mpeg_timestamp_parser_push(self, held, &result);
        while (GstBuffer* queued = static_cast<GstBuffer*>(g_queue_pop_head(&self->queued)))
            mpeg_timestamp_parser_push(self, queued, &result);
    }
    // A run of B-pictures ends here even when nothing was held, so the next run starts from
    // prev_ref_end again.
    self->b_end = GST_CLOCK_TIME_NONE;
    return result;
}

// For a reference picture this must come after the flush, which still reads the old prev_ref_end
// and may set the ref_end that is shifted here.
static void mpeg_timestamp_parser_update(MpegTimestampParser* self, GstBuffer* buffer, gint type)
{
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    if (type == PICTURE_I || type == PICTURE_P) {
        self->prev_ref_end = self->ref_end;
        self->ref_end = mpeg_timestamp_parser_end(GST_BUFFER_PTS(buffer), duration);
    } else if (type == PICTURE_B || type == PICTURE_NONE) {
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_IS_VALID(self->b_end) ? self->b_end
            : GST_CLOCK_TIME_IS_VALID(self->prev_ref_end)             ? self->prev_ref_end
                                                                      : self->ref_end;
        self->b_end = mpeg_timestamp_parser_end(GST_BUFFER_PTS(buffer), duration);
    }
    GST_BUFFER_DTS(buffer) = self->next_dts;
    self->next_dts = mpeg_timestamp_parser_end(GST_BUFFER_DTS(buffer), duration);
}

// The picture type of the buffer's first picture header, with the frame rate and the field
// count of the headers on the way.
static gint mpeg_timestamp_parser_read(MpegTimestampParser* self, GstBuffer* buffer, guint* fields)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return PICTURE_NONE;
    gint type = PICTURE_NONE;
    GstMpegVideoPacket packet;
    guint offset = 0;
    while (offset < map.size && gst_mpeg_video_parse(&packet, map.data, map.size, offset)) {
        if (packet.type == GST_MPEG_VIDEO_PACKET_PICTURE) {
            // A second picture header, as with two fields in one buffer, ends the scan. The scan
            // does not stop at the first one, because the picture extension with
            // repeat_first_field comes after it.
            if (type != PICTURE_NONE)
                break;
            GstMpegVideoPictureHdr picture;
            if (gst_mpeg_video_packet_parse_picture_header(&packet, &picture))
                type = picture.pic_type;
        } else if (packet.type == GST_MPEG_VIDEO_PACKET_SEQUENCE) {
            if (gst_mpeg_video_packet_parse_sequence_header(&packet, &self->sequence_header)) {
                self->have_sequence_header = TRUE;
                // The header's rate is taken only while none is known, so a repeated header does
                // not undo a rate that a sequence extension has scaled.
                if ((self->fps_n == 0 || self->fps_d == 0) && self->sequence_header.fps_d > 0) {
                    self->fps_n = self->sequence_header.fps_n;
                    self->fps_d = self->sequence_header.fps_d;
                }
            }
        } else if (packet.type == GST_MPEG_VIDEO_PACKET_EXTENSION && packet.size != 0 && packet.offset < map.size) {
            const guint8 extension = map.data[packet.offset] >> 4;
            if (extension == GST_MPEG_VIDEO_PACKET_EXT_SEQUENCE) {
                if (gst_mpeg_video_packet_parse_sequence_extension(&packet, &self->sequence_extension)) {
                    self->have_sequence_extension = TRUE;
                    // The extension scales the header's rate; without a header it has none.
                    if (self->have_sequence_header && self->sequence_header.fps_d > 0) {
                        // Extension values of 0 keep the header's rate; with 30000/1001 and
                        // fps_n_ext 1 the result is 60000/1001.
                        self->fps_n = (self->sequence_extension.fps_n_ext + 1) * self->sequence_header.fps_n;
                        self->fps_d = (self->sequence_extension.fps_d_ext + 1) * self->sequence_header.fps_d;
                    }
                }
            } else if (extension == GST_MPEG_VIDEO_PACKET_EXT_PICTURE) {
                GstMpegVideoPictureExt picture;
                if (gst_mpeg_video_packet_parse_picture_extension(&packet, &picture) && picture.repeat_first_field) {
                    // The count is chosen so that (fields + 1) / 2 is the number of frame periods
                    // the picture lasts: 5 gives three, 3 gives two, 2 gives one and a half, and
                    // the caller's 1 gives one.
                    if (self->have_sequence_extension && self->sequence_extension.progressive)
                        *fields = picture.top_field_first ? 5 : 3;
                    else if (picture.progressive_frame)
                        *fields = 2;
                }
            }
        }
        // A negative size means the parser found no end for this packet, so there is no offset to
        // continue from.
        if (packet.size < 0)
            break;
        offset = packet.offset + guint(packet.size);
    }
    gst_buffer_unmap(buffer, &map);
    return type;
}

static GstFlowReturn mpeg_timestamp_parser_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    MpegTimestampParser* self = MPEG_TIMESTAMP_PARSER(parent);
    // Timestamps and duration are written below, which needs a buffer that nobody else shares;
    // this may return a copy.
    buffer = gst_buffer_make_writable(buffer);
    guint fields = 1;
    const gint type = mpeg_timestamp_parser_read(self, buffer, &fields);

    // A rate of 30000/1001 gives 33366666 ns. Without a known rate the buffer's own duration
    // stays, and is scaled by the field count all the same: with fields at 2, 33366666 becomes
    // 50049999.
    if (self->fps_n > 0 && self->fps_d > 0)
        GST_BUFFER_DURATION(buffer) = guint64(self->fps_d) * GST_SECOND / guint64(self->fps_n);
    if (GST_BUFFER_DURATION_IS_VALID(buffer))
        GST_BUFFER_DURATION(buffer) = GST_BUFFER_DURATION(buffer) * (fields + 1) / 2;

    GstFlowReturn result = GST_FLOW_OK;
    // The held picture belongs before the gap and needs the old end times, so it is flushed first.
    // Clearing them afterwards keeps later pictures from being timed across the gap.
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)) {
        result = mpeg_timestamp_parser_flush(self);
        self->ref_end = GST_CLOCK_TIME_NONE;
        self->prev_ref_end = GST_CLOCK_TIME_NONE;
        self->b_end = GST_CLOCK_TIME_NONE;
        self->next_dts = GST_CLOCK_TIME_NONE;
    }

    if (type == PICTURE_I || type == PICTURE_P || type == PICTURE_NONE) {
        const GstFlowReturn flushed = mpeg_timestamp_parser_flush(self);
        // After a discontinuity nothing is held any more and this second flush returns OK, which
        // must not hide an error from the first.
        if (flushed != GST_FLOW_OK)
            result = flushed;
        mpeg_timestamp_parser_update(self, buffer, type);
        // A picture with a PTS can leave at once. One without waits, because its time depends on
        // how many B-pictures follow.
        if (GST_BUFFER_PTS_IS_VALID(buffer))
            return mpeg_timestamp_parser_push(self, buffer, &result);
        self->held = buffer;
        return result;
    }

    // D-pictures skip the update and keep the timestamps they came with.
    if (type == PICTURE_B)
        mpeg_timestamp_parser_update(self, buffer, type);
    // Behind a held picture the buffer has to queue, or it would overtake that picture and break
    // the decoding order.
    if (!self->held)
        return mpeg_timestamp_parser_push(self, buffer, &result);
    g_queue_push_tail(&self->queued, buffer);
    if (self->queued.length > mpeg_timestamp_parser_max_queued) {
        // No reference picture comes to end the wait: the held picture goes with what it
        // has, rather than the stream's pictures piling up here.
        if (!self->overflow_warned) {
            GST_WARNING_OBJECT(self, "No reference picture after %u pictures, releasing them", mpeg_timestamp_parser_max_queued);
            self->overflow_warned = TRUE;
        }
        const GstFlowReturn flushed = mpeg_timestamp_parser_flush(self);
        if (flushed != GST_FLOW_OK)
            result = flushed;
    }
    return result;
}

static gboolean mpeg_timestamp_parser_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    MpegTimestampParser* self = MPEG_TIMESTAMP_PARSER(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
        // No later picture will release the held one, so it goes out ahead of the EOS event.
        mpeg_timestamp_parser_flush(self);
        break;
    case GST_EVENT_FLUSH_STOP:
        // Buffers from before the flush must not appear after it, so they are dropped, not pushed.
        mpeg_timestamp_parser_reset(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static GstIterator* mpeg_timestamp_parser_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    return opposite_pad_iterate_internal_links(pad, parent);
}

static GstStateChangeReturn mpeg_timestamp_parser_change_state(GstElement* element, GstStateChange transition)
{
    // The pads are inactive between NULL and READY, so no streaming thread is using the state that
    // is cleared.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY || transition == GST_STATE_CHANGE_READY_TO_NULL)
        mpeg_timestamp_parser_reset(MPEG_TIMESTAMP_PARSER(element));
    return GST_ELEMENT_CLASS(mpeg_timestamp_parser_parent_class)->change_state(element, transition);
}

static void mpeg_timestamp_parser_finalize(GObject* object)
{
    mpeg_timestamp_parser_reset(MPEG_TIMESTAMP_PARSER(object));
    G_OBJECT_CLASS(mpeg_timestamp_parser_parent_class)->finalize(object);
}

static void mpeg_timestamp_parser_class_init(MpegTimestampParserClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    SilentProperty<MpegTimestampParser, &MpegTimestampParser::silent>::install(object_class);
    object_class->finalize = mpeg_timestamp_parser_finalize;
    element_class->change_state = GST_DEBUG_FUNCPTR(mpeg_timestamp_parser_change_state);
    gst_element_class_set_static_metadata(element_class, "MpegTimestampParser", "Codec/Parser/Video",
        "Corrects timestamps for MPEG stream", "Ombrik");
    gst_element_class_add_static_pad_template(element_class, &mpeg_timestamp_parser_sink_template);
    gst_element_class_add_static_pad_template(element_class, &mpeg_timestamp_parser_src_template);
}

static void mpeg_timestamp_parser_init(MpegTimestampParser* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&mpeg_timestamp_parser_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg_timestamp_parser_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg_timestamp_parser_sink_event));
    gst_pad_set_iterate_internal_links_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg_timestamp_parser_iterate_internal_links));
    // Caps queries are passed on through the internal links to the other side, so upstream sees
    // what downstream accepts.
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&mpeg_timestamp_parser_src_template, "src");
    gst_pad_set_iterate_internal_links_function(self->srcpad, GST_DEBUG_FUNCPTR(mpeg_timestamp_parser_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
    // The queue is embedded in the instance, so it is initialised in place, before the reset
    // clears it.
    g_queue_init(&self->queued);
    mpeg_timestamp_parser_reset(self);
}

static gboolean mpeg_timestamp_parser_plugin_init(GstPlugin* plugin)
{
    // The category is a static of this source, so a repeated plugin init keeps the one already
    // created.
    if (!mpeg_timestamp_parser_debug)
        GST_DEBUG_CATEGORY_INIT(mpeg_timestamp_parser_debug, "mpegtimestampparser", 0, "Corrects timestamps for MPEG stream");
    return gst_element_register(plugin, "mpegtimestampparser", GST_RANK_PRIMARY, MPEG_TIMESTAMP_PARSER_TYPE);
}

gboolean gst_plugin_mpegtimestampparser_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "mpegtimestampparser",
        "Corrects timestamps for MPEG stream", mpeg_timestamp_parser_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask",
        "https://myrtask.invalid/");
}
