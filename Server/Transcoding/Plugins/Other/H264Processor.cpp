// "H264Processor": parsed AVC in, the same AVC out, ready for a decoder: leading delta frames
// dropped, codec_data's parameter sets in front of the first frame, key units marked, field
// pairs merged, the DTS cleared and two stream tags reported.

#include "Server/Transcoding/Plugins/Other/H264Processor.h"

#include "Server/Transcoding/Plugins/Other/H264CodecData.h"
#include "Server/Transcoding/Plugins/Other/OppositePad.h"

#include <gst/base/gstbitreader.h>
#include <gst/codecparsers/gsth264parser.h>
#include <gst/gst.h>

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(h264_processor_debug);
// The GST_*_OBJECT logging macros below log to this category, so it has to be initialised in the
// plugin init before an element can log.
#define GST_CAT_DEFAULT h264_processor_debug

enum { PROP_0, PROP_SILENT, PROP_MAX_QUEUED_FRAMES };

// Alignment au means one buffer carries one whole access unit, and the scan, the parity check and
// the field pairing all rely on that. The avc stream format means NAL units are length-prefixed,
// so there are no start codes to search for.
static GstStaticPadTemplate h264_processor_sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264,stream-format=(string)avc,alignment=(string)au,parsed=true;"));
static GstStaticPadTemplate h264_processor_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264,stream-format=(string)avc,alignment=(string)au,parsed=true,width=(int)[0, max],"
                    "height=(int)[0, max];"));

// These names are used twice, when the tags are registered in class init and when they are added
// in h264_processor_send_tags. The two places must agree, hence the macros.
#define H264_PROCESSOR_TAG_IDR "H264IDRFramePresent"
#define H264_PROCESSOR_TAG_PAFF "H264PAFF"

// Delta frames this close to the segment start are dropped while no key frame came: they
// cannot decode, and a seek lands on the key frame before its position.
static const GstClockTime h264_processor_start_window = 2 * GST_SECOND;
// The queue bound once the first IDR was seen and a positive bound was asked for.
static const gint h264_processor_raised_queue = 1000;

// PARITY_FRAME also stands for "could not tell": an access unit whose slices cannot be read, or
// disagree, gets this value and is therefore never paired with a neighbour.
enum H264ProcessorParity { PARITY_FRAME = 0, PARITY_TOP = 1, PARITY_BOTTOM = 2 };

// A buffer passes through two holding places: pending keeps the newest access unit until the
// following one shows whether both are fields of one frame, then queue may keep finished frames
// until enough IDR pictures were counted. The streaming thread works on this state without a lock;
// max_queued_frames is accessed atomically because the application sets it.
struct H264Processor {
    GstElement element;

    GstPad* sinkpad;
    GstPad* srcpad;

    gboolean silent;
    // TRUE once parameter sets were seen in the stream or an attempt was made to put codec_data's
    // in front. A reset clears it, so the first frame after a flush gets them again.
    gboolean codec_data_done;
    // Bytes per NAL length prefix, 1 to 4, or 0 while unknown. At 0 the NAL units are not looked
    // into and a buffer keeps the delta flag it arrived with.
    gint nal_length_size;
    gboolean nal_length_failed; // the failure was logged for the current caps
    // Counts up to 2 and stops there. It survives flushes, so a stream that already showed two IDR
    // pictures is not held back again after a seek.
    gint idr_count;
    gint max_queued_frames; // atomic: set from the application's thread
    gboolean queue_raised;
    // Owned frames in output order, oldest at the head.
    GQueue queue;
    // Owned; the pending_* fields below describe this buffer and mean nothing while it is NULL.
    GstBuffer* pending;
    gint pending_parity;
    guint pending_frame_num;
    gboolean pending_idr;
    // Created at the first parameter set and freed on reset. It holds the SPS and PPS without
    // which a slice header's frame_num and field bits cannot be located.
    GstH264NalParser* nal_parser;
    gboolean started;
    gboolean paff_tag_sent;
    // Its start is the reference for dropping leading delta frames.
    GstSegment segment;
    GstTagList* upstream_tags; // the last stream tags from upstream, which ours join
};

struct H264ProcessorClass {
    GstElementClass parent_class;
};

#define H264_PROCESSOR_TYPE (h264_processor_get_type())
#define H264_PROCESSOR(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), H264_PROCESSOR_TYPE, H264Processor))

GType h264_processor_get_type(void);
G_DEFINE_TYPE(H264Processor, h264_processor, GST_TYPE_ELEMENT)

// What a walk over the NAL units of an access unit found.
struct H264ProcessorScan {
    // Set when any NAL unit of the access unit is an IDR slice, not just the first one.
    gboolean idr;
    gboolean sps;
    gboolean intra; // the first slice is an I or SI slice
    // Decides the delta flag: set when any of idr, sps and intra is.
    gboolean key;
    gboolean starts_with_delimiter;
};

// Calls visit (nal, size) for each NAL unit of length-prefixed data; a length past the end is
// cut to what is there.
template <typename Visit>
static void h264_processor_walk(const guint8* data, gsize size, gint length_size, Visit visit)
{
    // With 4-byte lengths, 00 00 00 02 09 f0 gives length 2, one visit for 09 f0, and at ends at
    // 6. The loop needs at least one byte beyond the prefix, so a trailing prefix without payload
    // is ignored, and a length_size of 0 visits nothing.
    gsize at = 0;
    while (length_size > 0 && size - at > gsize(length_size)) {
        gsize length = 0;
        for (gint i = 0; i < length_size; ++i)
            length = (length << 8) | data[at + i];
        at += gsize(length_size);
        length = MIN(length, size - at);
        // Zero-length units are skipped, which lets visitors read nal[0] without checking the
        // size.
        if (length > 0)
            visit(data + at, length);
        at += length;
    }
}

// Declared ahead because the scan below uses it before its definition.
static gboolean h264_processor_read_ue(GstBitReader* reader, guint32* value);

// The RBSP of the first bytes of a NAL unit after its header, without emulation prevention:
// enough for the slice header fields read here.
static guint h264_processor_rbsp_head(const guint8* nal, gsize size, guint8* rbsp, guint capacity)
{
    guint length = 0;
    guint zeros = 0;
    // Starts at 1 to leave out the NAL header byte. In 00 00 03 01 the 03 was inserted by the
    // encoder, so the output is 00 00 01; kept, it would shift all the bits read after it.
    for (gsize i = 1; i < size && length < capacity; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp[length++] = nal[i];
    }
    return length;
}

static gboolean h264_processor_is_slice(guint type)
{
    // Partitions B and C carry no slice header.
    return type == GST_H264_NAL_SLICE || type == GST_H264_NAL_SLICE_DPA || type == GST_H264_NAL_SLICE_IDR;
}

static H264ProcessorScan h264_processor_scan(H264Processor* self, GstBuffer* buffer)
{
    // If the buffer cannot be mapped, everything stays FALSE and the caller treats the access unit
    // as a delta frame.
    H264ProcessorScan scan = {FALSE, FALSE, FALSE, FALSE, FALSE};
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return scan;
    gboolean first = TRUE;
    gboolean first_slice = TRUE;
    h264_processor_walk(map.data, map.size, self->nal_length_size, [&](const guint8* nal, gsize size) {
        const guint type = nal[0] & 0x1f;
        // Only a delimiter in first position counts, since this decides whether a field merge has
        // to insert one.
        if (first && type == GST_H264_NAL_AU_DELIMITER)
            scan.starts_with_delimiter = TRUE;
        first = FALSE;
        scan.idr |= type == GST_H264_NAL_SLICE_IDR;
        scan.sps |= type == GST_H264_NAL_SPS;
        if (first_slice && h264_processor_is_slice(type)) {
            first_slice = FALSE;
            // Two Exp-Golomb codes are read, each at most 31 zeros, a one and 31 more bits, so 63
            // bits. Together that is 126 bits, which fits the 128 bits of these 16 bytes.
            guint8 rbsp[16];
            GstBitReader reader = GST_BIT_READER_INIT(rbsp, h264_processor_rbsp_head(nal, size, rbsp, sizeof rbsp));
            guint32 first_mb = 0;
            guint32 slice_type = 0;
            if (h264_processor_read_ue(&reader, &first_mb) && h264_processor_read_ue(&reader, &slice_type))
                scan.intra = slice_type % 5 == 2 || slice_type % 5 == 4;
        }
    });
    gst_buffer_unmap(buffer, &map);
    // An I picture that is no IDR (open GOP) is where decoding can start too: the parameter
    // sets go in front of it all the same.
    scan.key = scan.idr || scan.sps || scan.intra;
    return scan;
}

static void h264_processor_make_nalu(const guint8* nal, gsize size, GstH264NalUnit* nalu)
{
    // Describes a NAL unit that starts at data itself: the zeroed offset is right because nal
    // already points behind the length prefix. The data is borrowed, so the result is valid just
    // as long as the buffer stays mapped.
    memset(nalu, 0, sizeof *nalu);
    nalu->data = const_cast<guint8*>(nal);
    nalu->size = guint(size);
    nalu->ref_idc = (nal[0] >> 5) & 3;
    nalu->type = nal[0] & 0x1f;
    nalu->idr_pic_flag = nalu->type == GST_H264_NAL_SLICE_IDR;
    nalu->header_bytes = 1;
    nalu->valid = TRUE;
}

static gboolean h264_processor_read_ue(GstBitReader* reader, guint32* value)
{
    // Reads an unsigned Exp-Golomb code: count zeros up to the first one bit, then read as many
    // further bits. For 00101 there are 2 zeros and the rest is 01, so the value is 4 - 1 + 1 = 4.
    guint zeros = 0;
    guint8 bit = 0;
    while (TRUE) {
        if (!gst_bit_reader_get_bits_uint8(reader, &bit, 1))
            return FALSE;
        if (bit)
            break;
        // 32 or more leading zeros are refused; with at most 31, the largest value is 2^32 - 2 and
        // fits the guint32.
        if (++zeros > 31)
            return FALSE;
    }
    guint32 rest = 0;
    // A lone one bit is the value 0 and has no further bits, so the read is skipped.
    if (zeros > 0 && !gst_bit_reader_get_bits_uint32(reader, &rest, zeros))
        return FALSE;
    *value = guint32((guint64(1) << zeros) - 1 + rest);
    return TRUE;
}

// The field parity and frame_num of one slice NAL unit; FALSE when its header cannot be read.
static gboolean h264_processor_slice_parity(H264Processor* self, const guint8* nal, gsize size, gint* parity, guint* frame_num)
{
    // The fields have to be read in bitstream order, as none of them has a fixed position. Three
    // codes of at most 63 bits plus the colour plane, frame_num and field bits stay well below the
    // 384 bits held here.
    guint8 rbsp[48];
    GstBitReader reader = GST_BIT_READER_INIT(rbsp, h264_processor_rbsp_head(nal, size, rbsp, sizeof rbsp));
    guint32 first_mb = 0;
    guint32 slice_type = 0;
    guint32 pps_id = 0;
    if (!h264_processor_read_ue(&reader, &first_mb) || !h264_processor_read_ue(&reader, &slice_type) ||
        !h264_processor_read_ue(&reader, &pps_id))
        return FALSE;
    if (pps_id >= GST_H264_MAX_PPS_COUNT)
        pps_id = 0;
    const GstH264PPS* pps = &self->nal_parser->pps[pps_id];
    // Without the PPS and the SPS it refers to, the width of frame_num is unknown, so nothing
    // after it can be read either.
    if (!pps->valid || !pps->sequence || !pps->sequence->valid)
        return FALSE;
    const GstH264SPS* sps = pps->sequence;
    // Streams with separately coded colour planes have a two-bit plane number in front of
    // frame_num.
    if (sps->separate_colour_plane_flag && !gst_bit_reader_skip(&reader, 2))
        return FALSE;
    guint32 num = 0;
    // frame_num has a width set by the SPS: a log2_max_frame_num_minus4 of 0 means 4 bits, one of
    // 4 means 8 bits.
    if (!gst_bit_reader_get_bits_uint32(&reader, &num, guint(sps->log2_max_frame_num_minus4) + 4))
        return FALSE;
    *frame_num = num;
    *parity = PARITY_FRAME;
    // When the SPS allows frames only, the field bits are absent from the header and the next bit
    // belongs to something else.
    if (sps->frame_mbs_only_flag)
        return TRUE;
    guint8 field = 0;
    if (!gst_bit_reader_get_bits_uint8(&reader, &field, 1))
        return FALSE;
    if (!field)
        return TRUE;
    guint8 bottom = 0;
    if (!gst_bit_reader_get_bits_uint8(&reader, &bottom, 1))
        return FALSE;
    *parity = bottom ? PARITY_BOTTOM : PARITY_TOP;
    return TRUE;
}

// The parity of an access unit: that of its first slice, or a frame when a later slice
// disagrees or none can be read. The parameter sets on the way are kept for the slices.
static gint h264_processor_parity(H264Processor* self, GstBuffer* buffer, guint* frame_num)
{
    if (self->nal_length_size == 0)
        return PARITY_FRAME;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return PARITY_FRAME;
    // -1 means no slice was seen yet; it is turned into PARITY_FRAME before returning.
    gint parity = -1;
    gboolean mixed = FALSE;
    h264_processor_walk(map.data, map.size, self->nal_length_size, [&](const guint8* nal, gsize size) {
        const guint type = nal[0] & 0x1f;
        GstH264NalUnit nalu;
        if (type == GST_H264_NAL_SPS || type == GST_H264_NAL_PPS) {
            if (!self->nal_parser)
                self->nal_parser = gst_h264_nal_parser_new();
            h264_processor_make_nalu(nal, size, &nalu);
            if (type == GST_H264_NAL_SPS) {
                GstH264SPS sps;
                // The parser keeps its own copy for later slices. The local one is cleared because
                // parsing may have allocated memory for it.
                if (gst_h264_parser_parse_sps(self->nal_parser, &nalu, &sps) == GST_H264_PARSER_OK)
                    gst_h264_sps_clear(&sps);
            } else {
                GstH264PPS pps;
                if (gst_h264_parser_parse_pps(self->nal_parser, &nalu, &pps) == GST_H264_PARSER_OK)
                    gst_h264_pps_clear(&pps);
            }
            return;
        }
        if (!h264_processor_is_slice(type))
            return;
        gint slice = PARITY_FRAME;
        guint num = 0;
        // Before any parameter set has arrived there is no parser, and the slice counts as part of
        // a frame.
        if (!self->nal_parser || !h264_processor_slice_parity(self, nal, size, &slice, &num))
            slice = PARITY_FRAME;
        if (parity < 0) {
            parity = slice;
            *frame_num = num;
        } else if (slice != parity) {
            mixed = TRUE;
        }
    });
    gst_buffer_unmap(buffer, &map);
    // Top, top, bottom yields PARITY_FRAME, as a single field cannot hold slices of both parities.
    // Treating it as a frame keeps it from being merged.
    return parity < 0 || mixed ? PARITY_FRAME : parity;
}

// The buffer returned is borrowed from the caps, so callers must keep their caps reference until
// they have unmapped it. NULL covers missing caps, empty caps and a codec_data field of another
// type.
static GstBuffer* h264_processor_caps_codec_data(GstCaps* caps)
{
    if (!caps || gst_caps_get_size(caps) == 0)
        return nullptr;
    const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    return value && GST_VALUE_HOLDS_BUFFER(value) ? gst_value_get_buffer(value) : nullptr;
}

static void h264_processor_update_nal_length(H264Processor* self)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    GstBuffer* codec_data = h264_processor_caps_codec_data(caps);
    const char* failure = nullptr;
    GstMapInfo map;
    if (!codec_data) {
        failure = "Codec data is missing from upstream!";
    } else if (!gst_buffer_map(codec_data, &map, GST_MAP_READ)) {
        failure = "Codec data cannot be read!";
    } else {
        if (map.size <= 7) {
            failure = "Codec data is too small to contain SPS and PPS!";
        } else {
            const gssize index = h264_codec_data_length_byte(map.data, map.size);
            // The low two bits store the length size minus one, so a byte of 0xff gives 3 + 1 = 4
            // bytes.
            if (index < 0)
                failure = "Malformed codec data, nal size length not found!";
            else
                self->nal_length_size = (map.data[index] & 3) + 1;
        }
        gst_buffer_unmap(codec_data, &map);
    }
    // Released after the unmap, because codec_data belongs to the caps.
    if (caps)
        gst_caps_unref(caps);
    // Each buffer asks again; the reason is logged once per caps.
    if (failure && !self->nal_length_failed) {
        GST_ERROR_OBJECT(self, "%s", failure);
        self->nal_length_failed = TRUE;
    }
}

// The SPS and PPS of codec_data, each with a length prefix of nal_length_size bytes, in
// codec_data order; NULL when there is nothing to put in front.
static GstBuffer* process_codec_data(H264Processor* self)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    GstBuffer* codec_data = h264_processor_caps_codec_data(caps);
    GstMapInfo map;
    if (!codec_data || !gst_buffer_map(codec_data, &map, GST_MAP_READ)) {
        if (caps)
            gst_caps_unref(caps);
        return nullptr;
    }
    const guint8* data = map.data;
    const gsize size = map.size;
    GByteArray* prefix = g_byte_array_new();
    gboolean failed = FALSE;
    const gssize index = size > 7 ? h264_codec_data_length_byte(data, size) : -1;
    // A length byte that was not found puts pos at the end, so both that case and data ending
    // right after the byte take the same error path below.
    gsize pos = index < 0 ? size : gsize(index) + 1;
    if (pos >= size) {
        GST_ERROR_OBJECT(self, "Malformed codec data, SPS count not found!");
        failed = TRUE;
    }
    // The SPS list comes first and the PPS list follows directly, in the same layout: a count,
    // then entries of a 16-bit big-endian length and its bytes. In the SPS count the upper three
    // bits are reserved and masked off.
    for (guint kind = 0; kind < 2 && !failed; ++kind) {
        const gboolean sps = kind == 0;
        if (pos >= size) {
            GST_ERROR_OBJECT(self, "Codec data is too small, PPS missing.");
            failed = TRUE;
            break;
        }
        const guint count = sps ? data[pos] & 0x1f : data[pos];
        ++pos;
        if (count == 0)
            GST_WARNING_OBJECT(self, sps ? "No SPS found. The stream might be malformed." : "No PPS found. The stream might be malformed.");
        for (guint i = 0; i < count; ++i) {
            gsize length = 0;
            if (size - pos >= 2)
                length = (gsize(data[pos]) << 8) | data[pos + 1];
            // pos never exceeds size, so the subtractions cannot wrap. The length is compared with
            // what remains behind its own two bytes.
            if (size - pos < 2 || length > size - pos - 2) {
                GST_ERROR_OBJECT(self, sps ? "Codec data is too small, SPS missing." : "Codec data is too small, PPS missing.");
                failed = TRUE;
                break;
            }
            pos += 2;
            if (length > 0) {
                // A 300-byte set with 1-byte prefixes fails here, since 300 >> 8 is 1. Writing it
                // anyway would truncate the prefix to 44 and misalign all that follows. Four-byte
                // prefixes skip the test, which also avoids shifting a 32-bit gsize by 32.
                if (self->nal_length_size < 4 && length >> (8 * self->nal_length_size) != 0) {
                    GST_ERROR_OBJECT(self, "Parameter set of %" G_GSIZE_FORMAT " bytes does not fit a %d-byte length", length,
                        self->nal_length_size);
                    failed = TRUE;
                    break;
                }
                // Most significant byte first: a length of 25 with 4-byte prefixes becomes 00 00
                // 00 19 in hex.
                for (gint b = self->nal_length_size - 1; b >= 0; --b) {
                    const guint8 byte = guint8(length >> (8 * b));
                    g_byte_array_append(prefix, &byte, 1);
                }
                g_byte_array_append(prefix, data + pos, guint(length));
            }
            pos += length;
        }
    }
    gst_buffer_unmap(codec_data, &map);
    gst_caps_unref(caps);
    // One bad entry discards the sets already collected, so a partial prefix is never put in front
    // of a frame.
    if (failed || prefix->len == 0) {
        g_byte_array_free(prefix, TRUE);
        return nullptr;
    }
    // Read before the array is freed: g_byte_array_free with FALSE releases the wrapper and hands
    // over the bytes, which the new buffer then owns.
    const guint length = prefix->len;
    return gst_buffer_new_wrapped(g_byte_array_free(prefix, FALSE), length);
}

// The frame with the parameter sets in front, unless it begins with exactly these bytes.
static GstBuffer* h264_processor_prepend(H264Processor* self, GstBuffer* buffer)
{
    // Takes over the reference to buffer and returns one to the caller, whether it is the same
    // buffer or a new one.
    GstBuffer* prefix = process_codec_data(self);
    if (!prefix)
        return buffer;
    const gsize size = gst_buffer_get_size(prefix);
    GstMapInfo map;
    gboolean same = FALSE;
    // A frame shorter than the prefix cannot begin with it, so the comparison is skipped.
    if (gst_buffer_get_size(buffer) >= size && gst_buffer_map(prefix, &map, GST_MAP_READ)) {
        same = gst_buffer_memcmp(buffer, 0, map.data, size) == 0;
        gst_buffer_unmap(prefix, &map);
    }
    if (same) {
        gst_buffer_unref(prefix);
        return buffer;
    }
    // A new buffer is built so that the prefix's memory can come first. Flags, timestamps and
    // metas are copied from the frame, since appending brings over its memory but not its timing.
    GstBuffer* out = gst_buffer_new();
    gst_buffer_copy_into(out, buffer, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META),
        0, GST_BUFFER_OFFSET_NONE);
    gst_buffer_append_memory(out, gst_buffer_get_all_memory(prefix));
    gst_buffer_unref(prefix);
    return gst_buffer_append(out, buffer);
}

static void h264_processor_send_tags(H264Processor* self)
{
    // Builds the full list each time, from upstream's stream tags plus whichever of the two own
    // tags apply by now. A list with just the new tag would replace the earlier ones downstream.
    GstTagList* tags = self->upstream_tags ? gst_tag_list_copy(self->upstream_tags) : gst_tag_list_new_empty();
    gst_tag_list_set_scope(tags, GST_TAG_SCOPE_STREAM);
    if (self->paff_tag_sent)
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, H264_PROCESSOR_TAG_PAFF, TRUE, nullptr);
    if (self->idr_count >= 2)
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, H264_PROCESSOR_TAG_IDR, TRUE, nullptr);
    gst_pad_push_event(self->srcpad, gst_event_new_tag(tags));
}

// Pushes buffers in order; after a failed push the rest are released.
static GstFlowReturn h264_processor_push(H264Processor* self, GstBuffer* buffer, GstFlowReturn* result)
{
    // Takes ownership of buffer either way: gst_pad_push consumes it even on failure, and the
    // other branch releases it. result carries the first failure through a series of calls.
    if (*result == GST_FLOW_OK)
        *result = gst_pad_push(self->srcpad, buffer);
    else
        gst_buffer_unref(buffer);
    return *result;
}

static GstFlowReturn h264_processor_push_queue(H264Processor* self, GstFlowReturn result)
{
    while (GstBuffer* queued = static_cast<GstBuffer*>(g_queue_pop_head(&self->queue)))
        h264_processor_push(self, queued, &result);
    return result;
}

// Holds frames back until the second IDR, within the queue bound; the oldest leave first
// when more wait. A bound of 0 holds nothing.
static GstFlowReturn h264_processor_output(H264Processor* self, GstBuffer* buffer, gboolean idr)
{
    // Read once, so that a change from the application's thread cannot give two different values
    // within one call.
    const gint asked = g_atomic_int_get(&self->max_queued_frames);
    if (self->nal_length_size > 0 && self->idr_count < 2 && idr) {
        ++self->idr_count;
        if (self->idr_count == 1 && asked > 0)
            self->queue_raised = TRUE;
        // Sent before the queue is emptied, so the tag reaches downstream ahead of the frames
        // still held back.
        if (self->idr_count == 2)
            h264_processor_send_tags(self);
    }
    GstFlowReturn result = GST_FLOW_OK;
    if (self->idr_count == 2) {
        // The held frames are older than this buffer and must leave first to keep the order.
        result = h264_processor_push_queue(self, result);
        return h264_processor_push(self, buffer, &result);
    }
    // With 5 asked for, a sixth frame before the first IDR pushes out the oldest. From the first
    // IDR on the bound is 1000, so frames are kept longer while waiting for the second.
    const guint limit = self->queue_raised ? guint(h264_processor_raised_queue) : guint(MAX(asked, 0));
    g_queue_push_tail(&self->queue, buffer);
    while (self->queue.length > limit)
        h264_processor_push(self, static_cast<GstBuffer*>(g_queue_pop_head(&self->queue)), &result);
    return result;
}

// The second field joins the first: an access unit delimiter between them unless the second
// begins with one.
static void h264_processor_merge(H264Processor* self, GstBuffer* second, gboolean second_starts_with_delimiter)
{
    // The tag goes out once, at the first merge after a reset, and before the merged frame itself.
    if (!self->paff_tag_sent) {
        self->paff_tag_sent = TRUE;
        h264_processor_send_tags(self);
    }
    GstBuffer* first = gst_buffer_make_writable(self->pending);
    if (!second_starts_with_delimiter) {
        // Room for the longest prefix, 4 bytes, plus the two bytes of the delimiter. With n = 4
        // the result is 00 00 00 02 09 f0, with n = 1 it is 02 09 f0.
        guint8 delimiter[6];
        const gint n = self->nal_length_size;
        for (gint i = 0; i < n; ++i)
            delimiter[i] = i == n - 1 ? 2 : 0;
        delimiter[n] = 0x09;
        delimiter[n + 1] = 0xf0;
        gst_buffer_append_memory(first, gst_memory_new_wrapped(GstMemoryFlags(0), g_memdup2(delimiter, gsize(n) + 2),
                                            gsize(n) + 2, 0, gsize(n) + 2, nullptr, g_free));
    }
    // Two fields of 20 ms make a frame of 40 ms. If either duration is unknown, the first field's
    // value stays as it is. The timestamp is that of the first field.
    if (GST_BUFFER_DURATION_IS_VALID(first) && GST_BUFFER_DURATION_IS_VALID(second))
        GST_BUFFER_DURATION(first) += GST_BUFFER_DURATION(second);
    if (!GST_BUFFER_FLAG_IS_SET(second, GST_BUFFER_FLAG_DELTA_UNIT))
        GST_BUFFER_FLAG_UNSET(first, GST_BUFFER_FLAG_DELTA_UNIT);
    // Takes over both references; second must not be used by the caller afterwards.
    self->pending = gst_buffer_append(first, second);
}

static void h264_processor_release(H264Processor* self)
{
    g_queue_clear_full(&self->queue, reinterpret_cast<GDestroyNotify>(gst_buffer_unref));
    gst_clear_buffer(&self->pending);
}

// Drops held buffers without pushing them and returns to the state before the first frame. The
// segment and the upstream tags are left to the callers, which treat them differently.
static void h264_processor_reset(H264Processor* self, gboolean keep_idr_count)
{
    h264_processor_release(self);
    self->nal_length_size = 0;
    self->nal_length_failed = FALSE;
    // A raised queue bound belongs to the count: it was set by the first IDR and would make no
    // sense with a count of 0.
    if (!keep_idr_count) {
        self->idr_count = 0;
        self->queue_raised = FALSE;
    }
    self->codec_data_done = FALSE;
    self->started = FALSE;
    self->paff_tag_sent = FALSE;
    // The stored parameter sets go with the parser. They are learned again from the stream or from
    // the sets put in front of the next first frame.
    if (self->nal_parser) {
        gst_h264_nal_parser_free(self->nal_parser);
        self->nal_parser = nullptr;
    }
}

// One access unit, or NULL at the end of the stream to let the pending one go.
static GstFlowReturn h264_processor_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    H264Processor* self = H264_PROCESSOR(parent);
    H264ProcessorScan scan = {FALSE, FALSE, FALSE, FALSE, FALSE};
    if (buffer) {
        // Asked here rather than at the caps event, so the length size is looked up from the pad's
        // current caps when a buffer needs it.
        if (self->nal_length_size == 0)
            h264_processor_update_nal_length(self);
        if (self->nal_length_size > 0) {
            scan = h264_processor_scan(self, buffer);
            // Equal values mean a contradiction: a key picture flagged as delta, or a delta
            // picture not flagged. Only then is the buffer made writable, which may copy it.
            if (scan.key == GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
                buffer = gst_buffer_make_writable(buffer);
                if (scan.key)
                    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
                else
                    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            }
            // The stream brings its own parameter sets, so those of codec_data are no longer
            // needed in front.
            if (scan.sps)
                self->codec_data_done = TRUE;
        }

        if (!self->started) {
            const GstClockTime pts = GST_BUFFER_PTS(buffer);
            // With a segment start of 10 s, a delta frame at 11.9 s is dropped and one at 12 s is
            // let through, so a stream without key frames still begins. Without a timestamp it is
            // dropped regardless.
            if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) &&
                (!GST_CLOCK_TIME_IS_VALID(pts) || pts < self->segment.start + h264_processor_start_window)) {
                gst_buffer_unref(buffer);
                return GST_FLOW_OK;
            }
            if (!scan.idr) {
                GST_DEBUG_OBJECT(self, "First frame is no IDR picture");
                // Sent ahead of the first frame, to tell downstream that no IDR picture was found
                // in it.
                gst_pad_push_event(self->srcpad,
                    gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty("weak-keyframe")));
            }
            self->started = TRUE;
        }

        // Tried once per reset: if codec_data has nothing usable, the frame goes on unchanged and
        // later frames are not tried.
        if (!self->codec_data_done) {
            buffer = h264_processor_prepend(self, buffer);
            self->codec_data_done = TRUE;
        }
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    }

    guint frame_num = 0;
    // Has to come after the parameter sets were put in front: walking the buffer then teaches the
    // parser the SPS and PPS before it reaches the first slice.
    const gint parity = buffer ? h264_processor_parity(self, buffer, &frame_num) : PARITY_FRAME;
    // Nothing to compare with yet, so output lags input by one access unit.
    if (buffer && !self->pending) {
        self->pending = buffer;
        self->pending_parity = parity;
        self->pending_frame_num = frame_num;
        self->pending_idr = scan.idr;
        return GST_FLOW_OK;
    }
    GstBuffer* out = nullptr;
    gboolean out_idr = FALSE;
    // Opposite parities alone are not enough: a bottom field and the next frame's top field differ
    // in parity too. A matching frame_num ties the two fields to one frame, so top 7 and bottom 7
    // merge while bottom 7 and top 8 do not.
    if (buffer && self->pending_parity != PARITY_FRAME && parity != PARITY_FRAME && parity != self->pending_parity &&
        frame_num == self->pending_frame_num) {
        h264_processor_merge(self, buffer, scan.starts_with_delimiter);
        out = self->pending;
        // An IDR first field may be followed by a non-IDR second one, so either field makes the
        // frame count as IDR.
        out_idr = self->pending_idr || scan.idr;
        self->pending = nullptr;
    } else {
        // No pair: the older access unit leaves alone and the new one waits for its own partner.
        // At the end of the stream buffer is NULL, which empties pending.
        out = self->pending;
        out_idr = self->pending_idr;
        self->pending = buffer;
        self->pending_parity = parity;
        self->pending_frame_num = frame_num;
        self->pending_idr = scan.idr;
    }
    return out ? h264_processor_output(self, out, out_idr) : GST_FLOW_OK;
}

static gboolean h264_processor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    H264Processor* self = H264_PROCESSOR(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        // The IDR count is kept across a seek, while held frames from the old position are
        // dropped.
        h264_processor_reset(self, TRUE);
        gst_segment_init(&self->segment, GST_FORMAT_TIME);
        break;
    case GST_EVENT_EOS:
        // This order matters: the last access unit may itself land in the queue, which is then
        // emptied. Both must be done before the event is forwarded, since nothing may follow EOS.
        h264_processor_chain(pad, parent, nullptr);
        h264_processor_push_queue(self, GST_FLOW_OK);
        break;
    case GST_EVENT_SEGMENT:
        gst_event_copy_segment(event, &self->segment);
        break;
    case GST_EVENT_CAPS:
        // New caps may bring another codec_data with another length size.
        self->nal_length_size = 0;
        self->nal_length_failed = FALSE;
        break;
    case GST_EVENT_TAG: {
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        // Tags of global scope are forwarded untouched and not remembered.
        if (gst_tag_list_get_scope(tags) != GST_TAG_SCOPE_STREAM)
            break;
        // Stream tags replace the earlier ones on the way down, so ours go along with them.
        if (self->upstream_tags)
            gst_tag_list_unref(self->upstream_tags);
        self->upstream_tags = gst_tag_list_copy(tags);
        // Once there are own tags to report, the event is replaced by one carrying both sets.
        // Before that, the original passes through below.
        if (self->paff_tag_sent || self->idr_count >= 2) {
            gst_event_unref(event);
            h264_processor_send_tags(self);
            return TRUE;
        }
        break;
    }
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static GstStateChangeReturn h264_processor_change_state(GstElement* element, GstStateChange transition)
{
    H264Processor* self = H264_PROCESSOR(element);
    // The parent goes first because on the way down it deactivates the pads and so stops the
    // streaming thread; resetting earlier would race with the chain function.
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(h264_processor_parent_class)->change_state(element, transition);
    switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        h264_processor_reset(self, TRUE);
        gst_segment_init(&self->segment, GST_FORMAT_TIME);
        // Unlike a flush, leaving PAUSED ends the stream, so its tags must not leak into the next
        // one.
        if (self->upstream_tags) {
            gst_tag_list_unref(self->upstream_tags);
            self->upstream_tags = nullptr;
        }
        break;
    case GST_STATE_CHANGE_READY_TO_NULL:
        h264_processor_reset(self, FALSE);
        break;
    default:
        break;
    }
    return result;
}

static GstIterator* h264_processor_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    // The default event handler used by the sink pad finds the pads to forward to through these
    // links.
    return opposite_pad_iterate_internal_links(pad, parent);
}

static void h264_processor_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    H264Processor* self = H264_PROCESSOR(object);
    switch (id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    case PROP_MAX_QUEUED_FRAMES:
        g_atomic_int_set(&self->max_queued_frames, g_value_get_int(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void h264_processor_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    H264Processor* self = H264_PROCESSOR(object);
    switch (id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    case PROP_MAX_QUEUED_FRAMES:
        g_value_set_int(value, g_atomic_int_get(&self->max_queued_frames));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void h264_processor_finalize(GObject* object)
{
    H264Processor* self = H264_PROCESSOR(object);
    // Covers buffers and the parser that are still held when the element is destroyed.
    h264_processor_reset(self, FALSE);
    if (self->upstream_tags)
        gst_tag_list_unref(self->upstream_tags);
    G_OBJECT_CLASS(h264_processor_parent_class)->finalize(object);
}

static void h264_processor_class_init(H264ProcessorClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = h264_processor_set_property;
    object_class->get_property = h264_processor_get_property;
    object_class->finalize = h264_processor_finalize;
    // G_PARAM_CONSTRUCT makes GObject set the defaults through set_property while the object is
    // created, so init need not assign them.
    const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE, flags));
    g_object_class_install_property(object_class, PROP_MAX_QUEUED_FRAMES,
        g_param_spec_int("max-queued-frames", "Max Queued Frames", "Maximum amount of frames to queue when searching for IDR",
            0, G_MAXINT, 0, flags));
    element_class->change_state = GST_DEBUG_FUNCPTR(h264_processor_change_state);
    gst_element_class_add_static_pad_template(element_class, &h264_processor_sink_template);
    gst_element_class_add_static_pad_template(element_class, &h264_processor_src_template);
    gst_element_class_set_static_metadata(element_class, "H264Processor", "Codec/Video/Parser",
        "Prepends H264 Codec Data to first frame", "Ombrik");
    // Class init runs before any instance exists, so both names are known by the time
    // h264_processor_send_tags adds them to a list.
    gst_tag_register(H264_PROCESSOR_TAG_IDR, GST_TAG_FLAG_META, G_TYPE_BOOLEAN, "H264 IDR Frame Present",
        "Whether at least one IDR frame is present in H.264 stream", nullptr);
    gst_tag_register(H264_PROCESSOR_TAG_PAFF, GST_TAG_FLAG_META, G_TYPE_BOOLEAN, "H264 PAFF Stream",
        "H.264 Stream with PAFF interlacing", nullptr);
}

static void h264_processor_init(H264Processor* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&h264_processor_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(h264_processor_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(h264_processor_sink_event));
    gst_pad_set_iterate_internal_links_function(self->sinkpad, GST_DEBUG_FUNCPTR(h264_processor_iterate_internal_links));
    // Caps and allocation queries are answered by the peers on the other side, so upstream
    // negotiates with what downstream really accepts. The source pad does the same in its
    // direction.
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&h264_processor_src_template, "src");
    gst_pad_set_iterate_internal_links_function(self->srcpad, GST_DEBUG_FUNCPTR(h264_processor_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    GST_PAD_SET_PROXY_ALLOCATION(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
    // The GQueue is embedded in the struct rather than allocated, so it is initialised here and
    // emptied, not freed, on reset.
    g_queue_init(&self->queue);
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
}

static gboolean h264_processor_plugin_init(GstPlugin* plugin)
{
    // Initialised here, ahead of the registration that makes the element available, and skipped if
    // the category already exists.
    if (!h264_processor_debug)
        GST_DEBUG_CATEGORY_INIT(h264_processor_debug, "H264Processor", 0, "H264Processor");
    return gst_element_register(plugin, "H264Processor", GST_RANK_PRIMARY, H264_PROCESSOR_TYPE);
}

gboolean gst_plugin_h264processor_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "H264Processor",
        "Prepends H264 SPS and PPS from codec data to first frame", h264_processor_plugin_init, "1", "Proprietary", "Ombrik",
        "Myrtask", "https://myrtask.invalid/");
}
