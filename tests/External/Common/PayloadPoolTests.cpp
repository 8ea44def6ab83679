#include "PeerProcess.h"

#include "External/Common/PayloadPool.h"

#include <gtest/gtest.h>

using namespace Ombrik::Talveen::External;
using namespace Ombrik::Talveen::External::Testing;

namespace {

constexpr std::size_t kPicture = 1280 * 720 * 3 / 2;

// The address of the buffer's bytes, to tell whether two buffers share their memory.
const guint8* bytesOf(GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return nullptr;
    const guint8* data = map.data;
    gst_buffer_unmap(buffer, &map);
    return data;
}

class PayloadPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureGStreamer();
        PayloadPool::instance().trim();
    }
    void TearDown() override { PayloadPool::instance().trim(); }
};

} // namespace

TEST_F(PayloadPoolTest, AReturnedPictureIsHandedOutAgainWithItsFieldsUnset)
{
    PayloadPool& pool = PayloadPool::instance();
    GstBuffer* first = pool.acquire(kPicture);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(gst_buffer_get_size(first), kPicture);
    const guint8* bytes = bytesOf(first);
    GST_BUFFER_PTS(first) = 40;
    GST_BUFFER_FLAG_SET(first, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_buffer_unref(first);

    GstBuffer* again = pool.acquire(kPicture);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(bytesOf(again), bytes);
    EXPECT_EQ(GST_BUFFER_PTS(again), GST_CLOCK_TIME_NONE);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(again, GST_BUFFER_FLAG_DELTA_UNIT));

    // One held, so a second of the size is another buffer; another size has a pool of its own.
    GstBuffer* second = pool.acquire(kPicture);
    GstBuffer* other = pool.acquire(kPicture * 4);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(bytesOf(second), bytes);
    EXPECT_EQ(gst_buffer_get_size(other), kPicture * 4);
    for (GstBuffer* buffer : {again, second, other})
        gst_buffer_unref(buffer);
}

TEST_F(PayloadPoolTest, SmallPayloadsAreNotPooledAndTrimmingKeepsHeldBuffers)
{
    PayloadPool& pool = PayloadPool::instance();
    EXPECT_EQ(pool.acquire(PayloadPool::MinimumSize - 1), nullptr);

    GstBuffer* held = pool.acquire(kPicture);
    ASSERT_NE(held, nullptr);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(held, &map, GST_MAP_WRITE));
    map.data[0] = 7;
    gst_buffer_unmap(held, &map);
    pool.trim();
    // Still the caller's to read after its pool went; freed when it is let go.
    ASSERT_TRUE(gst_buffer_map(held, &map, GST_MAP_READ));
    EXPECT_EQ(map.data[0], 7);
    gst_buffer_unmap(held, &map);
    gst_buffer_unref(held);

    // More sizes than pools kept: the least recently used goes, the rest still work.
    for (std::size_t i = 1; i <= PayloadPool::MaximumPools + 2; ++i)
    {
        GstBuffer* buffer = pool.acquire(kPicture + i * 4096);
        ASSERT_NE(buffer, nullptr);
        gst_buffer_unref(buffer);
    }
}
