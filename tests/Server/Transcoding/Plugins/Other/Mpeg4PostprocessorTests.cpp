/*
 * Checks that mpeg4postprocessor relabels DivX 4, DivX 5 and Xvid video as MPEG-4 part 2 without
 * touching the buffers, and that it refuses DivX 3. The first two tests run the element alone in a
 * harness, looking at the caps and then at one buffer on its output. The last one puts it between
 * real demuxers and a muxer, with files made by ffmpeg, and judges the result by ffprobe, a full
 * decode and the logged error.
 */
#include "tests/Server/Transcoding/Plugins/Other/StreamFixerSupport.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <string>

using namespace Ombrik::TestSupport;

namespace {

class Mpeg4PostprocessorTest : public ::testing::Test
{
protected:
    void SetUp() override { registerOtherPlugins(); }
};

TEST_F(Mpeg4PostprocessorTest, CapsBecomeThoseOfMpeg4PartTwo)
{
    struct Case {
        const char* in;
        const char* out; // null: refused
    };
    // Fields such as width and framerate are carried over, divxversion disappears, and
    // systemstream ends up false even where the input says true.
    const Case cases[] = {
        {"video/x-divx,divxversion=5,width=640,height=480", "video/mpeg, width=(int)640, height=(int)480, mpegversion=(int)4, systemstream=(boolean)false"},
        {"video/x-divx,divxversion=4,framerate=25/1", "video/mpeg, framerate=(fraction)25/1, mpegversion=(int)4, systemstream=(boolean)false"},
        {"video/x-xvid,width=320,height=240", "video/mpeg, width=(int)320, height=(int)240, mpegversion=(int)4, systemstream=(boolean)false"},
        {"video/mpeg,mpegversion=4,systemstream=true", "video/mpeg, mpegversion=(int)4, systemstream=(boolean)false"},
        {"video/x-divx,divxversion=3,width=640,height=480", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        GstHarness* harness = gst_harness_new("mpeg4postprocessor");
        gst_harness_set_src_caps_str(harness, c.in);
        // Caps that the element refuses never reach the harness's sink pad, so null here means
        // refused.
        GstCaps* sent = gst_pad_get_current_caps(harness->sinkpad);
        if (c.out) {
            ASSERT_NE(sent, nullptr);
            GstCaps* expected = gst_caps_from_string(c.out);
            // Strict equality also fails on extra fields, so a divxversion left in the output
            // would be noticed.
            EXPECT_TRUE(gst_caps_is_strictly_equal(sent, expected)) << gst_caps_to_string(sent);
            gst_caps_unref(expected);
        } else {
            EXPECT_EQ(sent, nullptr);
        }
        if (sent)
            gst_caps_unref(sent);
        gst_harness_teardown(harness);
    }
}

TEST_F(Mpeg4PostprocessorTest, BuffersPassUnchanged)
{
    GstHarness* harness = gst_harness_new("mpeg4postprocessor");
    gst_harness_set_src_caps_str(harness, "video/x-divx,divxversion=5");
    // PTS, DTS and duration are set explicitly, with a DTS that differs from the PTS, so that
    // mixing up the two would show.
    GstBuffer* in = bufferOf({0, 0, 1, 0xB6, 1, 2, 3}, 40 * GST_MSECOND, 20 * GST_MSECOND);
    GST_BUFFER_DURATION(in) = 40 * GST_MSECOND;
    GST_BUFFER_FLAG_SET(in, GST_BUFFER_FLAG_DELTA_UNIT);
    // gst_harness_push takes over one reference; the extra one keeps the input alive for the
    // comparisons below.
    gst_harness_push(harness, gst_buffer_ref(in));
    GstBuffer* out = gst_harness_pull(harness);
    EXPECT_EQ(bytesOf(out), bytesOf(in));
    EXPECT_EQ(GST_BUFFER_PTS(out), GST_BUFFER_PTS(in));
    EXPECT_EQ(GST_BUFFER_DTS(out), GST_BUFFER_DTS(in));
    EXPECT_EQ(GST_BUFFER_DURATION(out), GST_BUFFER_DURATION(in));
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(out);
    gst_buffer_unref(in);
    gst_harness_teardown(harness);
}

// From outside: MPEG-4 video remuxed to MP4 keeps every frame; DivX 3 from AVI is refused.
// (AVI stamps decode order only, so DivX from AVI needs its timestamps in display order
// before an MP4 muxer takes it.)
TEST_F(Mpeg4PostprocessorTest, Mpeg4VideoRemuxesToMp4AndDivX3IsRefused)
{
    TemporaryMediaFolder folder;
    ASSERT_TRUE(folder.valid());
    const std::string mkv = folder.file("clip.mkv");
    const std::string mp4 = folder.file("out.mp4");
    // Two seconds at 25 frames a second give the 50 frames expected below, and -bf 2 allows
    // B-frames, whose decode and display orders differ.
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg4 -bf 2 -f matroska '" +
                              mkv + "'").c_str()));
    ASSERT_EQ(0, launch("filesrc location='" + mkv + "' ! matroskademux ! mpeg4postprocessor ! mp4mux ! filesink location='" + mp4 + "'"));
    const std::string frames = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,codec_name -of csv=p=0 ";
    EXPECT_EQ(commandOutput(frames + "'" + mkv + "'"), commandOutput(frames + "'" + mp4 + "'"));
    EXPECT_EQ(commandOutput(frames + "'" + mp4 + "'"), "mpeg4,50\n");
    // Counting frames does not prove they are intact, so the file is also decoded in full, with
    // -xerror turning a decoding error into a failing exit status.
    int decoded = -1;
    commandOutput("ffmpeg -v error -xerror -i '" + mp4 + "' -f null - 2>&1", &decoded);
    EXPECT_EQ(decoded, 0);

    const std::string div3 = folder.file("div3.avi");
    const std::string errors = folder.file("errors.txt");
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v msmpeg4 -vtag DIV3 -f avi '" +
                              div3 + "'").c_str()));
    // Debug level 1 logs the element's errors. The failing status alone could come from another
    // element of the pipeline, so the message is looked for as well.
    EXPECT_NE(0, launch("filesrc location='" + div3 + "' ! avidemux ! mpeg4postprocessor ! mp4mux ! fakesink", errors,
                        "GST_DEBUG=mpeg4postprocessor:1"));
    EXPECT_NE(std::string::npos, commandOutput("cat '" + errors + "'").find("DivX 3 can not be remuxed in an MP4 file"));
}

} // namespace
