/*
 * Checks the audiotimestampcorrector element, which puts audio buffers on a timeline without gaps
 * and moves that timeline only when the incoming timestamps stay far enough away from it on
 * average. The fixture pushes one buffer at a time and looks at the PTS that comes out, while
 * ResyncWarnings collects the element's log messages about such moves. A new segment restarts the
 * timeline, and the drift test uses that to run all its cases on one element.
 */
#include "tests/Server/Transcoding/Plugins/Other/OtherPlugins.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Integer division cuts this to 21333333 ns; the expected times below are multiples of this value,
// not of the exact length.
constexpr GstClockTime kDuration = 1024 * GST_SECOND / 48000; // 21.333 ms
// Enough for three full rings of 128 buffers (384), so a further move after the second one would
// be noticed.
constexpr int kBuffers = 400;

// Counts the resync warnings of the element while a test runs.
class ResyncWarnings {
public:
    // The category's threshold has to be raised first, or the warnings would not reach the log
    // function. The object hands out its own address, so it must stay where it is until the
    // destructor has removed the function.
    ResyncWarnings()
    {
        gst_debug_set_threshold_for_name("audiotimestampcorrector", GST_LEVEL_WARNING);
        gst_debug_add_log_function(&ResyncWarnings::log, this, nullptr);
    }
    ~ResyncWarnings() { gst_debug_remove_log_function_by_data(this); }

    std::vector<std::string> messages()
    {
        std::lock_guard lock(_mutex);
        return _messages;
    }

private:
    static void log(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
        GstDebugMessage* message, gpointer data)
    {
        auto* self = static_cast<ResyncWarnings*>(data);
        const std::string text = gst_debug_message_get(message);
        // A log function gets the messages of all categories, so level, category and the start of
        // the text are checked.
        if (level == GST_LEVEL_WARNING && g_str_equal(gst_debug_category_get_name(category), "audiotimestampcorrector")
            && text.rfind("Resyncing audio timestamps by ", 0) == 0) {
            std::lock_guard lock(self->_mutex);
            self->_messages.push_back(text);
        }
    }

    // Log functions run on the thread that logs, which need not be the one that reads the
    // messages.
    std::mutex _mutex;
    std::vector<std::string> _messages;
};

class AudioTimestampCorrectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerOtherPlugins();
        h = gst_harness_new("audiotimestampcorrector");
        ASSERT_NE(nullptr, h);
        gst_harness_set_src_caps_str(h, "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
    }
    void TearDown() override { gst_harness_teardown(h); }

    // Expects exactly one buffer out for one in. 4096 bytes are 1024 stereo samples of 16 bits,
    // which fits the default duration.
    GstClockTime pushPull(GstClockTime pts, GstClockTime duration = kDuration)
    {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 4096, nullptr);
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(buffer) = duration;
        EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, buffer));
        GstBuffer* out = gst_harness_pull(h);
        const GstClockTime result = GST_BUFFER_PTS(out);
        gst_buffer_unref(out);
        return result;
    }

    GstHarness* h = nullptr;
};

struct DriftCase {
    const char* name;
    std::function<GstClockTimeDiff(int)> offset;          // incoming PTS minus the ideal i × duration
    std::vector<std::pair<int, GstClockTimeDiff>> resyncs; // buffer index and move of the timeline
};

TEST_F(AudioTimestampCorrectorTest, GapFreeTimelineMovesOnlyOnLargeMeanDrift)
{
    // The offsets go down to -30 ms, and buffer 1 would land at -8.7 ms if the timeline started at
    // 0; the unsigned time would wrap around.
    const GstClockTime start = 10 * GST_SECOND;
    // Buffer 0 sets the timeline, so a constant offset has to start at buffer 1 to count as drift.
    // A mean of 15 ms is tolerated and one of 25 ms is not. Buffers 1 to 128 fill the first ring,
    // hence the move at index 128.
    const DriftCase cases[] = {
        {"wobble of 5 ms", [](int i) { return (i % 3 - 1) * 5 * GST_MSECOND; }, {}},
        {"steady 15 ms behind", [](int i) { return i ? -15 * GST_MSECOND : 0; }, {}},
        {"steady 30 ms behind", [](int i) { return i ? -30 * GST_MSECOND : 0; }, {{128, -30 * GST_MSECOND}}},
        {"steady 25 ms ahead", [](int i) { return i ? 25 * GST_MSECOND : 0; }, {{128, 25 * GST_MSECOND}}},
        // A 100 ms hole before buffer 50: the first full ring holds 79 entries of it (mean
        // 61.72 ms), the next one the 38.28 ms still left; then the timeline is back on.
        {"100 ms gap", [](int i) { return i >= 50 ? 100 * GST_MSECOND : 0; },
            {{128, 61718750}, {256, 38281250}}},
    };
    for (const DriftCase& c : cases) {
        SCOPED_TRACE(c.name);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
        ResyncWarnings warnings;
        std::vector<std::pair<int, GstClockTimeDiff>> resyncs;
        GstClockTime expected = start;
        for (int i = 0; i < kBuffers; ++i) {
            const GstClockTime in = start + i * kDuration + c.offset(i);
            const GstClockTime out = pushPull(in);
            if (i == 0)
                EXPECT_EQ(in, out) << "the first buffer after a segment keeps its PTS";
            else if (out != expected)
                resyncs.emplace_back(i, GST_CLOCK_DIFF(expected, out));
            // Continues from what really came out, so a move is recorded once and not again for
            // each buffer after it.
            expected = out + kDuration;
        }
        EXPECT_EQ(c.resyncs, resyncs);
        // Each move has to be logged exactly once.
        EXPECT_EQ(c.resyncs.size(), warnings.messages().size());
    }
}

TEST_F(AudioTimestampCorrectorTest, ResyncWarningNamesTheMoveAndTheStreamTime)
{
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
    ResyncWarnings warnings;
    // Stops at buffer 128, the one that fills the ring and brings the move.
    for (int i = 0; i <= 128; ++i)
        pushPull(GST_SECOND + i * kDuration - (i ? 30 * GST_MSECOND : 0));
    const auto messages = warnings.messages();
    ASSERT_EQ(1u, messages.size());
    // Buffer 128 came in at 1 s + 128 × 21.333333 ms - 30 ms.
    EXPECT_EQ("Resyncing audio timestamps by -0.030000s, stream time: 0:00:03.700666624", messages[0]);
}

TEST_F(AudioTimestampCorrectorTest, MissingTimestampsAndGapEvents)
{
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
    EXPECT_EQ(GST_CLOCK_TIME_NONE, pushPull(GST_CLOCK_TIME_NONE)) << "no timeline before a timestamp";
    EXPECT_EQ(GST_SECOND, pushPull(GST_SECOND));
    EXPECT_EQ(GST_SECOND + kDuration, pushPull(GST_CLOCK_TIME_NONE)) << "a missing PTS continues the timeline";
    // Incoming 4 ms late: placed on the timeline, so outgoing is 4 ms before incoming.
    EXPECT_EQ(GST_SECOND + 2 * kDuration, pushPull(GST_SECOND + 2 * kDuration + 4 * GST_MSECOND));

    // Gap events move by the same shift.
    while (GstEvent* e = gst_harness_try_pull_event(h))
        gst_event_unref(e);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_gap(2 * GST_SECOND, 100 * GST_MSECOND)));
    GstEvent* gap = gst_harness_pull_event(h);
    ASSERT_EQ(GST_EVENT_GAP, GST_EVENT_TYPE(gap));
    GstClockTime timestamp, duration;
    gst_event_parse_gap(gap, &timestamp, &duration);
    // The last buffer went out 4 ms before its incoming time, so 2 s becomes 1.996 s; the duration
    // is left alone.
    EXPECT_EQ(2 * GST_SECOND - 4 * GST_MSECOND, timestamp);
    EXPECT_EQ(100 * GST_MSECOND, duration);
    gst_event_unref(gap);

    // A gap earlier than a negative shift passes unchanged.
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_gap(GST_MSECOND, GST_MSECOND)));
    gap = gst_harness_pull_event(h);
    gst_event_parse_gap(gap, &timestamp, &duration);
    // 1 ms minus 4 ms would be below zero, which a GstClockTime cannot express.
    EXPECT_EQ(GST_MSECOND, timestamp);
    gst_event_unref(gap);

    // A new segment starts the timeline afresh.
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
    // Far from the old timeline, yet kept exactly, without waiting for a mean.
    EXPECT_EQ(5 * GST_SECOND, pushPull(5 * GST_SECOND));
}

} // namespace
