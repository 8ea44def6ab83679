// The SPS writer against GStreamer's SPS parser: what it writes parses back to the same values,
// scaling matrices included (the fall-back rules decide which lists are sent).

#include "Server/Transcoding/Plugins/Other/H264SpsWriter.h"
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"

#include <gst/codecparsers/gsth264parser.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace Ombrik::Tests::H264;

namespace {

// Table 7-3 (zig-zag order).
const guint8 default4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
// Table 7-4, Default_8x8_Inter.
const guint8 default8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Fills the NAL unit by hand because the bytes come without a start code for the parser to find:
// type 7 is an SPS and the header is one byte. The structure is zeroed first, so a field the
// stream doesn't send compares as 0. The cast is needed because the parser's data pointer is not
// const.
bool parse(const Bytes& nal, GstH264SPS* sps)
{
    std::memset(sps, 0, sizeof *sps);
    GstH264NalUnit nalu{};
    nalu.data = const_cast<guint8*>(nal.data());
    nalu.size = guint(nal.size());
    nalu.type = 7;
    nalu.header_bytes = 1;
    nalu.valid = TRUE;
    return gst_h264_parse_sps(&nalu, sps) == GST_H264_PARSER_OK;
}

// Copies the bytes out and drops the writer's GBytes. An empty result stands for a refusal by the
// writer, which roundTrip() treats as a failure.
Bytes write(const GstH264SPS& sps)
{
    GBytes* bytes = h264_sps_writer_write(0x67, &sps);
    if (!bytes)
        return {};
    gsize size = 0;
    const auto* data = static_cast<const guint8*>(g_bytes_get_data(bytes, &size));
    Bytes nal(data, data + size);
    g_bytes_unref(bytes);
    return nal;
}

// Values with steps beyond -128..127, which the decoder takes modulo 256.
void fill(guint8* list, int size, int seed)
{
    // Seed 1 starts 254, 9, 10, 251: the step from 254 to 9 is -245, which is +11 modulo 256. With
    // the seeds and sizes used here no value becomes 0, which would end a list early.
    for (int i = 0; i < size; ++i)
        list[i] = guint8(i % 3 == 0 ? 255 - seed - i : 1 + (seed * 7 + i) % 90);
}

// Each test copies base, changes fields and sends the copy through roundTrip(). Only base and the
// parsed results are cleared: a copy shares whatever base owns, so clearing it too would free that
// twice.
class H264SpsWriter : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(parse(sps(), &base)); }
    void TearDown() override { gst_h264_sps_clear(&base); }

    // Written, parsed back and written again: the same values give the same bytes.
    void roundTrip(const GstH264SPS& in, GstH264SPS* out)
    {
        // A fatal check in here ends only the helper, not the test that called it.
        const Bytes nal = write(in);
        ASSERT_FALSE(nal.empty());
        ASSERT_TRUE(parse(nal, out)) << hex(nal);
        // Comparing the second writing byte for byte also covers values the tests don't check by
        // name. It can't notice a field lost in the first writing, so the tests compare chosen
        // fields with their input as well.
        EXPECT_EQ(hex(write(*out)), hex(nal));
    }

    GstH264SPS base;
};

TEST_F(H264SpsWriter, UnchangedSpsIsWrittenAsReceived)
{
    EXPECT_EQ(hex(write(base)), hex(sps()));
}

TEST_F(H264SpsWriter, ScalingMatricesSurviveForBothChromaLayouts)
{
    for (const guint8 chroma : {1, 3}) {
        SCOPED_TRACE(int(chroma));
        GstH264SPS in = base;
        // Both are high profiles, which carry chroma format and scaling lists; 244 is the one that
        // allows 4:4:4, chroma format 3.
        in.profile_idc = chroma == 3 ? 244 : 100;
        in.chroma_format_idc = chroma;
        in.scaling_matrix_present_flag = 1;
        fill(in.scaling_lists_4x4[0], 16, 1);
        std::memcpy(in.scaling_lists_4x4[1], in.scaling_lists_4x4[0], 16); // falls back to list 0
        fill(in.scaling_lists_4x4[2], 16, 2);
        std::memcpy(in.scaling_lists_4x4[3], default4x4Inter, 16); // the default
        fill(in.scaling_lists_4x4[4], 16, 3);
        // List 5 equals list 4, its fall-back, so it can be left out and must still parse back to
        // the same values.
        std::memcpy(in.scaling_lists_4x4[5], in.scaling_lists_4x4[4], 16);
        fill(in.scaling_lists_8x8[0], 64, 4);
        // The default, as for 4x4 list 3 above, but in the first pair of 8x8 lists.
        std::memcpy(in.scaling_lists_8x8[1], default8x8Inter, 64);
        // 4:4:4 has four more 8x8 lists, each falling back to the list two places before it.
        std::memcpy(in.scaling_lists_8x8[2], in.scaling_lists_8x8[0], 64);
        std::memcpy(in.scaling_lists_8x8[3], in.scaling_lists_8x8[2], 64); // not its fall-back
        fill(in.scaling_lists_8x8[4], 64, 5);
        std::memcpy(in.scaling_lists_8x8[5], in.scaling_lists_8x8[3], 64);

        GstH264SPS out;
        roundTrip(in, &out);
        EXPECT_EQ(out.profile_idc, in.profile_idc);
        EXPECT_EQ(out.chroma_format_idc, chroma);
        EXPECT_EQ(std::memcmp(out.scaling_lists_4x4, in.scaling_lists_4x4, sizeof in.scaling_lists_4x4), 0);
        // Only 4:4:4 sends all six 8x8 lists. With chroma format 1 the last four are not in the
        // stream, so their contents are not compared.
        const int lists8x8 = chroma == 3 ? 6 : 2;
        for (int i = 0; i < lists8x8; ++i)
            EXPECT_EQ(std::memcmp(out.scaling_lists_8x8[i], in.scaling_lists_8x8[i], 64), 0) << "8x8 list " << i;
        gst_h264_sps_clear(&out);
    }
}

TEST_F(H264SpsWriter, ChromaFieldsAreWrittenForEveryProfileThatHasThem)
{
    // If the writer left the chroma block out for one of these profiles, the parser would still
    // expect it and read the following fields as chroma values.
    for (const guint8 profile : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        SCOPED_TRACE(int(profile));
        GstH264SPS in = base;
        in.profile_idc = profile;
        in.chroma_format_idc = 2;
        // 2 stands for 10 bits per sample.
        in.bit_depth_luma_minus8 = 2;
        in.bit_depth_chroma_minus8 = 2;
        GstH264SPS out;
        roundTrip(in, &out);
        EXPECT_EQ(out.chroma_format_idc, 2);
        EXPECT_EQ(out.bit_depth_luma_minus8, 2);
        gst_h264_sps_clear(&out);
    }
}

TEST_F(H264SpsWriter, ConstraintFlagsOrderCountsCroppingAndVuiSurvive)
{
    GstH264SPS in = base;
    in.constraint_set4_flag = 1;
    in.constraint_set5_flag = 1;
    // Type 1 is the only one that sends the offsets below. The negative ones check the signed
    // codes.
    in.pic_order_cnt_type = 1;
    in.offset_for_non_ref_pic = -5;
    in.offset_for_top_to_bottom_field = 3;
    // Has to match the offsets filled in below, since it tells the parser how many to read.
    in.num_ref_frames_in_pic_order_cnt_cycle = 2;
    in.offset_for_ref_frame[0] = 7;
    in.offset_for_ref_frame[1] = -9;
    in.frame_cropping_flag = 1;
    in.frame_crop_bottom_offset = 4;
    in.vui_parameters_present_flag = 1;
    GstH264VUIParams& vui = in.vui_parameters;
    // Cleared so that a flag not set below is 0 and its fields stay out of the stream.
    std::memset(&vui, 0, sizeof vui);
    vui.aspect_ratio_info_present_flag = 1;
    // 255 is the extended ratio, the only value after which width and height are sent.
    vui.aspect_ratio_idc = 255;
    vui.sar_width = 5;
    vui.sar_height = 4;
    vui.video_signal_type_present_flag = 1;
    vui.video_format = 2;
    vui.colour_description_present_flag = 1;
    vui.colour_primaries = 1;
    vui.transfer_characteristics = 1;
    vui.matrix_coefficients = 1;
    vui.timing_info_present_flag = 1;
    vui.num_units_in_tick = 1;
    vui.time_scale = 50;
    for (GstH264HRDParams* hrd : {&vui.nal_hrd_parameters, &vui.vcl_hrd_parameters}) {
        // Two entries per HRD, so both indexes below are written.
        hrd->cpb_cnt_minus1 = 1;
        hrd->bit_rate_scale = 2;
        hrd->cpb_size_scale = 3;
        hrd->bit_rate_value_minus1[0] = 999;
        hrd->bit_rate_value_minus1[1] = 1999;
        hrd->cpb_size_value_minus1[0] = 4999;
        hrd->cpb_size_value_minus1[1] = 5999;
        hrd->cbr_flag[1] = 1;
        // Lengths are stored minus one: 23 means 24 bits.
        hrd->initial_cpb_removal_delay_length_minus1 = 23;
        hrd->cpb_removal_delay_length_minus1 = 23;
        hrd->dpb_output_delay_length_minus1 = 23;
        hrd->time_offset_length = 24;
    }
    vui.nal_hrd_parameters_present_flag = 1;
    vui.vcl_hrd_parameters_present_flag = 1;
    // Sent only when at least one of the two HRDs is present.
    vui.low_delay_hrd_flag = 1;
    vui.bitstream_restriction_flag = 1;
    vui.num_reorder_frames = 2;
    vui.max_dec_frame_buffering = 4;

    GstH264SPS out;
    roundTrip(in, &out);
    EXPECT_TRUE(out.constraint_set4_flag);
    EXPECT_TRUE(out.constraint_set5_flag);
    EXPECT_EQ(out.offset_for_ref_frame[1], -9);
    EXPECT_EQ(out.frame_crop_bottom_offset, 4u);
    EXPECT_EQ(out.vui_parameters.sar_width, 5);
    // The last entry of the second HRD. A field of the wrong width anywhere before it would shift
    // the bits and change this value.
    EXPECT_EQ(out.vui_parameters.vcl_hrd_parameters.cpb_size_value_minus1[1], 5999u);
    EXPECT_EQ(out.vui_parameters.nal_hrd_parameters.time_offset_length, 24);
    EXPECT_EQ(out.vui_parameters.max_dec_frame_buffering, 4u);
    gst_h264_sps_clear(&out);
}

TEST_F(H264SpsWriter, EmulationPreventionIsInserted)
{
    GstH264SPS in = base;
    in.vui_parameters_present_flag = 1;
    std::memset(&in.vui_parameters, 0, sizeof in.vui_parameters);
    in.vui_parameters.timing_info_present_flag = 1;
    in.vui_parameters.num_units_in_tick = 1; // 31 zero bits in a row
    in.vui_parameters.time_scale = 2;
    const Bytes nal = write(in);
    // After two zero bytes, 0, 1 and 2 are forbidden; 3 is allowed because it is the inserted byte
    // itself. An empty result would skip this loop, but roundTrip() below rejects it.
    for (size_t i = 2; i < nal.size(); ++i)
        EXPECT_FALSE(nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] <= 3 && nal[i] != 3) << hex(nal);
    GstH264SPS out;
    roundTrip(in, &out);
    EXPECT_EQ(out.vui_parameters.num_units_in_tick, 1u);
    gst_h264_sps_clear(&out);
}

// The ids are Exp-Golomb codes. 0x20 begins 00100, which is 3. 0x08 0x40 begins 0000 1 0000, which
// is 15. In the overlong case, dropping the inserted 3 leaves 00 00 01: 23 zeros and a one, which
// call for 23 more bits that are not there.
TEST(H264ParameterSetIds, AreReadAfterTheFixedFields)
{
    struct Case
    {
        Bytes nal;
        bool sps;
        // 255 stands for an id that can't be read: the unit is too short, or the code runs past
        // its end.
        guint id;
    } cases[] = {
        {sps(), true, 0},
        {{0x67, 0x42, 0xf0, 0x1e, 0x20}, true, 3}, // constraint_set3 and 4 set: id 3 all the same
        {{0x67, 0x42, 0xc0}, true, 255},
        {{0x67, 0x42, 0xc0, 0x1e, 0x00, 0x00, 0x03, 0x01}, true, 255}, // runs past the end
        {pps(), false, 0},
        {{0x68, 0x08, 0x40}, false, 15},
        {{0x68}, false, 255},
    };
    for (const auto& c : cases) {
        const guint id = c.sps ? h264_sps_writer_sps_id(c.nal.data(), c.nal.size())
                               : h264_sps_writer_pps_id(c.nal.data(), c.nal.size());
        EXPECT_EQ(id, c.id) << hex(c.nal);
    }
}

} // namespace
