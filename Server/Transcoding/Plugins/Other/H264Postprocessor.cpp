/*
 * Takes H.264 access units with length-prefixed NAL units and passes them on, by default as
 * byte-stream with start codes, delimiters and in-band parameter sets, or as AVC when the peer
 * asks for that. Events on the sink pad record the length size, the segment and a request to
 * renegotiate; the chain function then negotiates before it handles the next buffer, rewrites or
 * just flags that buffer, and pushes it or queues it. In queue mode the input's decoding times are
 * thrown away and new ones are made from the sorted presentation times as frames leave the queue.
 * The stored SPS and PPS come from codec_data and are shared by header insertion, the SEI check
 * and the output codec_data. Caps have to arrive before data, and the held-back segment goes out
 * just ahead of the first pushed buffer.
 */
#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"

#include "Server/Transcoding/Plugins/Other/H264CodecData.h"
#include "Server/Transcoding/Plugins/Other/H264SpsWriter.h"

#include <gst/codecparsers/gsth264parser.h>

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(gst_h264_postprocessor_debug);
#define GST_CAT_DEFAULT gst_h264_postprocessor_debug

enum {
    PROP_0,
    PROP_NO_QUEUE,
    PROP_FORCE,
};

// With alignment "au" each input buffer is one whole access unit, which is what lets the chain
// function queue one buffer as one frame.
static GstStaticPadTemplate gst_h264_postprocessor_sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264,stream-format=(string)avc,alignment=(string)au;"));

static GstStaticPadTemplate gst_h264_postprocessor_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264,stream-format=(string)byte-stream;"
                    "video/x-h264,stream-format=(string)avc,alignment=(string)au"));

// A step of more than this between two decoding times counts as a gap, not as a frame interval.
static const GstClockTime gst_h264_postprocessor_max_step = 100 * GST_MSECOND;
// Used when the delay line and the queue together hold a single time, so that no interval can be
// measured. 40 ms is one frame at 25 fps, the rate that negotiation fills in when the caps have
// none.
static const GstClockTime gst_h264_postprocessor_default_step = 40 * GST_MSECOND;
// The decoding-time delay line holds about one value per reordered frame; this bounds it for
// streams whose timestamps never settle.
static const guint gst_h264_postprocessor_max_history = 64;
// Parameter sets go in front of every slice; a picture has at most a few dozen slices. The bound
// keeps a buffer of many tiny slices from multiplying the stored parameter sets without end.
static const guint gst_h264_postprocessor_max_insertions = 256;

// One input buffer waiting for its turn. It owns the list of output buffers made from that input,
// and its times are those of the first of them.
struct GstH264PostprocessorFrame {
    GstClockTime pts;
    GstClockTime dts;
    GPtrArray* buffers;
};

struct GstH264Postprocessor {
    GstElement element;

    GstPad* sinkpad;
    GstPad* srcpad;

    gint need_reconfigure; // atomic: also set by the thread that sends a reconfigure event
    // Chosen during negotiation from the caps of the peer; it decides between start codes and
    // length prefixes for everything that is written.
    gboolean byte_stream;
    // The segment event waits for the first pushed buffer, because it has to follow the caps event
    // and needs ts_offset, which is known only once a buffer with a time has come.
    gboolean segment_pending;
    // Between 1 and 4 once caps have arrived. AVC output writes its prefixes with the same size as
    // the input.
    gint nal_length_size;
    // Asks for the parameter sets in front of the next slice or SPS in byte-stream output; cleared
    // once they are written.
    gboolean force_headers;
    // In decoding order, the order of arrival.
    GQueue frames;
    // Both lists own GBytes, each a non-empty NAL unit without start code or length prefix.
    GPtrArray* sps_list;
    GPtrArray* pps_list;
    // From the SPS parsed last; sets the depth of the reorder queue. Zero means that none has been
    // parsed yet, and a reset keeps the value.
    guint num_ref_frames;
    // The decoding time as computed for the last frame, before any packing around the segment
    // start; last_dts is the one after it.
    GstClockTime last_output_dts;
    GstClockTime last_dts;
    GstClockTime last_header_pts;
    // Smallest presentation time seen in the queue since the last reset, the zero point for
    // packing early frames.
    GstClockTime min_pts;
    gboolean no_queue;
    // Added to each valid presentation time in queue mode, and to the segment with it.
    GstClockTime ts_offset;
    // Decoding times that stand before those of the queued frames. Its length is the number of
    // frames by which decoding runs ahead of presentation.
    GArray* dts_history;
    GArray* pending_dts; // sorted, one per queued frame
    gboolean force;
    // Stays set until the next reset, so one unreadable SEI drops all that follow up to then.
    gboolean sei_failed;
    gboolean codec_data_parsed;
    GstH264NalParser* sei_parser; // made from the stored SPS when an SEI comes

    // As received, without ts_offset.
    GstSegment segment;
    gboolean have_segment;
};

struct GstH264PostprocessorClass {
    GstElementClass parent_class;
};

#define GST_TYPE_H264_POSTPROCESSOR (gst_h264_postprocessor_get_type())
#define GST_H264_POSTPROCESSOR(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_H264_POSTPROCESSOR, GstH264Postprocessor))

GType gst_h264_postprocessor_get_type(void);
G_DEFINE_TYPE(GstH264Postprocessor, gst_h264_postprocessor, GST_TYPE_ELEMENT)

// Sample aspect ratios of aspect_ratio_idc 0 to 16 (H.264 Table E-1).
static const guint gst_h264_postprocessor_sar_table[17][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Fills in by hand the fields that the parser would find by scanning for start codes, which this
// data lacks. The size must be at least 1, as the header byte is read: 0x67 gives ref_idc 3 and
// type 7, an SPS. The result points into the caller's memory and must not outlive it.
static void gst_h264_postprocessor_make_nalu(const guint8* nal, gsize size, GstH264NalUnit* nalu)
{
    memset(nalu, 0, sizeof *nalu);
    nalu->data = const_cast<guint8*>(nal);
    nalu->size = guint(size);
    nalu->ref_idc = (nal[0] >> 5) & 3;
    nalu->type = nal[0] & 0x1f;
    nalu->idr_pic_flag = nalu->type == GST_H264_NAL_SLICE_IDR;
    nalu->header_bytes = 1;
    nalu->valid = TRUE;
}

// Buffers taken out of an output list for pushing leave a hole behind.
static void gst_h264_postprocessor_buffer_free(gpointer data)
{
    if (data)
        gst_buffer_unref(static_cast<GstBuffer*>(data));
}

// Also right for a frame that was pushed in part: the entries already handed on are null, and the
// list releases the rest.
static void gst_h264_postprocessor_frame_free(gpointer data)
{
    auto* frame = static_cast<GstH264PostprocessorFrame*>(data);
    g_ptr_array_unref(frame->buffers);
    g_free(frame);
}

// Queue and pending_dts are emptied together, because each departing frame takes one entry from
// both.
static void gst_h264_postprocessor_free_frames(GstH264Postprocessor* self)
{
    g_queue_clear_full(&self->frames, gst_h264_postprocessor_frame_free);
    g_array_set_size(self->pending_dts, 0);
}

// The SEI parser knows every stored SPS. It is made again only when the stored ones change, not
// for every SEI: a fresh parser is a quarter megabyte to clear, and a buffer can hold many SEI.
static void gst_h264_postprocessor_sps_changed(GstH264Postprocessor* self)
{
    if (self->sei_parser) {
        gst_h264_nal_parser_free(self->sei_parser);
        self->sei_parser = nullptr;
    }
}

// Returns to the state before the first buffer. A new segment passes TRUE, because the caps event
// comes before it and its request to renegotiate must survive. Queued frames are not touched here;
// a flush frees them itself.
static void gst_h264_postprocessor_reset(GstH264Postprocessor* self, gboolean keep_reconfigure)
{
    self->force_headers = TRUE;
    self->last_output_dts = GST_CLOCK_TIME_NONE;
    self->last_dts = GST_CLOCK_TIME_NONE;
    self->last_header_pts = GST_CLOCK_TIME_NONE;
    self->ts_offset = GST_CLOCK_TIME_NONE;
    self->min_pts = GST_CLOCK_TIME_NONE;
    if (!keep_reconfigure)
        g_atomic_int_set(&self->need_reconfigure, FALSE);
    self->segment_pending = FALSE;
    self->sei_failed = FALSE;
    self->codec_data_parsed = FALSE;
    gst_h264_postprocessor_sps_changed(self);
    g_ptr_array_set_size(self->sps_list, 0);
    g_ptr_array_set_size(self->pps_list, 0);
    g_array_set_size(self->dts_history, 0);
}

// The buffer returned is borrowed from the caps, so the caller must hold on to the caps until it
// has finished reading.
static GstBuffer* gst_h264_postprocessor_caps_codec_data(GstCaps* caps)
{
    if (!caps || gst_caps_get_size(caps) == 0)
        return nullptr;
    const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    if (!value || !GST_VALUE_HOLDS_BUFFER(value))
        return nullptr;
    return gst_value_get_buffer(value);
}

// The two low bits of the byte hold the length size minus one: 0xff gives 4 and 0xfd gives 2. When
// the record can't be mapped or has no such byte, the former value stays, and the caps handler
// turns a remaining 0 into 4.
static void gst_h264_postprocessor_get_nal_length(GstH264Postprocessor* self, GstCaps* caps)
{
    GstBuffer* codec_data = gst_h264_postprocessor_caps_codec_data(caps);
    if (!codec_data) {
        GST_ERROR_OBJECT(self, "Codec data is missing from upstream! Assuming nal_length == 4, this may be wrong!");
        self->nal_length_size = 4;
        return;
    }
    GstMapInfo map;
    if (!gst_buffer_map(codec_data, &map, GST_MAP_READ))
        return;
    const gssize index = h264_codec_data_length_byte(map.data, map.size);
    if (index >= 0)
        self->nal_length_size = (map.data[index] & 3) + 1;
    gst_buffer_unmap(codec_data, &map);
}

// The SPS as it is stored: rewritten when the caps give a pixel aspect ratio that the SPS does
// not carry, else as received. Updates num_ref_frames.
static GBytes* gst_h264_postprocessor_make_stored_sps(GstH264Postprocessor* self, const guint8* nal, gsize size)
{
    // The caller owns the returned reference, whichever way the SPS is stored.
    GstH264NalUnit nalu;
    gst_h264_postprocessor_make_nalu(nal, size, &nalu);
    GstH264SPS sps;
    // Zeroed first because the struct is cleared at the end on every path, also after a failed
    // parse.
    memset(&sps, 0, sizeof sps);
    GBytes* written = nullptr;
    // An SPS that can't be parsed is stored as received and leaves num_ref_frames at its former
    // value.
    if (gst_h264_parse_sps(&nalu, &sps) == GST_H264_PARSER_OK) {
        self->num_ref_frames = sps.num_ref_frames;
        gint n = 0;
        gint d = 0;
        GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
        if (caps && gst_caps_get_size(caps) > 0 &&
            gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "pixel-aspect-ratio", &n, &d) && n > 0 &&
            d > 0) {
            // 0/0 stands for "the SPS gives no ratio". It never counts as equal, so the ratio of
            // the caps is then written.
            guint sar_n = 0;
            guint sar_d = 0;
            const GstH264VUIParams* vui = &sps.vui_parameters;
            if (sps.vui_parameters_present_flag && vui->aspect_ratio_info_present_flag) {
                // 255 means that width and height are spelled out in the SPS. Values from 17 to
                // 254 have no row in the table and stay at 0/0.
                if (vui->aspect_ratio_idc == 255) {
                    sar_n = vui->sar_width;
                    sar_d = vui->sar_height;
                } else if (vui->aspect_ratio_idc <= 16) {
                    sar_n = gst_h264_postprocessor_sar_table[vui->aspect_ratio_idc][0];
                    sar_d = gst_h264_postprocessor_sar_table[vui->aspect_ratio_idc][1];
                }
            }
            // Cross-multiplied, so that ratios match without being reduced first: 32/22 in the SPS
            // equals 16/11 in the caps, since 32 * 11 and 22 * 16 are both 352. The 64-bit
            // products can't overflow.
            const gboolean same = sar_n > 0 && sar_d > 0 && guint64(sar_n) * guint64(d) == guint64(sar_d) * guint64(n);
            // Width and height are 16-bit fields in the SPS, so a larger ratio can't be expressed
            // and the SPS stays as it is.
            if (!same && n <= G_MAXUINT16 && d <= G_MAXUINT16) {
                // Without a VUI in the stream its struct holds nothing that was read from it;
                // cleared, the other optional parts stay switched off when the VUI is written.
                if (!sps.vui_parameters_present_flag)
                    memset(&sps.vui_parameters, 0, sizeof sps.vui_parameters);
                sps.vui_parameters_present_flag = 1;
                GstH264VUIParams* out = &sps.vui_parameters;
                out->aspect_ratio_info_present_flag = 1;
                out->aspect_ratio_idc = 255;
                // Prefers a table index over spelled-out numbers: 4/3 is found at row 14, while
                // 5/4 has no row and keeps 255 with 5 and 4. Row 0 is left out because it means
                // "unspecified".
                for (guint idc = 1; idc <= 16; ++idc) {
                    if (gst_h264_postprocessor_sar_table[idc][0] == guint(n) &&
                        gst_h264_postprocessor_sar_table[idc][1] == guint(d))
                        out->aspect_ratio_idc = guint8(idc);
                }
                out->sar_width = out->aspect_ratio_idc == 255 ? guint16(n) : 0;
                out->sar_height = out->aspect_ratio_idc == 255 ? guint16(d) : 0;
                written = h264_sps_writer_write(nal[0], &sps);
                if (!written)
                    GST_WARNING_OBJECT(self, "SPS could not be rewritten, keeping it as received");
            }
        }
        if (caps)
            gst_caps_unref(caps);
    }
    gst_h264_sps_clear(&sps);
    return written ? written : g_bytes_new(nal, size);
}

// Reads, after the length-size byte, a count of SPS, then the units, a count of PPS, then those
// units; each unit has a 16-bit big-endian length in front. A record that breaks off keeps the
// units read up to that point.
static void gst_h264_postprocessor_parse_codec_data(GstH264Postprocessor* self)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    GstBuffer* codec_data = gst_h264_postprocessor_caps_codec_data(caps);
    // Left before the lists are cleared, so parameter sets already stored stay in use when the
    // caps have no record.
    if (!codec_data) {
        GST_ERROR_OBJECT(self, "Codec data is missing from upstream!");
        if (caps)
            gst_caps_unref(caps);
        return;
    }
    gst_h264_postprocessor_sps_changed(self);
    g_ptr_array_set_size(self->sps_list, 0);
    g_ptr_array_set_size(self->pps_list, 0);
    GstMapInfo map;
    if (!gst_buffer_map(codec_data, &map, GST_MAP_READ)) {
        gst_caps_unref(caps);
        return;
    }
    const guint8* data = map.data;
    const gsize size = map.size;
    // Declared ahead of the first goto, since C++ does not allow a jump past an initialised
    // variable into its scope.
    gsize pos = 0;
    gssize index = -1;
    // Six bytes of head and the PPS count already make 7, which leaves no room for a single
    // parameter set.
    if (size <= 7) {
        GST_ERROR_OBJECT(self, "Codec data is too small to contain SPS and PPS!");
        goto done;
    }
    index = h264_codec_data_length_byte(data, size);
    if (index < 0) {
        GST_ERROR_OBJECT(self, "Malformed codec data, nal size length not found!");
        goto done;
    }
    // In a record of version 1 the length-size byte is at 4, so the SPS count is read at 5.
    pos = gsize(index) + 1;
    if (pos >= size) {
        GST_ERROR_OBJECT(self, "Malformed codec data, SPS count not found!");
        goto done;
    }
    for (guint kind = 0; kind < 2; ++kind) {
        const gboolean sps = kind == 0;
        if (pos >= size) {
            // Only the PPS count can be missing here: the SPS count was checked above.
            GST_ERROR_OBJECT(self, "Codec data is too small, PPS missing.");
            goto done;
        }
        // The SPS count has three reserved bits on top, so 0xe1 means one SPS; the PPS count uses
        // the whole byte.
        const guint count = sps ? data[pos] & 0x1f : data[pos];
        ++pos;
        if (count == 0)
            GST_WARNING_OBJECT(self, sps ? "No SPS found. The stream might be malformed."
                                         : "No PPS found. The stream might be malformed.");
        for (guint i = 0; i < count; ++i) {
            gsize length = 0;
            if (size - pos >= 2)
                length = (gsize(data[pos]) << 8) | data[pos + 1];
            // pos never passes size, so the subtraction can't wrap. The test for two remaining
            // bytes has to come first, as "size - pos - 2" would wrap without it.
            if (size - pos < 2 || length > size - pos - 2) {
                GST_ERROR_OBJECT(self, sps ? "Codec data is too small, SPS missing." : "Codec data is too small, PPS missing.");
                goto done;
            }
            pos += 2;
            // Empty units are left out, because users of the lists read the header byte without
            // asking for the size.
            if (length > 0) {
                GBytes* nal = sps ? gst_h264_postprocessor_make_stored_sps(self, data + pos, length)
                                  : g_bytes_new(data + pos, length);
                g_ptr_array_add(sps ? self->sps_list : self->pps_list, nal);
            }
            pos += length;
        }
    }
done:
    // Each goto ends here, so the map is undone before the caps that own the buffer are let go.
    gst_buffer_unmap(codec_data, &map);
    gst_caps_unref(caps);
}

// Builds a new record from the stored lists, so that an SPS rewritten for its aspect ratio reaches
// the muxer. The caller owns the buffer; on null the negotiation leaves the input's codec_data in
// the caps.
static GstBuffer* gst_h264_postprocessor_create_codec_data(GstH264Postprocessor* self)
{
    if (self->sps_list->len == 0) {
        GST_WARNING_OBJECT(self, "No SPS present in codec_data");
        return nullptr;
    }
    gsize first_size = 0;
    const guint8* first = static_cast<const guint8*>(
        g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(self->sps_list, 0)), &first_size));
    // Profile, constraint flags and level are copied from bytes 1 to 3 of the first SPS.
    if (first_size < 4) {
        GST_WARNING_OBJECT(self, "SPS too short for codec_data");
        return nullptr;
    }
    GByteArray* record = g_byte_array_new();
    // With 4-byte lengths and one SPS the last two bytes are 0xff and 0xe1: the reserved bits are
    // ones and the values sit in the low bits.
    const guint8 head[] = {1, first[1], first[2], first[3], guint8(0xfc | (self->nal_length_size - 1)),
                           guint8(0xe0 | (self->sps_list->len & 0x1f))};
    g_byte_array_append(record, head, sizeof head);
    for (guint kind = 0; kind < 2; ++kind) {
        GPtrArray* list = kind == 0 ? self->sps_list : self->pps_list;
        if (kind == 1) {
            const guint8 count = guint8(list->len);
            g_byte_array_append(record, &count, 1);
        }
        for (guint i = 0; i < list->len; ++i) {
            gsize size = 0;
            const guint8* nal = static_cast<const guint8*>(g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(list, i)), &size));
            // Big-endian 16 bits: a unit of 300 bytes gets 0x01 0x2c.
            const guint8 length[] = {guint8(size >> 8), guint8(size)};
            g_byte_array_append(record, length, 2);
            g_byte_array_append(record, nal, guint(size));
        }
    }
    // Read before the array is freed. Only its shell goes; the bytes pass to the new buffer.
    const guint size = record->len;
    return gst_buffer_new_wrapped(g_byte_array_free(record, FALSE), size);
}

// Makes the output caps from the input caps and what the peer accepts. FALSE means that there are
// no input caps yet or that the caps event was refused; the chain function then keeps the request
// for the next buffer.
static gboolean gst_h264_postprocessor_negotiate(GstH264Postprocessor* self)
{
    GstCaps* sink_caps = gst_pad_get_current_caps(self->sinkpad);
    if (!sink_caps)
        return FALSE;
    GstCaps* caps = gst_caps_copy(sink_caps);
    gst_caps_unref(sink_caps);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    if (!gst_structure_has_field_typed(s, "framerate", GST_TYPE_FRACTION))
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION, 25, 1, NULL);

    // Stays TRUE for an unlinked pad and for a peer that accepts anything.
    gboolean byte_stream = TRUE;
    if (gst_pad_is_linked(self->srcpad)) {
        GstCaps* filter = gst_caps_new_empty_simple("video/x-h264");
        GstCaps* peer = gst_pad_peer_query_caps(self->srcpad, filter);
        gst_caps_unref(filter);
        if (gst_caps_is_empty(peer)) {
            byte_stream = FALSE;
        } else if (!gst_caps_is_any(peer)) {
            // A peer that leaves the form open gets byte-stream, the form the HLS muxer takes.
            const GValue* format = gst_structure_get_value(gst_caps_get_structure(peer, 0), "stream-format");
            // Only the first entry of a list counts, as the peer's preference: a list of "avc" and
            // "byte-stream" gives AVC output.
            if (format && GST_VALUE_HOLDS_LIST(format) && gst_value_list_get_size(format) > 0)
                format = gst_value_list_get_value(format, 0);
            if (format && G_VALUE_HOLDS_STRING(format))
                byte_stream = g_strcmp0(g_value_get_string(format), "byte-stream") == 0;
        }
        gst_caps_unref(peer);
    }

    self->byte_stream = byte_stream;
    if (byte_stream) {
        // A newly configured peer may not have seen any parameter sets, so the next slice brings
        // them.
        self->force_headers = TRUE;
        gst_structure_set(s, "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "nal", NULL);
        // Byte-stream carries the parameter sets in band, so the record has no place in these
        // caps.
        gst_structure_remove_field(s, "codec_data");
    } else if (self->force) {
        // Parsed here although the lists may be filled already: the caps can have changed since,
        // and with them the aspect ratio or the record.
        gst_h264_postprocessor_parse_codec_data(self);
        self->codec_data_parsed = TRUE;
        GstBuffer* codec_data = gst_h264_postprocessor_create_codec_data(self);
        if (codec_data) {
            gst_structure_set(s, "codec_data", GST_TYPE_BUFFER, codec_data, NULL);
            gst_buffer_unref(codec_data);
        }
    }
    GST_DEBUG_OBJECT(self, "output caps %" GST_PTR_FORMAT, caps);
    return gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
}

// TRUE only for an SEI that parses into at least one message. The first one that does not makes
// the rest be dropped unparsed until the next reset.
static gboolean gst_h264_postprocessor_should_keep_sei(GstH264Postprocessor* self, const guint8* nal, gsize size)
{
    if (self->sei_failed)
        return FALSE;
    if (!self->sei_parser) {
        self->sei_parser = gst_h264_nal_parser_new();
        // Some SEI messages, such as buffering period and picture timing, can only be read with
        // the fields of the SPS they refer to, so the parser is given each stored one first.
        for (guint i = 0; i < self->sps_list->len; ++i) {
            gsize sps_size = 0;
            const guint8* sps_nal = static_cast<const guint8*>(
                g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(self->sps_list, i)), &sps_size));
            GstH264NalUnit sps_unit;
            gst_h264_postprocessor_make_nalu(sps_nal, sps_size, &sps_unit);
            GstH264SPS sps;
            memset(&sps, 0, sizeof sps);
            // The result is not looked at: an SPS that fails here shows up as a failed SEI if a
            // message needs it.
            gst_h264_parser_parse_sps(self->sei_parser, &sps_unit, &sps);
            gst_h264_sps_clear(&sps);
        }
    }
    GstH264NalUnit nalu;
    gst_h264_postprocessor_make_nalu(nal, size, &nalu);
    GArray* messages = nullptr;
    const gboolean ok = gst_h264_parser_parse_sei(self->sei_parser, &nalu, &messages) == GST_H264_PARSER_OK &&
                        messages && messages->len > 0;
    if (messages)
        g_array_free(messages, TRUE);
    if (!ok) {
        GST_WARNING_OBJECT(self, "Parsing of SEI message failed, ignoring subsequent SEI messages");
        self->sei_failed = TRUE;
    }
    return ok;
}

// Gives the position of the first entry with this id, or -1. The id is read from the stored bytes
// each time, so replacing an entry needs no upkeep elsewhere.
static gint gst_h264_postprocessor_find(GPtrArray* list, guint id, guint (*read_id)(const guint8*, gsize))
{
    for (guint i = 0; i < list->len; ++i) {
        gsize size = 0;
        const guint8* nal = static_cast<const guint8*>(g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(list, i)), &size));
        if (read_id(nal, size) == id)
            return gint(i);
    }
    return -1;
}

// The index must come from a successful search; -1 is not checked here.
static gboolean gst_h264_postprocessor_same_bytes(GPtrArray* list, gint index, const guint8* nal, gsize size)
{
    gsize stored_size = 0;
    const void* stored = g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(list, index)), &stored_size);
    return stored_size == size && memcmp(stored, nal, size) == 0;
}

// Writes one NAL unit in the form of the output. In AVC form the prefix is big-endian: 300 bytes
// give 00 00 01 2c with a length size of 4, and 01 2c with 2.
static void gst_h264_postprocessor_append_nal(GstH264Postprocessor* self, GByteArray* out, const guint8* nal,
                                              gsize size, gboolean long_start_code)
{
    if (self->byte_stream) {
        static const guint8 start_code[] = {0, 0, 0, 1};
        // Starting one byte later skips the leading zero and gives the short code 00 00 01.
        g_byte_array_append(out, long_start_code ? start_code : start_code + 1, long_start_code ? 4 : 3);
    } else {
        guint8 prefix[4];
        for (gint i = 0; i < self->nal_length_size; ++i)
            prefix[i] = guint8(size >> (8 * (self->nal_length_size - 1 - i)));
        g_byte_array_append(out, prefix, guint(self->nal_length_size));
    }
    g_byte_array_append(out, nal, guint(size));
}

// Whether a slice (or SPS) gets the parameter sets in front in byte-stream output. Besides a
// forced insertion and key pictures, they are also sent while no queued frame has a decoding
// time yet: always so in no-queue mode, and in queue mode, where decoding times are made only
// when a frame leaves. Every picture can then be decoded from its own access unit on.
static gboolean gst_h264_postprocessor_headers_wanted(GstH264Postprocessor* self, gboolean key)
{
    if (self->force_headers || key)
        return TRUE;
    // The frame being rewritten is not in the queue yet, as it is added only after the rewrite;
    // the loop sees the earlier ones alone.
    for (GList* l = self->frames.head; l; l = l->next) {
        if (GST_CLOCK_TIME_IS_VALID(static_cast<GstH264PostprocessorFrame*>(l->data)->dts))
            return FALSE;
    }
    return TRUE;
}

// Fills the parameter-set lists from codec_data when one of them is empty. The same record
// gives the same lists, so it is read once per reset or caps change, and a broken record is
// reported once rather than for every frame.
static void gst_h264_postprocessor_load_parameter_sets(GstH264Postprocessor* self)
{
    if ((self->sps_list->len == 0 || self->pps_list->len == 0) && !self->codec_data_parsed) {
        gst_h264_postprocessor_parse_codec_data(self);
        self->codec_data_parsed = TRUE;
    }
}

// SPS go before PPS, since a PPS refers to an SPS that the decoder must know by then.
static void gst_h264_postprocessor_insert_headers(GstH264Postprocessor* self, GByteArray* out)
{
    for (guint kind = 0; kind < 2; ++kind) {
        GPtrArray* list = kind == 0 ? self->sps_list : self->pps_list;
        for (guint i = 0; i < list->len; ++i) {
            gsize size = 0;
            const guint8* nal = static_cast<const guint8*>(g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(list, i)), &size));
            gst_h264_postprocessor_append_nal(self, out, nal, size, TRUE);
        }
    }
}

// Takes over the byte array. The buffer has no timestamps yet; the rewrite copies them onto the
// first one only.
static GstBuffer* gst_h264_postprocessor_wrap(GByteArray* bytes, gboolean key)
{
    const guint size = bytes->len;
    GstBuffer* buffer = gst_buffer_new_wrapped(g_byte_array_free(bytes, FALSE), size);
    if (key)
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    else
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    return buffer;
}

// Big-endian: 00 00 01 2c gives 300. At most 4 bytes are asked for, which fit in the result.
static guint32 gst_h264_postprocessor_read_length(const guint8* data, gint size)
{
    guint32 length = 0;
    for (gint i = 0; i < size; ++i)
        length = (length << 8) | data[i];
    return length;
}

// Splits the input at its delimiters into access units that each begin with a delimiter, with
// the stored parameter sets in front of slices. Takes the input buffer.
static GPtrArray* gst_h264_postprocessor_rewrite(GstH264Postprocessor* self, GstBuffer* input)
{
    GPtrArray* out = g_ptr_array_new_with_free_func(gst_h264_postprocessor_buffer_free);
    GstMapInfo map;
    // A buffer that can't be mapped, like one shorter than a length prefix below, goes on
    // unchanged. The list thus holds at least one buffer on every path, and the chain function
    // reads entry 0 without a check.
    if (!gst_buffer_map(input, &map, GST_MAP_READ)) {
        g_ptr_array_add(out, input);
        return out;
    }
    const gsize length_size = gsize(self->nal_length_size);
    if (map.size < length_size) {
        gst_buffer_unmap(input, &map);
        g_ptr_array_add(out, input);
        return out;
    }
    // In-band parameter sets are compared with the stored ones, so those are needed first.
    gst_h264_postprocessor_load_parameter_sets(self);
    // NAL type 9 with all bits of the picture type set, which allows any kind of slice, followed
    // by the stop bit.
    static const guint8 delimiter[] = {0x09, 0xf0};
    const GstClockTime pts = GST_BUFFER_PTS(input);
    GByteArray* unit = g_byte_array_sized_new(guint(map.size + 64));
    gst_h264_postprocessor_append_nal(self, unit, delimiter, sizeof delimiter, TRUE);
    // key covers the whole input and stays set; unit_key starts again at each delimiter. Once key
    // is set, every later slice of the input qualifies for parameter sets, up to the bound.
    gboolean key = FALSE;
    gboolean unit_key = FALSE;
    gboolean seen_slice = FALSE;
    gboolean first_after_delimiter = TRUE;
    guint insertions = 0;
    gsize pos = 0;
    // pos never exceeds the size, so the difference can't wrap. A prefix with nothing behind it
    // ends the loop.
    while (map.size - pos > length_size) {
        gsize length = gst_h264_postprocessor_read_length(map.data + pos, gint(length_size));
        pos += length_size;
        // A unit that claims more than is left is cut to the rest: a length of 1000 with 600 bytes
        // remaining is passed on as 600.
        if (length > map.size - pos)
            length = map.size - pos;
        const guint8* nal = map.data + pos;
        pos += length;
        // Skipped before the header byte is read, which for an empty unit would belong to the next
        // prefix or lie past the end.
        if (length == 0)
            continue;
        const guint type = nal[0] & 0x1f;
        gboolean write = TRUE;
        switch (type) {
        case GST_H264_NAL_SEI:
            write = gst_h264_postprocessor_should_keep_sei(self, nal, length);
            break;
        case GST_H264_NAL_SPS: {
            // An SPS with a known id updates the stored copy and is not written itself; in
            // byte-stream the stored copy is inserted at this spot instead. One with an unknown id
            // is written as it came and not stored.
            const gint index = gst_h264_postprocessor_find(self->sps_list, h264_sps_writer_sps_id(nal, length),
                                                           h264_sps_writer_sps_id);
            if (index >= 0) {
                if (!gst_h264_postprocessor_same_bytes(self->sps_list, index, nal, length)) {
                    GBytes* stored = gst_h264_postprocessor_make_stored_sps(self, nal, length);
                    g_bytes_unref(static_cast<GBytes*>(self->sps_list->pdata[index]));
                    self->sps_list->pdata[index] = stored;
                    // The SEI parser still holds the old SPS, so it has to be made anew.
                    gst_h264_postprocessor_sps_changed(self);
                }
                write = FALSE;
            }
            key = unit_key = TRUE;
            break;
        }
        case GST_H264_NAL_SLICE_IDR:
            key = unit_key = TRUE;
            break;
        case GST_H264_NAL_PPS: {
            // An identical PPS is dropped. A changed one replaces the stored copy and is also
            // written in place, as is one with an unknown id, which is not stored. In both cases
            // the next slice gets the full set again.
            const gint index = gst_h264_postprocessor_find(self->pps_list, h264_sps_writer_pps_id(nal, length),
                                                           h264_sps_writer_pps_id);
            if (index >= 0 && gst_h264_postprocessor_same_bytes(self->pps_list, index, nal, length)) {
                write = FALSE;
            } else {
                if (index >= 0) {
                    g_bytes_unref(static_cast<GBytes*>(self->pps_list->pdata[index]));
                    self->pps_list->pdata[index] = g_bytes_new(nal, length);
                }
                self->force_headers = TRUE;
            }
            break;
        }
        case GST_H264_NAL_AU_DELIMITER:
            // Every unit already begins with a delimiter, so one that comes before any slice is
            // dropped. After a slice it closes the unit: delimiter, slice, delimiter, slice gives
            // two buffers.
            if (seen_slice) {
                g_ptr_array_add(out, gst_h264_postprocessor_wrap(unit, unit_key));
                // Grown as needed: reserving the rest of the input for every unit would cost
                // memory by the square of the number of delimiters.
                unit = g_byte_array_sized_new(64);
                gst_h264_postprocessor_append_nal(self, unit, nal, length, TRUE);
                unit_key = FALSE;
                seen_slice = FALSE;
                first_after_delimiter = TRUE;
            }
            continue;
        default:
            break;
        }
        // Types 1 to 5, which takes in the data partitions as well as plain and IDR slices.
        const gboolean picture = type >= GST_H264_NAL_SLICE && type <= GST_H264_NAL_SLICE_IDR;
        // An SPS that is not written still goes on, because it marks the place where the stored
        // sets are inserted.
        if (!write && type != GST_H264_NAL_SPS)
            continue;
        // Past the bound, slices are still written, just without parameter sets in front.
        if ((picture || type == GST_H264_NAL_SPS) && self->byte_stream &&
            insertions < gst_h264_postprocessor_max_insertions && gst_h264_postprocessor_headers_wanted(self, key)) {
            ++insertions;
            gst_h264_postprocessor_insert_headers(self, unit);
            // The chain function compares later buffers with this time and asks for the sets again
            // after more than a second.
            self->last_header_pts = pts;
            self->force_headers = FALSE;
        }
        if (!write)
            continue;
        // H.264 wants the four-byte start code for the first unit of an access unit and for
        // parameter sets; the others take the short one.
        const gboolean long_start_code = first_after_delimiter || type == GST_H264_NAL_SPS || type == GST_H264_NAL_PPS;
        gst_h264_postprocessor_append_nal(self, unit, nal, length, long_start_code);
        first_after_delimiter = FALSE;
        if (picture)
            seen_slice = TRUE;
    }
    // Added even if it holds nothing but the delimiter, which keeps the list from being empty.
    g_ptr_array_add(out, gst_h264_postprocessor_wrap(unit, unit_key));
    gst_buffer_unmap(input, &map);

    GstBuffer* first = static_cast<GstBuffer*>(g_ptr_array_index(out, 0));
    // Only the first output buffer takes over the timestamps, flags and metadata of the input; the
    // others are sent without times.
    gst_buffer_copy_into(first, input,
                         GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META), 0,
                         gsize(-1));
    // Has to follow the copy, which brings along the flags of the input. It uses key, so the first
    // buffer is marked when any unit of the input is a key unit.
    if (key)
        GST_BUFFER_FLAG_UNSET(first, GST_BUFFER_FLAG_DELTA_UNIT);
    else
        GST_BUFFER_FLAG_SET(first, GST_BUFFER_FLAG_DELTA_UNIT);
    // Released last, as the NAL pointers used above lead into its memory; the output holds copies.
    gst_buffer_unref(input);
    return out;
}

// AVC output without "force": the buffer stays as it is, only its key-unit flag is made right.
static void gst_h264_postprocessor_mark_key_unit(GstH264Postprocessor* self, GstBuffer* buffer)
{
    // Stays FALSE if the buffer can't be mapped, which marks it as a delta unit.
    gboolean key = FALSE;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const gsize length_size = gsize(self->nal_length_size);
        gsize pos = 0;
        // Walks from prefix to prefix, reading just the header bytes, and stops at the first IDR
        // slice or SPS. Lengths are cut to the rest as in the rewrite.
        while (!key && map.size >= pos && map.size - pos > length_size) {
            gsize length = gst_h264_postprocessor_read_length(map.data + pos, gint(length_size));
            pos += length_size;
            if (length > map.size - pos)
                length = map.size - pos;
            if (length > 0) {
                const guint type = map.data[pos] & 0x1f;
                key = type == GST_H264_NAL_SLICE_IDR || type == GST_H264_NAL_SPS;
            }
            pos += length;
        }
        gst_buffer_unmap(buffer, &map);
    }
    if (key)
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    else
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
}

// Takes the buffer, also when the push fails.
static GstFlowReturn gst_h264_postprocessor_push(GstH264Postprocessor* self, GstBuffer* buffer)
{
    if (self->segment_pending) {
        GstSegment segment;
        gst_segment_copy_into(&self->segment, &segment);
        // The segment moves with the timestamps. A first presentation time of 0.2 s gives an
        // offset of 0.8 s, so a segment from 0 begins at 0.8 s. In no-queue mode there is no
        // offset and it goes out as received.
        if (GST_CLOCK_TIME_IS_VALID(self->ts_offset)) {
            segment.start += self->ts_offset;
            if (GST_CLOCK_TIME_IS_VALID(segment.stop))
                segment.stop += self->ts_offset;
        }
        gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
        self->segment_pending = FALSE;
    }
    return gst_pad_push(self->srcpad, buffer);
}

// Frames that arrive before the segment start keep their decoding order and are packed closely
// below the segment start, so that a seek does not make the timestamps run backwards.
static void gst_h264_postprocessor_make_monotone(GstH264Postprocessor* self, GstBuffer* buffer)
{
    if (!self->have_segment || self->segment.format != GST_FORMAT_TIME)
        return;
    const GstSegment* s = &self->segment;
    GstClockTime start = s->start;
    // The buffer's times already contain the offset, so the start needs it too before they are
    // compared.
    if (GST_CLOCK_TIME_IS_VALID(self->ts_offset))
        start += self->ts_offset;
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    GstClockTime dts = GST_BUFFER_DTS(buffer);
    const gboolean early = GST_CLOCK_TIME_IS_VALID(pts) && pts < start;
    const gboolean backwards = GST_CLOCK_TIME_IS_VALID(self->last_dts) && GST_CLOCK_TIME_IS_VALID(dts) &&
                               dts < self->last_dts;
    // Without min_pts there is no zero point to measure from, and the times stay as they are.
    if ((early || backwards) && GST_CLOCK_TIME_IS_VALID(self->min_pts)) {
        GstClockTime shift = 0;
        // A decoding time below min_pts would wrap in the unsigned subtraction. The shortfall is
        // kept and taken off again at the end, at full size: 40 ms below min_pts ends 40 ms below
        // the segment start.
        if (GST_CLOCK_TIME_IS_VALID(dts) && dts < self->min_pts) {
            shift = self->min_pts - dts;
            dts = self->min_pts;
        }
        // Distances from min_pts shrink by 200, so frames 40 ms apart end up 0.2 ms apart in the
        // same order.
        if (GST_CLOCK_TIME_IS_VALID(pts))
            pts = (pts > self->min_pts ? pts - self->min_pts : 0) / 200 + s->start;
        if (GST_CLOCK_TIME_IS_VALID(dts)) {
            dts = (dts - self->min_pts) / 200 + s->start;
            dts = dts > shift ? dts - shift : 0;
        }
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = dts;
        // The old duration no longer fits the shortened distance to the next frame.
        GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    }
    self->last_dts = GST_BUFFER_DTS(buffer);
}

// Compares instead of subtracting, because a 64-bit difference could lose its sign in the int
// result.
static gint gst_h264_postprocessor_compare_times(gconstpointer a, gconstpointer b)
{
    const gint64 x = *static_cast<const gint64*>(a);
    const gint64 y = *static_cast<const gint64*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// An unknown time becomes the largest value and so sorts behind all known ones; the departing
// frame turns it back into "none".
static gint64 gst_h264_postprocessor_time(GstClockTime time)
{
    return GST_CLOCK_TIME_IS_VALID(time) ? gint64(time) : G_MAXINT64;
}

// The head frame leaves the reorder queue with a decoding time made from the sorted
// presentation times of the queue, moved back far enough that no frame is presented before it
// is decoded.
static GstFlowReturn gst_h264_postprocessor_leave_head(GstH264Postprocessor* self)
{
    const guint count = self->frames.length;
    GArray* w = g_array_sized_new(FALSE, FALSE, sizeof(gint64), self->dts_history->len + count + count);
    // Entry i of w is the planned decoding time of queued frame i. Frames with presentation times
    // 1000, 1120, 1040 and 1080 ms start with 1000, 1040, 1080, 1120; the third would be shown at
    // 1040 but decoded at 1080. So 960 is put in front, and the frames get 960, 1000, 1040 and
    // 1080.
    g_array_append_vals(w, self->dts_history->data, self->dts_history->len);
    // The decoding times still to be given out: one per queued frame, each presentation time
    // used once. Sorting the queue's own times at every departure would hand out a time again
    // while its frame waits behind the head, and decoding times would repeat.
    g_array_append_vals(w, self->pending_dts->data, self->pending_dts->len);
    for (GList* l = self->frames.head; l; l = l->next) {
        auto* frame = static_cast<GstH264PostprocessorFrame*>(l->data);
        if (GST_CLOCK_TIME_IS_VALID(frame->pts) &&
            (!GST_CLOCK_TIME_IS_VALID(self->min_pts) || frame->pts < self->min_pts))
            self->min_pts = frame->pts;
    }
    guint i = 0;

    // Each value put in front shifts the list by one frame, so the queue length bounds the loop.
    for (guint round = 0; round <= count; ++round) {
        gboolean early = FALSE;
        i = 0;
        for (GList* l = self->frames.head; l && i < w->len; l = l->next, ++i) {
            auto* frame = static_cast<GstH264PostprocessorFrame*>(l->data);
            if (GST_CLOCK_TIME_IS_VALID(frame->pts) && gint64(frame->pts) < g_array_index(w, gint64, i)) {
                early = TRUE;
                break;
            }
        }
        if (!early)
            break;
        const gint64 w0 = g_array_index(w, gint64, 0);
        gint64 step = gint64(gst_h264_postprocessor_default_step);
        // The distance of the first two times serves as the frame interval, as long as it is below
        // 100 ms; a larger or negative one counts as 100 ms.
        if (w->len >= 2) {
            const gint64 difference = g_array_index(w, gint64, 1) - w0;
            step = difference >= 0 && difference < gint64(gst_h264_postprocessor_max_step)
                       ? difference
                       : gint64(gst_h264_postprocessor_max_step);
        }
        gint64 value = w0 - step;
        // Keeps decoding times from running backwards. With 960 given out last, a first entry of
        // 1000 and a step of 80, the value 920 is too low and the midpoint 980 is taken.
        if (GST_CLOCK_TIME_IS_VALID(self->last_output_dts) && value < gint64(self->last_output_dts))
            value = (gint64(self->last_output_dts) + w0) / 2;
        // Goes into w for this departure and into dts_history, so that the added delay also holds
        // for the frames to come.
        g_array_prepend_val(w, value);
        g_array_prepend_val(self->dts_history, value);
    }

    // The queue must not be empty; both callers see to that. pending_dts has one entry per queued
    // frame, so its first entry exists too.
    auto* head = static_cast<GstH264PostprocessorFrame*>(g_queue_pop_head(&self->frames));
    const gint64 provisional = g_array_index(self->pending_dts, gint64, 0);
    g_array_remove_index(self->pending_dts, 0);
    // The smallest pending time enters the delay line at the end and the oldest one leaves at the
    // front, so the delay keeps its length. With an empty line the value goes straight through. An
    // unknown time does not enter.
    if (provisional != G_MAXINT64) {
        g_array_append_val(self->dts_history, provisional);
        g_array_remove_index(self->dts_history, 0);
    }
    while (self->dts_history->len > gst_h264_postprocessor_max_history)
        g_array_remove_index(self->dts_history, 0);

    // w was filled before the head was taken out, so its first entry belongs to this frame. A
    // negative value becomes 0.
    const gint64 w0 = g_array_index(w, gint64, 0);
    g_array_free(w, TRUE);
    const GstClockTime dts = w0 == G_MAXINT64 ? GST_CLOCK_TIME_NONE : GstClockTime(MAX(w0, 0));

    GstFlowReturn result = GST_FLOW_OK;
    for (i = 0; i < head->buffers->len; ++i) {
        auto* buffer = static_cast<GstBuffer*>(g_ptr_array_index(head->buffers, i));
        // The entry is emptied before the push takes the buffer over, or freeing the frame would
        // release it a second time.
        g_ptr_array_index(head->buffers, i) = nullptr;
        buffer = gst_buffer_make_writable(buffer);
        // One decoding time is made per input buffer, so the further buffers of a frame carry no
        // times.
        if (i == 0) {
            GST_BUFFER_PTS(buffer) = head->pts;
            GST_BUFFER_DTS(buffer) = dts;
            self->last_output_dts = dts;
            gst_h264_postprocessor_make_monotone(self, buffer);
        } else {
            GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        }
        // After a failed push the remaining buffers are released unsent, and that first failure is
        // returned.
        if (result == GST_FLOW_OK)
            result = gst_h264_postprocessor_push(self, buffer);
        else
            gst_buffer_unref(buffer);
    }
    gst_h264_postprocessor_frame_free(head);
    return result;
}

static GstFlowReturn gst_h264_postprocessor_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    GstH264Postprocessor* self = GST_H264_POSTPROCESSOR(parent);

    // The request is cleared before the negotiation, so one that arrives from another thread
    // meanwhile is not lost but handled with the next buffer. After a failure it is put back.
    if (g_atomic_int_compare_and_exchange(&self->need_reconfigure, TRUE, FALSE) &&
        !gst_h264_postprocessor_negotiate(self)) {
        g_atomic_int_set(&self->need_reconfigure, TRUE);
        GST_ERROR_OBJECT(self, "Reconfigure failed");
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    // Times and flags are changed below, which needs a buffer that nobody else shares.
    buffer = gst_buffer_make_writable(buffer);

    if (!self->no_queue) {
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        if (GST_BUFFER_PTS_IS_VALID(buffer)) {
            // Fixed by the first valid time after a reset. It lifts that time to at least one
            // second, which leaves room for decoding times below it without going negative: 0.2 s
            // gets 0.8 s, while 5 s gets 0.
            if (!GST_CLOCK_TIME_IS_VALID(self->ts_offset))
                self->ts_offset = GST_BUFFER_PTS(buffer) < GST_SECOND ? GST_SECOND - GST_BUFFER_PTS(buffer) : 0;
            GST_BUFFER_PTS(buffer) += self->ts_offset;
        }
    }
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // Without queued decoding times the sets go out anyway; this also covers the other cases. A
    // time before the last insertion counts as a jump and asks for them as well.
    if (GST_CLOCK_TIME_IS_VALID(self->last_header_pts) && GST_CLOCK_TIME_IS_VALID(pts) &&
        (pts < self->last_header_pts || pts - self->last_header_pts > GST_SECOND))
        self->force_headers = TRUE;

    GPtrArray* out;
    if (self->byte_stream || self->force) {
        out = gst_h264_postprocessor_rewrite(self, buffer);
    } else {
        gst_h264_postprocessor_mark_key_unit(self, buffer);
        out = g_ptr_array_new_with_free_func(gst_h264_postprocessor_buffer_free);
        g_ptr_array_add(out, buffer);
    }

    GstFlowReturn result = GST_FLOW_OK;
    if (self->no_queue) {
        GstBuffer* first = static_cast<GstBuffer*>(g_ptr_array_index(out, 0));
        // In no-queue mode a buffer that ends before the segment starts is dropped; without a
        // duration its presentation time counts as the end. The next buffer that is kept then
        // brings the parameter sets.
        if (self->have_segment && self->segment.format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID(first)) {
            GstClockTime end = GST_BUFFER_PTS(first);
            if (GST_BUFFER_DURATION_IS_VALID(first))
                end += GST_BUFFER_DURATION(first);
            if (end < self->segment.start) {
                self->force_headers = TRUE;
                g_ptr_array_unref(out);
                return GST_FLOW_OK;
            }
        }
        // Stops at the first failure; the buffers not yet sent are released with the list.
        for (guint i = 0; i < out->len && result == GST_FLOW_OK; ++i) {
            GstBuffer* pushed = static_cast<GstBuffer*>(g_ptr_array_index(out, i));
            g_ptr_array_index(out, i) = nullptr;
            result = gst_h264_postprocessor_push(self, pushed);
        }
        g_ptr_array_unref(out);
        return result;
    }

    auto* frame = g_new0(GstH264PostprocessorFrame, 1);
    GstBuffer* first = static_cast<GstBuffer*>(g_ptr_array_index(out, 0));
    frame->pts = GST_BUFFER_PTS(first);
    frame->dts = GST_BUFFER_DTS(first);
    frame->buffers = out;
    g_queue_push_tail(&self->frames, frame);
    // Each frame adds exactly one time, even an unknown one, which keeps pending_dts as long as
    // the queue. Sorted, it hands out the lowest first, whatever the order of arrival.
    const gint64 pending = gst_h264_postprocessor_time(GST_CLOCK_TIME_IS_VALID(frame->dts) ? frame->dts : frame->pts);
    g_array_append_val(self->pending_dts, pending);
    g_array_sort(self->pending_dts, gst_h264_postprocessor_compare_times);
    // Room for the reference frames and two more: with 4 of them, 6 frames are held and the
    // seventh makes the head leave. Without a parsed SPS 10 are held. The number is capped at 16,
    // the most that H.264 allows.
    const guint limit = self->num_ref_frames > 0 ? MIN(self->num_ref_frames, 16u) + 2 : 10;
    if (self->frames.length > limit)
        result = gst_h264_postprocessor_leave_head(self);
    return result;
}

// GStreamer delivers the serialised events handled here under the same stream lock as the buffers,
// so they may touch the queue and the lists without a lock of their own.
static gboolean gst_h264_postprocessor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstH264Postprocessor* self = GST_H264_POSTPROCESSOR(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        // Queued frames belong to the position before the flush, so they are discarded and not
        // sent.
        gst_h264_postprocessor_free_frames(self);
        gst_h264_postprocessor_reset(self, FALSE);
        self->have_segment = FALSE;
        return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        g_atomic_int_set(&self->need_reconfigure, TRUE);
        self->codec_data_parsed = FALSE;
        // Read at once and not during negotiation, since the first buffer can't be split without
        // it.
        gst_h264_postprocessor_get_nal_length(self, caps);
        if (self->nal_length_size == 0) {
            GST_ERROR_OBJECT(self, "Couldn't get NAL size length from codec data");
            // Splitting with no length prefix would never advance; 4 is by far the most common.
            self->nal_length_size = 4;
        }
        // The caps of the output are made before the first buffer. The input's own caps go on
        // only where the peer takes them (AVC towards an MP4 muxer); towards a byte-stream peer
        // they would be refused, with a warning for every stream.
        if (gst_pad_is_linked(self->srcpad) && !gst_pad_peer_query_accept_caps(self->srcpad, caps)) {
            gst_event_unref(event);
            return TRUE;
        }
        return gst_pad_push_event(self->srcpad, event);
    }
    case GST_EVENT_SEGMENT: {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        // The parsed segment belongs to the event, so it is copied before the event is released.
        gst_segment_copy_into(segment, &self->segment);
        self->have_segment = TRUE;
        gst_h264_postprocessor_reset(self, TRUE);
        // Has to follow the reset, which clears this flag.
        self->segment_pending = TRUE;
        gst_event_unref(event);
        return TRUE;
    }
    case GST_EVENT_EOS:
        // The held frames are sent before the end of stream goes on, because nothing may follow
        // that event.
        while (!g_queue_is_empty(&self->frames))
            gst_h264_postprocessor_leave_head(self);
        return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_GAP:
        // A gap must not overtake the segment that is still held back, so it is dropped.
        if (self->segment_pending) {
            gst_event_unref(event);
            return TRUE;
        }
        return gst_pad_push_event(self->srcpad, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

// May run on a thread of the downstream side, so it does no more than set the atomic flag; the
// negotiation itself happens with the next buffer. The event goes upstream in any case.
static gboolean gst_h264_postprocessor_src_event(GstPad*, GstObject* parent, GstEvent* event)
{
    GstH264Postprocessor* self = GST_H264_POSTPROCESSOR(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE)
        g_atomic_int_set(&self->need_reconfigure, TRUE);
    return gst_pad_push_event(self->sinkpad, event);
}

static GstStateChangeReturn gst_h264_postprocessor_change_state(GstElement* element, GstStateChange transition)
{
    // The pads are already inactive in READY, so no buffer can come in while the queue is freed.
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        gst_h264_postprocessor_free_frames(GST_H264_POSTPROCESSOR(element));
    return GST_ELEMENT_CLASS(gst_h264_postprocessor_parent_class)->change_state(element, transition);
}

static void gst_h264_postprocessor_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    GstH264Postprocessor* self = GST_H264_POSTPROCESSOR(object);
    switch (id) {
    case PROP_NO_QUEUE:
        self->no_queue = g_value_get_boolean(value);
        break;
    // The chain function looks at this with each buffer, the caps only when they are negotiated
    // next.
    case PROP_FORCE:
        self->force = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void gst_h264_postprocessor_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    GstH264Postprocessor* self = GST_H264_POSTPROCESSOR(object);
    switch (id) {
    case PROP_NO_QUEUE:
        g_value_set_boolean(value, self->no_queue);
        break;
    case PROP_FORCE:
        g_value_set_boolean(value, self->force);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void gst_h264_postprocessor_finalize(GObject* object)
{
    GstH264Postprocessor* self = GST_H264_POSTPROCESSOR(object);
    // Comes before the arrays are freed, because it also empties pending_dts.
    gst_h264_postprocessor_free_frames(self);
    gst_h264_postprocessor_sps_changed(self);
    g_ptr_array_unref(self->sps_list);
    g_ptr_array_unref(self->pps_list);
    g_array_free(self->dts_history, TRUE);
    g_array_free(self->pending_dts, TRUE);
    G_OBJECT_CLASS(gst_h264_postprocessor_parent_class)->finalize(object);
}

static void gst_h264_postprocessor_class_init(GstH264PostprocessorClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = gst_h264_postprocessor_set_property;
    object_class->get_property = gst_h264_postprocessor_get_property;
    object_class->finalize = gst_h264_postprocessor_finalize;
    // The construct flag makes GObject set both properties to their defaults while the object is
    // created, so the init function need not do it.
    const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_NO_QUEUE,
                                    g_param_spec_boolean("no-queue", "Do not queue input buffers", nullptr, FALSE, flags));
    g_object_class_install_property(
        object_class, PROP_FORCE,
        g_param_spec_boolean("force", "Process data even when outputting AVC", nullptr, FALSE, flags));
    element_class->change_state = gst_h264_postprocessor_change_state;
    gst_element_class_add_static_pad_template(element_class, &gst_h264_postprocessor_sink_template);
    gst_element_class_add_static_pad_template(element_class, &gst_h264_postprocessor_src_template);
    gst_element_class_set_static_metadata(element_class, "H264postprocessor", "Parser",
                                          "Processes H264 stream in passhtrough mode", "Ombrik");
}

// GObject hands over zeroed memory, so the length size and num_ref_frames begin at 0. The lists
// and arrays must exist before the reset at the end, which empties them.
static void gst_h264_postprocessor_init(GstH264Postprocessor* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&gst_h264_postprocessor_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, gst_h264_postprocessor_chain);
    gst_pad_set_event_function(self->sinkpad, gst_h264_postprocessor_sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&gst_h264_postprocessor_src_template, "src");
    gst_pad_set_event_function(self->srcpad, gst_h264_postprocessor_src_event);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    g_queue_init(&self->frames);
    self->sps_list = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(g_bytes_unref));
    self->pps_list = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(g_bytes_unref));
    self->dts_history = g_array_new(FALSE, FALSE, sizeof(gint64));
    self->pending_dts = g_array_new(FALSE, FALSE, sizeof(gint64));
    // The form assumed until the first negotiation.
    self->byte_stream = TRUE;
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    gst_h264_postprocessor_reset(self, FALSE);
}

static gboolean gst_h264_postprocessor_plugin_init(GstPlugin* plugin)
{
    if (!gst_h264_postprocessor_debug)
        GST_DEBUG_CATEGORY_INIT(gst_h264_postprocessor_debug, "h264postprocessor", 0, "H264 postprocessor");
    // With rank "none" automatic plugging passes the element over; a pipeline has to name it.
    return gst_element_register(plugin, "h264postprocessor", GST_RANK_NONE, GST_TYPE_H264_POSTPROCESSOR);
}

// Registers the plug-in from within the program, with no plug-in file to load. GStreamer must be
// initialised first, and the element can be created by name once this has returned TRUE.
gboolean gst_plugin_h264postprocessor_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "h264postprocessor",
                                      "Post processing of H264 stream during passthrough",
                                      gst_h264_postprocessor_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask",
                                      "https://myrtask.invalid/");
}
