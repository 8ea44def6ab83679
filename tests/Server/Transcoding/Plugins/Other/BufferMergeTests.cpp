/*
 * Pushes small hand-made buffers through a buffermerge element in a GstHarness and checks what
 * comes out after full groups, at end of stream and after a flush. The index of a buffer decides
 * its size, bytes and times, so part() and expectMerged() can agree on a group from its first
 * index and its count. The tests set amount before the first push; a push gives the buffer away,
 * while a pulled one is released by the test.
 */
#include "tests/Server/Transcoding/Plugins/Other/OtherPlugins.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

class BufferMergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerOtherPlugins();
        h = gst_harness_new("buffermerge");
        ASSERT_NE(nullptr, h);
        gst_harness_set_src_caps_str(h, "application/x-test");
    }
    void TearDown() override { gst_harness_teardown(h); }

    // Buffer i holds i + 1 bytes of value i and every field a merged buffer must not keep.
    static GstBuffer* part(int i)
    {
        std::vector<guint8> bytes(i + 1, static_cast<guint8>(i));
        GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
        GST_BUFFER_PTS(buffer) = i * 10 * GST_MSECOND;
        GST_BUFFER_DTS(buffer) = i * 10 * GST_MSECOND;
        GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
        GST_BUFFER_OFFSET(buffer) = i;
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        return buffer;
    }

    static std::vector<guint8> bytesOf(GstBuffer* buffer)
    {
        std::vector<guint8> bytes(gst_buffer_get_size(buffer));
        gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
        return bytes;
    }

    static void expectMerged(GstBuffer* out, int first, int count)
    {
        std::vector<guint8> expected;
        // For first 3 and count 3 this gives four 3s, five 4s and six 5s, 15 bytes, and the
        // timestamp checked below is 30 ms. A lost, doubled or swapped buffer changes the list.
        for (int i = first; i < first + count; ++i)
            expected.insert(expected.end(), i + 1, static_cast<guint8>(i));
        EXPECT_EQ(expected, bytesOf(out));
        EXPECT_EQ(1u, gst_buffer_n_memory(out)) << "one block";
        EXPECT_EQ(first * 10 * GST_MSECOND, GST_BUFFER_PTS(out));
        EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(out));
        EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(out));
        EXPECT_EQ(GST_BUFFER_OFFSET_NONE, GST_BUFFER_OFFSET(out));
        EXPECT_EQ(0u, GST_BUFFER_FLAGS(out));
    }

    GstHarness* h = nullptr;
};

TEST_F(BufferMergeTest, GroupsOfTheAmountAndTheRestAtEndOfStream)
{
    g_object_set(h->element, "amount", 3, nullptr);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, part(i)));
    // Seven buffers fill groups 0-2 and 3-5; buffer 6 waits until end of stream sends it out as a
    // group of one.
    EXPECT_EQ(2u, gst_harness_buffers_in_queue(h));
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    ASSERT_EQ(3u, gst_harness_buffers_in_queue(h));
    const int groups[][2] = {{0, 3}, {3, 3}, {6, 1}};
    for (const auto& g : groups) {
        GstBuffer* out = gst_harness_pull(h);
        expectMerged(out, g[0], g[1]);
        gst_buffer_unref(out);
    }
}

TEST_F(BufferMergeTest, AmountOneCopiesEachBufferAlone)
{
    g_object_set(h->element, "amount", 1, nullptr);
    for (int i = 0; i < 3; ++i) {
        GstBuffer* in = part(i);
        // The copy gives the input a second block with the same bytes: for i = 2, 3 + 3 bytes.
        gst_buffer_append_memory(in, gst_memory_copy(gst_buffer_peek_memory(in, 0), 0, -1));
        // Read before the push, which gives the buffer away.
        const std::vector<guint8> inBytes = bytesOf(in);
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, in));
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(inBytes, bytesOf(out));
        EXPECT_EQ(1u, gst_buffer_n_memory(out)) << "two blocks leave as one";
        EXPECT_EQ(i * 10 * GST_MSECOND, GST_BUFFER_PTS(out));
        EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(out));
        gst_buffer_unref(out);
    }
}

TEST_F(BufferMergeTest, FlushDiscardsThePartialGroup)
{
    g_object_set(h->element, "amount", 3, nullptr);
    gst_harness_push(h, part(0));
    gst_harness_push(h, part(1));
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // A flush stop clears the segment on the pads, so a new one has to go in before more buffers.
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
    for (int i = 2; i < 5; ++i)
        gst_harness_push(h, part(i));
    ASSERT_EQ(1u, gst_harness_buffers_in_queue(h));
    GstBuffer* out = gst_harness_pull(h);
    // Had buffers 0 and 1 survived the flush, buffer 2 would have completed their group, with a
    // timestamp of 0 instead of 20 ms.
    expectMerged(out, 2, 3);
    gst_buffer_unref(out);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    EXPECT_EQ(0u, gst_harness_buffers_in_queue(h));
}

} // namespace
