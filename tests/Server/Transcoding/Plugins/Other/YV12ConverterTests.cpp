/*
 * Feeds raw video buffers to the yv12converter element and checks that what leaves is I420 with
 * the right chroma in each plane, or is untouched for other formats. The fixture's harness drives
 * the element alone: set source caps, push a buffer, pull the result. Planes are filled with one
 * value each, so a swap shows as 1s and 2s trading places while the 7s of the luma stay. The last
 * test instead starts a launcher process and compares whole RGB pictures with those of a plain
 * I420 source.
 */
#include "tests/Server/Transcoding/Plugins/Other/OtherPlugins.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"
#include "tests/support/CommandOutput.h"

#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Copies the buffer's whole contents, row padding included, so the result stays valid after the
// buffer is unreffed and two results can be compared by value.
std::vector<guint8> bytesOf(GstBuffer* buffer)
{
    std::vector<guint8> bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    return bytes;
}

class YV12ConverterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registration has to come first, because gst_harness_new looks the element up by its
        // factory name.
        registerOtherPlugins();
        h = gst_harness_new("yv12converter");
        ASSERT_NE(nullptr, h);
    }
    void TearDown() override { gst_harness_teardown(h); }

    static std::string caps(const char* format, int width, int height)
    {
        return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(width)
            + ",height=" + std::to_string(height) + ",framerate=25/1";
    }

    // Fills the visible part of each plane with one value: Y 7, plane 1 with 1, plane 2 with 2.
    static void fill(GstVideoFrame* frame)
    {
        // Planes are addressed by memory index, not by component meaning, so the same code fills V
        // first for YV12. Only the component width is written in each row and the step is the
        // stride, which leaves padding bytes as they were.
        for (guint p = 0; p < 3; ++p) {
            guint8* data = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p));
            for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(frame, p); ++y)
                memset(data + y * GST_VIDEO_FRAME_PLANE_STRIDE(frame, p), p == 0 ? 7 : static_cast<int>(p),
                    GST_VIDEO_FRAME_COMP_WIDTH(frame, p));
        }
    }

    // Checks, through a frame mapping against the outgoing caps, that plane 1 holds the 2s
    // (U) and plane 2 the 1s (V) on every visible row.
    void expectI420(GstBuffer* out)
    {
        // The current caps come with a reference of their own, which is released once the video
        // info has been read from them. The ASSERT macros here leave only this helper, so a
        // calling test goes on after a failure.
        GstCaps* outCaps = gst_pad_get_current_caps(h->sinkpad);
        ASSERT_NE(nullptr, outCaps);
        EXPECT_STREQ("I420", gst_structure_get_string(gst_caps_get_structure(outCaps, 0), "format"));
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, outCaps));
        gst_caps_unref(outCaps);
        GstVideoFrame frame;
        // When the buffer carries a video meta, the mapping takes plane offsets and strides from
        // it rather than from the caps, so the same check serves packed and custom layouts.
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, out, GST_MAP_READ)) << "the buffer must map as I420";
        for (guint p = 0; p < 3; ++p) {
            // The input had 1 in plane 1 and 2 in plane 2. After the swap plane 1 must read 2 and
            // plane 2 must read 1, while plane 0 keeps 7.
            const guint8 expected = p == 0 ? 7 : p == 1 ? 2 : 1;
            const guint8* data = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
            for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p); ++y)
                for (int x = 0; x < GST_VIDEO_FRAME_COMP_WIDTH(&frame, p); ++x)
                    ASSERT_EQ(expected, data[y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) + x])
                        << "plane " << p << " row " << y << " column " << x;
        }
        gst_video_frame_unmap(&frame);
    }

    GstHarness* h = nullptr;
};

TEST_F(YV12ConverterTest, SwapsTheChromaPlanesOfEveryRow)
{
    // 4×4 has two chroma rows, 6×5 three (the half height rounds up) with padded strides.
    const int sizes[][2] = {{4, 4}, {6, 5}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        const std::string in = caps("YV12", size[0], size[1]);
        // Both sizes go through the same harness, so the second round also covers a caps change on
        // a running element.
        gst_harness_set_src_caps_str(h, in.c_str());
        GstVideoInfo info;
        GstCaps* inCaps = gst_caps_from_string(in.c_str());
        ASSERT_TRUE(gst_video_info_from_caps(&info, inCaps));
        gst_caps_unref(inCaps);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE));
        fill(&frame); // YV12: plane 1 is V (the 1s), plane 2 is U (the 2s)
        gst_video_frame_unmap(&frame);
        // The push takes ownership of the buffer, so it is not unreffed here. The pulled buffer
        // belongs to the test and is released below.
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, buffer));
        GstBuffer* out = gst_harness_pull(h);
        expectI420(out);
        gst_buffer_unref(out);
    }
}

TEST_F(YV12ConverterTest, BufferWithVideoMetaOfItsOwnStrides)
{
    // A decoder's buffer: planes at offsets of its own, chroma planes with different strides.
    const int width = 6, height = 5;
    gst_harness_set_src_caps_str(h, caps("YV12", width, height).c_str());
    // With 5 luma rows of 12 bytes plane 0 ends at 60, before 64. The three chroma rows end at 64
    // + 3 * 4 = 76 and 96 + 3 * 8 = 120, so no plane overlaps the next and all fit in 128 bytes.
    gsize offsets[4] = {0, 64, 96, 0};
    gint strides[4] = {12, 4, 8, 0};
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 128, nullptr);
    // The marker goes in before the planes are filled, so a byte that still reads 0xEE at the end
    // was written neither by the fill nor by the element.
    gst_buffer_memset(buffer, 0, 0xEE, 128);
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_YV12, width, height, 3, offsets, strides);
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_YV12, width, height);
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE));
    fill(&frame);
    gst_video_frame_unmap(&frame);
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, buffer));
    GstBuffer* out = gst_harness_pull(h);
    // The meta has to name the new format too, since downstream elements that map the buffer read
    // its layout from there.
    GstVideoMeta* meta = gst_buffer_get_video_meta(out);
    ASSERT_NE(nullptr, meta);
    EXPECT_EQ(GST_VIDEO_FORMAT_I420, meta->format);
    expectI420(out);
    // Row padding stays where it was: nothing is written past a row's visible bytes.
    std::vector<guint8> bytes = bytesOf(out);
    // The chroma width is 3 for a picture 6 wide, so index 3 is the first padding byte of the
    // first row in each chroma area.
    EXPECT_EQ(0xEE, bytes[64 + 3]);
    EXPECT_EQ(0xEE, bytes[96 + 3]);
    gst_buffer_unref(out);
}

TEST_F(YV12ConverterTest, OtherFormatsPassUnchanged)
{
    for (const char* format : {"I420", "NV12"}) {
        SCOPED_TRACE(format);
        const std::string in = caps(format, 4, 4);
        gst_harness_set_src_caps_str(h, in.c_str());
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 24, nullptr);
        // Each byte holds its own index, so a moved or swapped byte changes the comparison.
        for (gsize i = 0; i < 24; ++i)
            gst_buffer_memset(buffer, i, static_cast<guint8>(i), 1);
        const std::vector<guint8> before = bytesOf(buffer);
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, buffer));
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(before, bytesOf(out));
        gst_buffer_unref(out);
        GstCaps* outCaps = gst_pad_get_current_caps(h->sinkpad);
        GstCaps* expected = gst_caps_from_string(in.c_str());
        EXPECT_TRUE(gst_caps_is_equal(expected, outCaps));
        gst_caps_unref(expected);
        gst_caps_unref(outCaps);
    }
}

// The pictures of videotestsrc in YV12 through the converter and videoconvert equal those of
// videotestsrc in I420, with the buffer pool and video meta that videoconvert proposes; run by
// the server's registration, where any GLib critical or warning ends the launcher.
TEST(YV12ConverterPipeline, VideoconvertAfterItSeesI420)
{
    // The folder is declared before the lambda that captures it, and its destructor removes the
    // output files after the comparison.
    Ombrik::TestSupport::TemporaryMediaFolder folder;
    ASSERT_TRUE(folder.valid());
    auto frames = [&folder](const char* format, bool convert) {
        const std::string out = folder.file(std::string(format) + ".rgb");
        const std::string errors = folder.file("errors.txt");
        const std::string command = std::string("G_DEBUG=fatal-warnings ") + OMBRIK_LAUNCH
            + " videotestsrc num-buffers=8 pattern=smpte ! video/x-raw,format=" + format + ",width=6,height=5 ! "
            + (convert ? "yv12converter ! " : "") + "videoconvert ! video/x-raw,format=RGB ! filesink location=" + out
            + " >/dev/null 2>" + errors;
        // EXPECT is used because the lambda returns a string and the ASSERT macros need a void
        // function. The error text is read back only to explain a failure.
        EXPECT_EQ(0, std::system(command.c_str())) << Ombrik::TestSupport::commandOutput("cat " + errors);
        EXPECT_EQ("", Ombrik::TestSupport::commandOutput("cat " + errors));
        // The -v option makes od print repeated lines in full instead of folding them into an
        // asterisk, so the text stands for every byte.
        return Ombrik::TestSupport::commandOutput("od -An -tx1 -v " + out);
    };
    const std::string converted = frames("YV12", true);
    const std::string reference = frames("I420", false);
    // Without this check two runs that both wrote nothing would compare as equal.
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(reference, converted);
}

} // namespace
