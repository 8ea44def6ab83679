/*
 * Checks the ac3_stream_transform element, which takes the two-byte pointer off private stream 1
 * payloads and passes the AC-3 data on. One test pushes hand-made payloads through a harness and
 * follows where each is split and which part keeps the timestamp. The other sends a VOB made by
 * ffmpeg through a whole pipeline and compares the result with ffmpeg's own copy of the sound.
 */
#include "tests/Server/Transcoding/Plugins/Other/StreamFixerSupport.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <string>

using namespace Ombrik::TestSupport;

namespace {

class AC3StreamTransformTest : public ::testing::Test
{
protected:
    void SetUp() override { registerOtherPlugins(); }
};

// Makes the pointer, high byte first, and then bytes counting up from 0. As the values run on, a
// part cut at the wrong place differs from the expected one.
Bytes privatePayload(guint16 pointer, gsize bytes)
{
    Bytes data = {static_cast<guint8>(pointer >> 8), static_cast<guint8>(pointer & 0xFF)};
    for (gsize i = 0; i < bytes; ++i)
        data.push_back(static_cast<guint8>(i));
    return data;
}

TEST_F(AC3StreamTransformTest, SplitsAtTheFirstFrameThatStartsInTheBuffer)
{
    struct Case {
        const char* name;
        guint16 pointer;
        gsize bytes;
        std::vector<gsize> sizes; // of the output buffers; empty: a decode error
        std::vector<bool> timed;  // whether each carries the input's PTS
    };
    // The pointer counts from 1, starting behind its own two bytes: 100 means that 99 bytes of an
    // older frame come first. With 900 bytes that gives 99 and 801, and the PTS goes to the second
    // part, where a frame starts. With exactly 99 bytes there is no second part, and with 98 the
    // pointer leads outside the data.
    const Case cases[] = {
        {"pointer 1", 1, 1000, {1000}, {true}},
        {"pointer 0", 0, 10, {10}, {true}},
        {"frame within", 100, 900, {99, 801}, {false, true}},
        {"frame at the end", 100, 99, {99}, {false}},
        {"pointer past the end", 100, 98, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GstHarness* harness = gst_harness_new("ac3_stream_transform");
        gst_harness_set_src_caps_str(harness, "audio/x-private1-ac3,rate=48000,channels=2");
        const Bytes payload = privatePayload(c.pointer, c.bytes);
        const GstFlowReturn result = gst_harness_push(harness, bufferOf(payload, GST_SECOND));
        if (c.sizes.empty()) {
            EXPECT_EQ(result, GST_FLOW_ERROR);
        } else {
            EXPECT_EQ(result, GST_FLOW_OK);
        }
        // For the failing case the expected list is empty, so this also checks that nothing went
        // out before the error.
        ASSERT_EQ(gst_harness_buffers_in_queue(harness), c.sizes.size());
        // Adds up the parts already seen; together they have to cover the payload without a hole
        // or overlap, apart from the 2 pointer bytes.
        gsize offset = 0;
        for (gsize i = 0; i < c.sizes.size(); ++i) {
            GstBuffer* out = gst_harness_pull(harness);
            const Bytes bytes = bytesOf(out);
            ASSERT_EQ(bytes.size(), c.sizes[i]);
            EXPECT_EQ(bytes, Bytes(payload.begin() + 2 + static_cast<std::ptrdiff_t>(offset),
                                   payload.begin() + 2 + static_cast<std::ptrdiff_t>(offset + c.sizes[i])));
            EXPECT_EQ(GST_BUFFER_PTS(out), c.timed[i] ? GST_SECOND : GST_CLOCK_TIME_NONE);
            offset += c.sizes[i];
            gst_buffer_unref(out);
        }
        // Checked for the failing case as well: the caps are translated when they arrive, before a
        // buffer is looked at.
        GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
        ASSERT_NE(caps, nullptr);
        EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/x-ac3");
        gst_caps_unref(caps);
        gst_harness_teardown(harness);
    }

    GstHarness* harness = gst_harness_new("ac3_stream_transform");
    gst_harness_set_src_caps_str(harness, "audio/x-private1-ac3");
    // A single byte cannot hold the pointer, so it has to be an error.
    EXPECT_EQ(gst_harness_push(harness, bufferOf({7})), GST_FLOW_ERROR);
    gst_harness_teardown(harness);
}

// From outside: the AC-3 of a VOB, as ffmpeg copies it out.
TEST_F(AC3StreamTransformTest, AVobGivesTheAc3ThatFfmpegCopiesOut)
{
    TemporaryMediaFolder folder;
    ASSERT_TRUE(folder.valid());
    const std::string vob = folder.file("t.vob");
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                              "-t 3 -c:v mpeg2video -c:a ac3 -b:a 192k -f vob '" + vob + "'").c_str()));
    const std::string ours = folder.file("ours.ac3");
    const std::string reference = folder.file("reference.ac3");
    ASSERT_EQ(0, launch("filesrc location='" + vob + "' ! mpegpsdemux ! ac3_stream_transform ! ac3parse ! filesink location='" + ours + "'"));
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -i '" + vob + "' -map 0:a -c:a copy -f ac3 '" + reference + "'").c_str()));
    const Bytes expected = readBytes(reference);
    // Without this, two empty files would count as equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(readBytes(ours) == expected) << readBytes(ours).size() << " bytes against " << expected.size();
}

} // namespace
