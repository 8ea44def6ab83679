/*
 * Turns a parsed sequence parameter set back into a NAL unit and reads the ids out of existing SPS
 * and PPS units. For writing, the fields go bit by bit in syntax order through small helpers that
 * return FALSE on failure; the result is chained in ok, so the first failure stops the rest and
 * the caller gets nullptr. The finished payload is byte-aligned and then copied with emulation
 * prevention bytes added. The id readers go the other way: they strip those bytes from the start
 * of the unit, skip the fixed-length fields and decode one Exp-Golomb number.
 */
#include "Server/Transcoding/Plugins/Other/H264SpsWriter.h"

#include <gst/base/gstbitreader.h>
#include <gst/base/gstbitwriter.h>

#include <string.h>

namespace {

// Default scaling lists of H.264 Tables 7-3 and 7-4, in zig-zag order like the parser's lists.
const guint8 default4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
const guint8 default4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
const guint8 default8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
const guint8 default8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Profiles whose SPS carries chroma format, bit depths and scaling matrices (clause 7.3.2.1.1).
gboolean hasChromaFields(guint8 profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return TRUE;
    default:
        return FALSE;
    }
}

// Zero bits count as success and write nothing, which putUe relies on for value 0, whose code has
// no leading zeros.
gboolean putBits(GstBitWriter* bw, guint32 value, guint bits)
{
    return bits == 0 || gst_bit_writer_put_bits_uint32(bw, value, bits);
}

// Unsigned Exp-Golomb: value + 1 in binary, preceded by one zero fewer than it has digits. For 3
// the code is 4, binary 100, so two zeros go in front and 00100 is written.
gboolean putUe(GstBitWriter* bw, guint32 value)
{
    // The sum is taken in 64 bits because 0xFFFFFFFF + 1 would wrap to 0 in 32; that value needs a
    // 33-bit code.
    const guint64 code = guint64(value) + 1;
    const guint bits = g_bit_storage(code);
    return putBits(bw, 0, bits - 1) && gst_bit_writer_put_bits_uint64(bw, code, bits);
}

// Signed numbers are interleaved before putUe: a positive v becomes 2v - 1, the others -2v. So 0,
// 1, -1, 2, -2 are sent as 0, 1, 2, 3, 4.
gboolean putSe(GstBitWriter* bw, gint32 value)
{
    const guint32 mapped = value > 0 ? guint32(2 * gint64(value) - 1) : guint32(-2 * gint64(value));
    return putUe(bw, mapped);
}

// Fall-back rule A of Table 7-2 for list i of an SPS: the default list for the first list of
// each kind, else the list three places back for 4x4 lists, two places back for 8x8 lists.
const guint8* fallbackList(const GstH264SPS* sps, guint i)
{
    switch (i) {
    case 0: return default4x4Intra;
    case 3: return default4x4Inter;
    case 6: return default8x8Intra;
    case 7: return default8x8Inter;
    default:
        // A 4x4 list falls back to its direct predecessor, list 2 to list 1 for example. The 8x8
        // lists alternate between intra and inter, so list 8 takes index 0, which is list 6.
        return i < 6 ? sps->scaling_lists_4x4[i - 1] : sps->scaling_lists_8x8[i - 6 - 2];
    }
}

gboolean putScalingLists(GstBitWriter* bw, const GstH264SPS* sps)
{
    // Only 4:4:4 video (chroma_format_idc 3) has separate 8x8 lists for Cb and Cr, hence 12 lists
    // instead of 8. A different count would make the decoder take scaling bits for the fields that
    // follow.
    const guint count = sps->chroma_format_idc == 3 ? 12 : 8;
    for (guint i = 0; i < count; ++i) {
        const guint8* list = i < 6 ? sps->scaling_lists_4x4[i] : sps->scaling_lists_8x8[i - 6];
        const guint size = i < 6 ? 16 : 64;
        // A 0 flag makes the decoder apply the same fall-back rule, so it may be sent only when
        // the result is identical to this list.
        if (memcmp(list, fallbackList(sps, i), size) == 0) {
            if (!putBits(bw, 0, 1))
                return FALSE;
            continue;
        }
        if (!putBits(bw, 1, 1))
            return FALSE;
        // The decoder starts its prediction at 8 too, so a first entry of 16 is sent as +8. Lists
        // are written to full length; a repeated entry is delta 0 and costs one bit.
        gint last = 8;
        for (guint j = 0; j < size; ++j) {
            // delta_scale is taken modulo 256 by the decoder, so it is sent in -128..127.
            gint delta = gint(list[j]) - last;
            // Going from 8 to 250 gives 242, sent as -14; the decoder computes 8 - 14 + 256 = 250.
            if (delta > 127)
                delta -= 256;
            else if (delta < -128)
                delta += 256;
            if (!putSe(bw, delta))
                return FALSE;
            last = list[j];
        }
    }
    return TRUE;
}

gboolean putHrd(GstBitWriter* bw, const GstH264HRDParams* hrd)
{
    // The count is stored minus one and the parser's arrays hold 32 entries, so a larger value
    // would make the loop read past them. The refusal makes the whole write fail.
    if (hrd->cpb_cnt_minus1 > 31)
        return FALSE;
    gboolean ok = putUe(bw, hrd->cpb_cnt_minus1) && putBits(bw, hrd->bit_rate_scale, 4) &&
                  putBits(bw, hrd->cpb_size_scale, 4);
    for (guint i = 0; ok && i <= hrd->cpb_cnt_minus1; ++i)
        ok = putUe(bw, hrd->bit_rate_value_minus1[i]) && putUe(bw, hrd->cpb_size_value_minus1[i]) &&
             putBits(bw, hrd->cbr_flag[i], 1);
    return ok && putBits(bw, hrd->initial_cpb_removal_delay_length_minus1, 5) &&
           putBits(bw, hrd->cpb_removal_delay_length_minus1, 5) &&
           putBits(bw, hrd->dpb_output_delay_length_minus1, 5) && putBits(bw, hrd->time_offset_length, 5);
}

// Each presence flag is written even when it is 0, and its fields follow only when it is set. The
// conditions must match the ones a decoder uses, since one bit too many or too few shifts
// everything behind it.
gboolean putVui(GstBitWriter* bw, const GstH264VUIParams* vui)
{
    gboolean ok = putBits(bw, vui->aspect_ratio_info_present_flag, 1);
    if (ok && vui->aspect_ratio_info_present_flag) {
        ok = putBits(bw, vui->aspect_ratio_idc, 8);
        // 255 is Extended_SAR, the one aspect ratio code that is followed by an explicit width and
        // height.
        if (ok && vui->aspect_ratio_idc == 255)
            ok = putBits(bw, vui->sar_width, 16) && putBits(bw, vui->sar_height, 16);
    }
    ok = ok && putBits(bw, vui->overscan_info_present_flag, 1);
    if (ok && vui->overscan_info_present_flag)
        ok = putBits(bw, vui->overscan_appropriate_flag, 1);
    ok = ok && putBits(bw, vui->video_signal_type_present_flag, 1);
    if (ok && vui->video_signal_type_present_flag) {
        ok = putBits(bw, vui->video_format, 3) && putBits(bw, vui->video_full_range_flag, 1) &&
             putBits(bw, vui->colour_description_present_flag, 1);
        if (ok && vui->colour_description_present_flag)
            ok = putBits(bw, vui->colour_primaries, 8) && putBits(bw, vui->transfer_characteristics, 8) &&
                 putBits(bw, vui->matrix_coefficients, 8);
    }
    ok = ok && putBits(bw, vui->chroma_loc_info_present_flag, 1);
    if (ok && vui->chroma_loc_info_present_flag)
        ok = putUe(bw, vui->chroma_sample_loc_type_top_field) && putUe(bw, vui->chroma_sample_loc_type_bottom_field);
    ok = ok && putBits(bw, vui->timing_info_present_flag, 1);
    if (ok && vui->timing_info_present_flag)
        ok = putBits(bw, vui->num_units_in_tick, 32) && putBits(bw, vui->time_scale, 32) &&
             putBits(bw, vui->fixed_frame_rate_flag, 1);
    ok = ok && putBits(bw, vui->nal_hrd_parameters_present_flag, 1);
    if (ok && vui->nal_hrd_parameters_present_flag)
        ok = putHrd(bw, &vui->nal_hrd_parameters);
    ok = ok && putBits(bw, vui->vcl_hrd_parameters_present_flag, 1);
    if (ok && vui->vcl_hrd_parameters_present_flag)
        ok = putHrd(bw, &vui->vcl_hrd_parameters);
    // Sent once for both HRD sets, and only if at least one is there; otherwise the decoder would
    // read this bit as pic_struct_present_flag.
    if (ok && (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag))
        ok = putBits(bw, vui->low_delay_hrd_flag, 1);
    ok = ok && putBits(bw, vui->pic_struct_present_flag, 1) && putBits(bw, vui->bitstream_restriction_flag, 1);
    if (ok && vui->bitstream_restriction_flag)
        ok = putBits(bw, vui->motion_vectors_over_pic_boundaries_flag, 1) &&
             putUe(bw, vui->max_bytes_per_pic_denom) && putUe(bw, vui->max_bits_per_mb_denom) &&
             putUe(bw, vui->log2_max_mv_length_horizontal) && putUe(bw, vui->log2_max_mv_length_vertical) &&
             putUe(bw, vui->num_reorder_frames) && putUe(bw, vui->max_dec_frame_buffering);
    return ok;
}

gboolean putSps(GstBitWriter* bw, const GstH264SPS* sps)
{
    // The six constraint flags and two reserved zero bits fill one byte, so with profile and level
    // the id starts after exactly 24 bits of payload.
    gboolean ok = putBits(bw, sps->profile_idc, 8) && putBits(bw, sps->constraint_set0_flag, 1) &&
                  putBits(bw, sps->constraint_set1_flag, 1) && putBits(bw, sps->constraint_set2_flag, 1) &&
                  putBits(bw, sps->constraint_set3_flag, 1) && putBits(bw, sps->constraint_set4_flag, 1) &&
                  putBits(bw, sps->constraint_set5_flag, 1) && putBits(bw, 0, 2) &&
                  putBits(bw, sps->level_idc, 8) && putUe(bw, guint32(sps->id));
    // For other profiles the decoder infers these values and expects log2_max_frame_num_minus4
    // right after the id.
    if (ok && hasChromaFields(sps->profile_idc)) {
        ok = putUe(bw, sps->chroma_format_idc);
        if (ok && sps->chroma_format_idc == 3)
            ok = putBits(bw, sps->separate_colour_plane_flag, 1);
        ok = ok && putUe(bw, sps->bit_depth_luma_minus8) && putUe(bw, sps->bit_depth_chroma_minus8) &&
             putBits(bw, sps->qpprime_y_zero_transform_bypass_flag, 1) &&
             putBits(bw, sps->scaling_matrix_present_flag, 1);
        if (ok && sps->scaling_matrix_present_flag)
            ok = putScalingLists(bw, sps);
    }
    ok = ok && putUe(bw, sps->log2_max_frame_num_minus4) && putUe(bw, sps->pic_order_cnt_type);
    // Order count type 2 has no fields of its own, so neither branch runs for it.
    if (ok && sps->pic_order_cnt_type == 0) {
        ok = putUe(bw, sps->log2_max_pic_order_cnt_lsb_minus4);
    } else if (ok && sps->pic_order_cnt_type == 1) {
        ok = putBits(bw, sps->delta_pic_order_always_zero_flag, 1) && putSe(bw, sps->offset_for_non_ref_pic) &&
             putSe(bw, sps->offset_for_top_to_bottom_field) && putUe(bw, sps->num_ref_frames_in_pic_order_cnt_cycle);
        for (guint i = 0; ok && i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
            ok = putSe(bw, sps->offset_for_ref_frame[i]);
    }
    ok = ok && putUe(bw, sps->num_ref_frames) && putBits(bw, sps->gaps_in_frame_num_value_allowed_flag, 1) &&
         putUe(bw, sps->pic_width_in_mbs_minus1) && putUe(bw, sps->pic_height_in_map_units_minus1) &&
         putBits(bw, sps->frame_mbs_only_flag, 1);
    if (ok && !sps->frame_mbs_only_flag)
        ok = putBits(bw, sps->mb_adaptive_frame_field_flag, 1);
    ok = ok && putBits(bw, sps->direct_8x8_inference_flag, 1) && putBits(bw, sps->frame_cropping_flag, 1);
    if (ok && sps->frame_cropping_flag)
        ok = putUe(bw, sps->frame_crop_left_offset) && putUe(bw, sps->frame_crop_right_offset) &&
             putUe(bw, sps->frame_crop_top_offset) && putUe(bw, sps->frame_crop_bottom_offset);
    ok = ok && putBits(bw, sps->vui_parameters_present_flag, 1);
    if (ok && sps->vui_parameters_present_flag)
        ok = putVui(bw, &sps->vui_parameters);
    // rbsp_trailing_bits: a one, then zeros up to the byte boundary.
    return ok && gst_bit_writer_put_bits_uint32(bw, 1, 1) && gst_bit_writer_align_bytes(bw, 0);
}

// Reverse of putUe: counts the zeros before the first one bit, then reads as many bits again. For
// 00101 that is two zeros and a rest of 1, giving 4 - 1 + 1 = 4.
gboolean readUe(GstBitReader* br, guint32* value)
{
    guint zeros = 0;
    guint8 bit = 0;
    while (gst_bit_reader_get_bits_uint8(br, &bit, 1) && bit == 0) {
        // The limit keeps the shift by zeros below the 32-bit width of the type.
        if (++zeros > 31)
            return FALSE;
    }
    // If the data ran out before a one bit was found, bit is still 0 here.
    if (bit != 1)
        return FALSE;
    guint32 rest = 0;
    if (zeros > 0 && !gst_bit_reader_get_bits_uint32(br, &rest, zeros))
        return FALSE;
    *value = (1u << zeros) - 1 + rest;
    return TRUE;
}

// Reads the id after `skip` bits of the NAL unit, emulation prevention removed first.
guint readId(const guint8* nal, gsize size, guint skip, guint32 max)
{
    // Enough for both callers: at most 32 skipped bits plus a code of up to 63 bits make 95 bits,
    // or 12 bytes.
    guint8 rbsp[16];
    gsize length = 0;
    guint zeros = 0;
    for (gsize i = 0; i < size && length < sizeof rbsp; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp[length++] = nal[i];
    }
    GstBitReader br = GST_BIT_READER_INIT(rbsp, guint(length));
    guint32 id = 0;
    if (!gst_bit_reader_skip(&br, skip) || !readUe(&br, &id) || id > max)
        return 255;
    return id;
}

} // namespace

// Returns a new GBytes that the caller must unref, or nullptr if a field could not be written. The
// unit starts with the given header byte and carries neither start code nor length prefix.
GBytes* h264_sps_writer_write(guint8 header, const GstH264SPS* sps)
{
    GstBitWriter bw;
    gst_bit_writer_init(&bw);
    if (!putSps(&bw, sps)) {
        gst_bit_writer_reset(&bw);
        return nullptr;
    }
    // This memory belongs to the bit writer, so the reset has to wait until the bytes are copied.
    const guint8* rbsp = gst_bit_writer_get_data(&bw);
    const guint size = gst_bit_writer_get_size(&bw) / 8;
    GByteArray* nal = g_byte_array_sized_new(size + size / 2 + 2);
    g_byte_array_append(nal, &header, 1);
    guint zeros = 0;
    for (guint i = 0; i < size; ++i) {
        const guint8 byte = rbsp[i];
        // After two zeros a byte of 0 to 3 would look like a start code or an escape, so a 3 goes
        // in between: 00 00 01 becomes 00 00 03 01. The count restarts, and the byte itself is
        // counted again below, so four zeros become 00 00 03 00 00.
        if (zeros >= 2 && byte <= 3) {
            const guint8 escape = 3;
            g_byte_array_append(nal, &escape, 1);
            zeros = 0;
        }
        g_byte_array_append(nal, &byte, 1);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    gst_bit_writer_reset(&bw);
    return g_byte_array_free_to_bytes(nal);
}

// The unit must begin at its header byte. An id above 31 or data too short for one gives 255,
// which no SPS id can be.
guint h264_sps_writer_sps_id(const guint8* nal, gsize size)
{
    // NAL header, profile_idc, the constraint flags with the reserved bits, level_idc.
    return readId(nal, size, 32, 31);
}

guint h264_sps_writer_pps_id(const guint8* nal, gsize size)
{
    // The PPS id is the first field after the one-byte NAL header.
    return readId(nal, size, 8, 255);
}
