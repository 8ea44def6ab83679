/*
 * Checks how SubtitleData keeps a list of GStreamer buffers and what finish() makes of it: sorted
 * by start time, without empty buffers and with missing or very short durations adjusted. Buffers
 * are handed over with addBuffer, finish() runs once they are all in, and the list is read back
 * afterwards. Further tests follow the reference counts of the buffers and bound the time finish()
 * takes for a million items.
 */
#include "SubtitleTestSupport.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Subtitles/SubtitleData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::AutoPtr;

namespace {

// GStreamer's mark for "no time" is the largest 64-bit value, so in ascending order an item
// without PTS comes after those that have one.
constexpr GstClockTime kNone = GST_CLOCK_TIME_NONE;
constexpr GstClockTime kMs = 1000000;

class SubtitleDataTest : public ::testing::Test
{
protected:
    void SetUp() override { initGStreamerForTests(); }
};

// One item: PTS, duration and a one-byte payload naming it (0 for an empty buffer).
struct Item
{
    GstClockTime pts;
    GstClockTime duration;
    char name;
};

// The returned buffer carries one reference, which addBuffer takes over. The byte is copied, so
// the item may go away before the buffer does. A name of 0 gives a buffer without any memory.
GstBuffer* makeBuffer(const Item& item)
{
    GstBuffer* buffer = item.name ? gst_buffer_new_memdup(&item.name, 1) : gst_buffer_new();
    GST_BUFFER_PTS(buffer) = item.pts;
    GST_BUFFER_DURATION(buffer) = item.duration;
    return buffer;
}

std::vector<Item> payloadsOf(const SubtitleData& data)
{
    std::vector<Item> items;
    for (GstBuffer* buffer : data.getBuffers())
    {
        // gst_buffer_extract copies no more than the buffer holds, so for an empty one the 0 set
        // here remains.
        char name = 0;
        gst_buffer_extract(buffer, 0, &name, 1);
        items.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), name});
    }
    return items;
}

void expectItems(const std::vector<Item>& expected, const std::vector<Item>& actual)
{
    // A failed ASSERT leaves only this helper: the loop below can't run past the shorter list, and
    // the caller goes on with its next case.
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].name, actual[i].name);
        EXPECT_EQ(expected[i].pts, actual[i].pts);
        EXPECT_EQ(expected[i].duration, actual[i].duration);
    }
}

} // namespace

TEST_F(SubtitleDataTest, FinishSortsAndCompletesDurations)
{
    const GstClockTime s = 1000 * kMs;
    // In time-based data an item shorter than 1 s lasts until the next start, but 1 s at most.
    // With 500 ms and the next start at 800 ms it gets 800 ms, at 300 ms it gets 300 ms, and with
    // the next start 3 s away it gets 1 s. An item of 1500 ms keeps its length even where it
    // overlaps the next.
    const struct
    {
        const char* name;
        // False turns the 1 s rule off, since the numbers are then frames: 10 frames stay 10.
        bool timeBased;
        std::vector<Item> input;
        // A missing duration becomes the gap to the next start less one: 2 s less 1 ns, or 150 -
        // 100 - 1 = 49 frames. If the next item starts at the same time there is no gap and the
        // item is dropped. The last item gets 5,000,000,000, the same number for frames as for
        // nanoseconds.
        std::vector<Item> output;
    } cases[] = {
        {"short item stretched to the next", true, {{0, 500 * kMs, 'a'}, {800 * kMs, 2 * s, 'b'}},
         {{0, 800 * kMs, 'a'}, {800 * kMs, 2 * s, 'b'}}},
        {"short item stretched to at most 1 s", true, {{0, 200 * kMs, 'a'}, {3 * s, s, 'b'}},
         {{0, s, 'a'}, {3 * s, s, 'b'}}},
        {"short item shortened to the next", true, {{0, 500 * kMs, 'a'}, {300 * kMs, s, 'b'}},
         {{0, 300 * kMs, 'a'}, {300 * kMs, s, 'b'}}},
        {"long overlapping item untouched", true, {{0, 1500 * kMs, 'a'}, {300 * kMs, s, 'b'}},
         {{0, 1500 * kMs, 'a'}, {300 * kMs, s, 'b'}}},
        {"short item before one without PTS gets 1 s", true, {{0, 100 * kMs, 'a'}, {kNone, s, 'b'}},
         {{0, s, 'a'}, {kNone, s, 'b'}}},
        {"gap filled less 1 ns", true, {{0, kNone, 'a'}, {2 * s, s, 'b'}}, {{0, 2 * s - 1, 'a'}, {2 * s, s, 'b'}}},
        {"last item 5 s", true, {{s, s, 'a'}, {2 * s, kNone, 'b'}}, {{s, s, 'a'}, {2 * s, 5 * s, 'b'}}},
        {"single item 5 s", true, {{7 * s, kNone, 'a'}}, {{7 * s, 5 * s, 'a'}}},
        {"empty buffers dropped", true, {{0, s, 0}, {s, s, 'b'}, {2 * s, kNone, 0}}, {{s, s, 'b'}}},
        {"no end before an equal start is dropped", true, {{s, kNone, 'a'}, {s, s, 'b'}, {3 * s, s, 'c'}},
         {{s, s, 'b'}, {3 * s, s, 'c'}}},
        {"sorted by PTS, equal times in file order", true,
         {{3 * s, s, 'c'}, {s, 2 * s, 'a'}, {kNone, s, 'z'}, {s, 3 * s, 'b'}, {0, 5 * s, 'x'}},
         {{0, 5 * s, 'x'}, {s, 2 * s, 'a'}, {s, 3 * s, 'b'}, {3 * s, s, 'c'}, {kNone, s, 'z'}}},
        {"frame-based: no 1 s rule", false, {{100, 10, 'a'}, {150, 20, 'b'}}, {{100, 10, 'a'}, {150, 20, 'b'}}},
        {"frame-based: gap filled", false, {{100, kNone, 'a'}, {150, 20, 'b'}}, {{100, 49, 'a'}, {150, 20, 'b'}}},
        {"frame-based: last item", false, {{100, kNone, 'a'}}, {{100, 5000000000ull, 'a'}}},
        {"empty list", true, {}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        AutoPtr<SubtitleData> data(new SubtitleData("application/x-attributed-text", nullptr, c.timeBased));
        for (const Item& item : c.input)
            data->addBuffer(makeBuffer(item));
        // Runs after the last addBuffer, because durations depend on the neighbour in sorted
        // order.
        data->finish();
        expectItems(c.output, payloadsOf(*data));
        EXPECT_EQ(c.timeBased, data->isTimeBased());
    }
}

// The data owns one reference to each buffer and to the codec data; dropped items and the
// rest are released.
TEST_F(SubtitleDataTest, OwnsAndReleasesBuffers)
{
    // 13 is the length of the text without its closing zero byte.
    GstBuffer* codecData = gst_buffer_new_memdup("[Script Info]", 13);
    GstBuffer* kept = makeBuffer({0, 2000 * kMs, 'a'});
    GstBuffer* empty = makeBuffer({0, kNone, 0});
    // The test takes a second reference to all three, so that their counts can still be read after
    // the data has given up its own. Without it the buffers would be freed by then.
    gst_buffer_ref(codecData);
    gst_buffer_ref(kept);
    gst_buffer_ref(empty);
    {
        AutoPtr<SubtitleData> data(new SubtitleData("application/x-ass", codecData));
        EXPECT_EQ("application/x-ass", data->getMediaType());
        EXPECT_EQ(codecData, data->getCodecData());
        EXPECT_TRUE(data->isTimeBased());
        data->addBuffer(kept);
        data->addBuffer(empty);
        EXPECT_EQ(2u, data->getBuffers().size());
        // One reference is the test's and one the data's: addBuffer takes over the reference it is
        // given and adds none.
        EXPECT_EQ(2, GST_MINI_OBJECT_REFCOUNT_VALUE(empty));
        data->finish();
        // finish() drops the empty buffer and releases it at once, not only when the data is
        // destroyed.
        EXPECT_EQ(1, GST_MINI_OBJECT_REFCOUNT_VALUE(empty));
        EXPECT_EQ(1u, data->bufferCount());
        EXPECT_EQ(2, GST_MINI_OBJECT_REFCOUNT_VALUE(kept));
    }
    // The block above has ended and destroyed the data, so only the test's own references are
    // left.
    EXPECT_EQ(1, GST_MINI_OBJECT_REFCOUNT_VALUE(kept));
    EXPECT_EQ(1, GST_MINI_OBJECT_REFCOUNT_VALUE(codecData));
    gst_buffer_unref(kept);
    gst_buffer_unref(empty);
    gst_buffer_unref(codecData);

    AutoPtr<SubtitleData> plain(new SubtitleData("application/x-srt"));
    EXPECT_EQ(nullptr, plain->getCodecData());
}

// A million items in reverse order, some without duration: finish is not quadratic (which would
// take hours); the bound only catches that, speed belongs to the benchmarks.
TEST_F(SubtitleDataTest, FinishOfAMillionItems)
{
    AutoPtr<SubtitleData> data(new SubtitleData("application/x-attributed-text"));
    const char payload = 'x';
    const std::size_t count = 1000000;
    // Counts from 999,999 down to 0. The index is unsigned, so the test comes before the
    // decrement; a condition of i >= 0 would never end.
    for (std::size_t i = count; i-- > 0;)
    {
        GstBuffer* buffer = gst_buffer_new_memdup(&payload, 1);
        GST_BUFFER_PTS(buffer) = i * 2 * 1000000000ull;
        // Starts are 2 s apart and 1.5 s is above the 1 s limit, so only items whose index divides
        // by 3 have their duration filled in.
        GST_BUFFER_DURATION(buffer) = i % 3 ? 1500000000ull : kNone;
        data->addBuffer(buffer);
    }
    // The clock starts after the buffers are made, so that only finish() is measured.
    const auto start = std::chrono::steady_clock::now();
    data->finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const auto buffers = data->getBuffers();
    // Has to stop the test on failure, as front() and back() need a list that isn't empty.
    ASSERT_EQ(count, buffers.size());
    EXPECT_EQ(0u, GST_BUFFER_PTS(buffers->front()));
    EXPECT_EQ(2000000000ull - 1, GST_BUFFER_DURATION(buffers->front()));
    // The last index, 999,999, divides by 3, so this item came without a duration and gets the 5 s
    // of a last item.
    EXPECT_EQ(5000000000ull, GST_BUFFER_DURATION(buffers->back()));
}
