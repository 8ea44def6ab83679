/*
 * Feeds scripted segments and buffers to a bufferskip element in a GstHarness and compares the
 * buffers and events that leave it with expected lists. Most option behaviour is a table of cases:
 * run() plays the steps of one case, numbers its buffers through their offset field and returns
 * what came out, and the case's check then looks at properties or events left in the harness. Caps
 * rewriting, untouched defaults, gaps and the held first buffer have tests of their own.
 * Properties are set before any data goes in.
 */
#include "Server/Transcoding/Plugins/Other/BufferSkip.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

const GstClockTime none = GST_CLOCK_TIME_NONE;
// Adding 0.5 rounds to the nearest nanosecond, so that a product such as 21.3 * 1000000 can't be
// cut to one below. The result is unsigned: for a negative time, callers cast to gint64 first and
// negate afterwards.
constexpr GstClockTime ms(double value)
{
    return static_cast<GstClockTime>(value * GST_MSECOND + 0.5);
}

void registerBufferSkip()
{
    static std::once_flag once;
    // SetUp comes here before each test, but the element is registered once per process.
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        gst_plugin_bufferskip_register();
    });
}

// One step of a case: a buffer (index in its offset), a segment or caps going in.
struct Step
{
    enum Kind { Buffer, Segment, Caps } kind = Buffer;
    GstClockTime pts = none, duration = none, dts = none;
    // Checked by run() on the push itself, so a case can expect a buffer to come out and its push
    // to report end of stream as well.
    GstFlowReturn flow = GST_FLOW_OK;  // expected of a buffer's push
    GstClockTime start = 0, time = 0;   // of a segment
    std::string caps;
};
Step buffer(GstClockTime pts, GstClockTime duration = none, GstClockTime dts = none, GstFlowReturn flow = GST_FLOW_OK)
{
    Step step;
    step.pts = pts;
    step.duration = duration;
    step.dts = dts;
    step.flow = flow;
    return step;
}
Step segment(GstClockTime start, GstClockTime time)
{
    Step step;
    step.kind = Step::Segment;
    step.start = start;
    step.time = time;
    return step;
}

// A buffer that came out: the index of the buffer it was, and its times.
struct Out
{
    guint64 index;
    GstClockTime pts, duration, dts;
    // Index and times must match exactly, to the nanosecond; there is no tolerance for rounding.
    bool operator==(const Out& o) const { return index == o.index && pts == o.pts && duration == o.duration && dts == o.dts; }
};
std::ostream& operator<<(std::ostream& stream, const Out& out)
{
    // Used in failure messages. The division cuts to whole microseconds, so two times that differ
    // by less can print alike and still compare unequal.
    auto t = [](GstClockTime v) { return GST_CLOCK_TIME_IS_VALID(v) ? std::to_string(v / 1000) + "us" : std::string("NONE"); };
    return stream << "{#" << out.index << " pts " << t(out.pts) << " dur " << t(out.duration) << " dts " << t(out.dts) << "}";
}

struct Case
{
    const char* name;
    std::function<void(GstElement*)> configure;
    std::string caps;
    std::vector<Step> steps;
    std::vector<Out> expected;
    // Called after run(), with the harness still alive, or left null when the buffers tell enough.
    std::function<void(GstElement*, GstHarness*)> check;
};

class BufferSkipTest : public ::testing::Test
{
protected:
    void SetUp() override { registerBufferSkip(); }
};

// Plays one case and returns the buffers that came out. Output is collected after the last step,
// so the result shows which buffers left and in what order, but not which push released them.
// Pulled events stay queued in the harness for the case's check. No end of stream is sent, so a
// buffer still held by the element would be missing from the result.
std::vector<Out> run(const Case& c, GstHarness* h)
{
    c.configure(h->element);
    gst_harness_play(h);
    // The sticky events have to go in this order: stream start, caps, then the segment, which is
    // the first step of the cases.
    gst_harness_push_event(h, gst_event_new_stream_start("test"));
    gst_harness_push_event(h, gst_event_new_caps(gst_caps_from_string(c.caps.c_str())));
    guint64 index = 0;
    for (const auto& step : c.steps)
    {
        if (step.kind == Step::Segment)
        {
            GstSegment s;
            // The initialized segment has no stop and a rate of 1; the case sets just the start
            // and the stream time that belongs to it.
            gst_segment_init(&s, GST_FORMAT_TIME);
            s.start = step.start;
            s.time = step.time;
            s.position = step.start;
            gst_harness_push_event(h, gst_event_new_segment(&s));
            continue;
        }
        if (step.kind == Step::Caps)
        {
            gst_harness_push_event(h, gst_event_new_caps(gst_caps_from_string(step.caps.c_str())));
            continue;
        }
        GstBuffer* b = gst_buffer_new_allocate(nullptr, 4, nullptr);
        GST_BUFFER_PTS(b) = step.pts;
        GST_BUFFER_DURATION(b) = step.duration;
        GST_BUFFER_DTS(b) = step.dts;
        // Counts buffers alone, not segment or caps steps, so the index in an expected Out is the
        // position among the buffers of the case. The four bytes of content are never looked at.
        GST_BUFFER_OFFSET(b) = index++;
        EXPECT_EQ(gst_harness_push(h, b), step.flow) << "buffer #" << index - 1;
    }
    std::vector<Out> out;
    while (GstBuffer* b = gst_harness_try_pull(h))
    {
        out.push_back({GST_BUFFER_OFFSET(b), GST_BUFFER_PTS(b), GST_BUFFER_DURATION(b), GST_BUFFER_DTS(b)});
        gst_buffer_unref(b);
    }
    return out;
}

template <class T>
T property(GstElement* element, const char* name)
{
    // T must have the size of the property's type, since g_object_get writes through the pointer
    // without knowing T: gint for amount and pass, guint64 for duration.
    T value{};
    g_object_get(element, name, &value, nullptr);
    return value;
}

// Every segment and caps event that went out, in order.
std::vector<GstEvent*> eventsOut(GstHarness* h, GstEventType type)
{
    // Empties the harness's event queue: events of other types are released on the way, so a
    // second call finds none of the earlier ones. The caller owns the events returned.
    std::vector<GstEvent*> events;
    while (GstEvent* event = gst_harness_try_pull_event(h))
    {
        if (GST_EVENT_TYPE(event) == type)
            events.push_back(event);
        else
            gst_event_unref(event);
    }
    return events;
}

GstCaps* lastCapsOut(GstHarness* h)
{
    auto events = eventsOut(h, GST_EVENT_CAPS);
    if (events.empty())
        return nullptr;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(events.back(), &caps);
    // Parsing lends the caps of the event; without a reference of its own the result would die
    // with the events released below. The caller releases it.
    gst_caps_ref(caps);
    for (auto* event : events)
        gst_event_unref(event);
    return caps;
}

// Each row runs on a fresh element. In the duration row, two buffers of 21.3 ms use up 42.6 of the
// 50 ms; the third is dropped whole although 7.4 ms remained, and the fourth passes with its
// timestamp unchanged. In the pass row the one buffer let through already returns end of stream
// from its push, as does the next, which is dropped.
TEST_F(BufferSkipTest, EdgeCases)
{
    // The caps matter to the clip rows: with a segment start of 1000 ms, the buffer from 900 to
    // 1100 ms is cut to 1000 with 100 ms left if it is raw audio, but dropped whole if it is
    // compressed. The align row with durations stretches the frame at 10100 ms back to the start
    // at 10000 and keeps its end, so 100 ms become 200.
    const std::string video = "video/x-raw,format=I420,width=16,height=16";
    // With a delay of -100 ms, a buffer at 0 of 150 ms would span -100 to 50 and leaves as 0 to
    // 50, while one of 80 ms would end at -20 and is dropped. A DTS of 50 ms falls below zero and
    // becomes none, though its buffer goes on. In the monotone row the second buffer starts at
    // 1050 ms, where the first ended, and keeps its end at 1100; the third ends at 1040 and is
    // dropped.
    const std::vector<Case> cases = {
        {"amount drops the first buffers", [](GstElement* e) { g_object_set(e, "amount", 3, nullptr); }, video,
         {segment(0, 0), buffer(0), buffer(ms(40)), buffer(ms(80)), buffer(ms(120)), buffer(ms(160))},
         {{3, ms(120), none, none}, {4, ms(160), none, none}},
         [](GstElement* e, GstHarness*) { EXPECT_EQ(property<gint>(e, "amount"), 0); }},
        {"pass 1 pushes one buffer, then end of stream", [](GstElement* e) { g_object_set(e, "pass", 1, nullptr); }, video,
         {segment(0, 0), buffer(0, none, none, GST_FLOW_EOS), buffer(ms(40), none, none, GST_FLOW_EOS)},
         {{0, 0, none, none}},
         [](GstElement* e, GstHarness*) { EXPECT_EQ(property<gint>(e, "pass"), -2); }},
        {"duration drops until the span is used up",
         [](GstElement* e) { g_object_set(e, "duration", static_cast<guint64>(ms(50)), nullptr); }, "audio/x-raw",
         {segment(0, 0), buffer(0, ms(21.3)), buffer(ms(21.3), ms(21.3)), buffer(ms(42.6), ms(21.3)),
          buffer(ms(63.9), ms(21.3))},
         {{3, ms(63.9), ms(21.3), none}},
         [](GstElement* e, GstHarness*) { EXPECT_EQ(property<guint64>(e, "duration"), G_MAXUINT64); }},
        // Sums taken unsigned would wrap instead of reaching below zero.
        {"negative delay", [](GstElement* e) { g_object_set(e, "delay", -static_cast<gint64>(ms(100)), nullptr); }, "audio/x-raw",
         {segment(0, 0), buffer(0, ms(150)), buffer(0, ms(80)), buffer(ms(300), ms(10), ms(50)), buffer(ms(400), none, ms(150))},
         {{0, 0, ms(50), none}, {2, ms(200), ms(10), none}, {3, ms(300), none, ms(50)}},
         nullptr},
        {"positive delay", [](GstElement* e) { g_object_set(e, "delay", static_cast<gint64>(ms(100)), nullptr); }, "audio/x-raw",
         {segment(0, 0), buffer(0, ms(10), 0), buffer(none, ms(10))},
         {{0, ms(100), ms(10), ms(100)}, {1, none, ms(10), none}},
         nullptr},
        {"keep-original-segment re-expresses later segments",
         [](GstElement* e) { g_object_set(e, "keep-original-segment", TRUE, nullptr); }, video,
         {segment(GST_SECOND * 10, GST_SECOND * 10), buffer(GST_SECOND * 10), segment(0, GST_SECOND * 30), buffer(GST_SECOND)},
         {{0, GST_SECOND * 10, none, none}, {1, GST_SECOND * 31, none, none}},
         [](GstElement*, GstHarness* h) {
             // The second segment maps its buffer at 1 s to stream time 31 s. The first segment,
             // still in force downstream, has equal start and stream time, so the buffer has to
             // carry 31 s as its timestamp.
             auto segments = eventsOut(h, GST_EVENT_SEGMENT);
             ASSERT_EQ(segments.size(), 1u) << "later segments are swallowed";
             const GstSegment* s = nullptr;
             gst_event_parse_segment(segments[0], &s);
             EXPECT_EQ(s->start, GST_SECOND * 10);
             for (auto* event : segments)
                 gst_event_unref(event);
         }},
        {"force-monotone-timestamps", [](GstElement* e) { g_object_set(e, "force-monotone-timestamps", TRUE, nullptr); },
         "audio/x-raw",
         {segment(0, 0), buffer(ms(950), ms(100)), buffer(ms(1000), ms(100)), buffer(ms(1000), ms(40))},
         {{0, ms(950), ms(100), none}, {1, ms(1050), ms(50), none}},
         nullptr},
        {"align-first-buffer, no frame durations", [](GstElement* e) { g_object_set(e, "align-first-buffer", TRUE, nullptr); },
         video, {segment(GST_SECOND * 10, 0), buffer(ms(9800)), buffer(ms(9900)), buffer(ms(10100))},
         {{1, ms(10000), none, none}, {2, ms(10100), none, none}},
         nullptr},
        // The 9.9 s frame ends exactly at the segment start: the clip drops it too.
        {"align-first-buffer with frame durations", [](GstElement* e) { g_object_set(e, "align-first-buffer", TRUE, nullptr); },
         video,
         {segment(GST_SECOND * 10, 0), buffer(ms(9800), ms(100)), buffer(ms(9900), ms(100)), buffer(ms(10100), ms(100)),
          buffer(ms(10200), ms(100))},
         {{2, ms(10000), ms(200), none}, {3, ms(10200), ms(100), none}},
         nullptr},
        {"clip leaves compressed audio before the segment out", [](GstElement* e) { g_object_set(e, "clip", TRUE, nullptr); },
         "audio/mpeg,mpegversion=4",
         {segment(GST_SECOND, 0), buffer(ms(500), ms(200)), buffer(ms(900), ms(200)), buffer(ms(1100), ms(200))},
         {{2, ms(1100), ms(200), none}},
         nullptr},
        {"clip cuts raw audio to the segment", [](GstElement* e) { g_object_set(e, "clip", TRUE, nullptr); }, "audio/x-raw",
         {segment(GST_SECOND, 0), buffer(ms(500), ms(200)), buffer(ms(900), ms(200)), buffer(ms(1100), none)},
         {{1, ms(1000), ms(100), none}, {2, ms(1100), none, none}},
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new harness per row: amount, pass and duration change as buffers go through, so a used
        // element would carry its counts into the next row.
        GstHarness* h = gst_harness_new("bufferskip");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(run(c, h), c.expected);
        // Has to come before the teardown, which gives up the element and the queued events.
        if (c.check)
            c.check(h->element, h);
        gst_harness_teardown(h);
    }
}

TEST_F(BufferSkipTest, CapsRewrites)
{
    struct CapsCase
    {
        const char* name;
        std::function<void(GstElement*)> configure;
        const char* caps;
        const char* expected;
    };
    // 21845/21836 is about 1.0004 and counts as square, and 0/1 is no usable ratio and becomes 1/1
    // too. The last row sets no option and expects its ratio and frame rate back.
    const CapsCase cases[] = {
        {"fix 21845/21836", [](GstElement* e) { g_object_set(e, "fix-pixel-aspect-ratio", TRUE, nullptr); },
         "video/x-raw,pixel-aspect-ratio=(fraction)21845/21836", "video/x-raw,pixel-aspect-ratio=(fraction)1/1"},
        {"fix 4000/3000", [](GstElement* e) { g_object_set(e, "fix-pixel-aspect-ratio", TRUE, nullptr); },
         "video/x-raw,pixel-aspect-ratio=(fraction)4000/3000", "video/x-raw,pixel-aspect-ratio=(fraction)4/3"},
        {"fix 0/1", [](GstElement* e) { g_object_set(e, "fix-pixel-aspect-ratio", TRUE, nullptr); },
         "video/x-raw,pixel-aspect-ratio=(fraction)0/1", "video/x-raw,pixel-aspect-ratio=(fraction)1/1"},
        {"overrides", [](GstElement* e) {
             // A fraction property takes two integers, numerator and denominator. The 0/1 frame
             // rate shows that an override with a zero numerator still replaces the 25/1 of the
             // input.
             g_object_set(e, "pixel-aspect-ratio-override", 16, 11, "framerate-override", 0, 1, nullptr);
         },
         "video/x-raw,pixel-aspect-ratio=(fraction)1/1,framerate=(fraction)25/1",
         "video/x-raw,pixel-aspect-ratio=(fraction)16/11,framerate=(fraction)0/1"},
        {"no override by default", [](GstElement*) {}, "video/x-raw,pixel-aspect-ratio=(fraction)4000/3000,framerate=(fraction)25/1",
         "video/x-raw,pixel-aspect-ratio=(fraction)4000/3000,framerate=(fraction)25/1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        GstHarness* h = gst_harness_new("bufferskip");
        c.configure(h->element);
        gst_harness_play(h);
        gst_harness_push_event(h, gst_event_new_stream_start("test"));
        gst_harness_push_event(h, gst_event_new_caps(gst_caps_from_string(c.caps)));
        // The caps event passes without a segment or buffer behind it, so nothing else needs to be
        // pushed.
        GstCaps* out = lastCapsOut(h);
        ASSERT_NE(out, nullptr);
        GstCaps* expected = gst_caps_from_string(c.expected);
        EXPECT_TRUE(gst_caps_is_equal(out, expected)) << gst_caps_to_string(out);
        gst_caps_unref(expected);
        gst_caps_unref(out);
        gst_harness_teardown(h);
    }
}

// The decoder's pair of elements and the analyzer's dummy segment rely on an element with its
// defaults changing nothing.
TEST_F(BufferSkipTest, DefaultsPassEverythingUnchanged)
{
    GstHarness* h = gst_harness_new("bufferskip");
    gst_harness_play(h);
    gst_harness_push_event(h, gst_event_new_stream_start("test"));
    // An aspect ratio that fix-pixel-aspect-ratio would turn into 1/1, so the comparison below
    // also shows that this option is off by default.
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=avc,pixel-aspect-ratio=(fraction)21845/21836");
    gst_harness_push_event(h, gst_event_new_caps(gst_caps_ref(caps)));
    GstSegment s;
    gst_segment_init(&s, GST_FORMAT_TIME);
    s.start = 5 * GST_SECOND;
    s.stop = 9 * GST_SECOND;
    s.time = 2 * GST_SECOND;
    gst_harness_push_event(h, gst_event_new_segment(&s));

    // Times that one option or another would act on: 4000 ms lies before the segment start of
    // 5000, 5000 goes back behind 5040, one is missing, and 9500 lies past the stop at 9000.
    const GstClockTime pts[] = {ms(4000), ms(5040), ms(5000), none, ms(9500)};
    for (int i = 0; i < 5; ++i)
    {
        GstBuffer* b = gst_buffer_new_allocate(nullptr, 8, nullptr);
        GST_BUFFER_PTS(b) = pts[i];
        GST_BUFFER_DTS(b) = i == 3 ? none : ms(4900 + 40 * i);
        GST_BUFFER_DURATION(b) = i == 1 ? none : ms(40);
        GST_BUFFER_OFFSET(b) = i;
        if (i % 2)
            GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
        ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
        // Pulled straight after its push, so a default element must not hold a buffer back either.
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(GST_BUFFER_OFFSET(out), static_cast<guint64>(i));
        EXPECT_EQ(GST_BUFFER_PTS(out), pts[i]);
        EXPECT_EQ(GST_BUFFER_DTS(out), i == 3 ? none : ms(4900 + 40 * i));
        EXPECT_EQ(GST_BUFFER_DURATION(out), i == 1 ? none : ms(40));
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT), i % 2 == 1);
        gst_buffer_unref(out);
    }
    gst_harness_push_event(h, gst_event_new_gap(ms(9600), ms(100)));
    gst_harness_push_event(h, gst_event_new_eos());

    std::vector<GstEvent*> events;
    while (GstEvent* event = gst_harness_try_pull_event(h))
        events.push_back(event);
    // Stream start, caps, segment, gap and end of stream, in the order they went in; the indexes
    // below rely on it. The assertion also keeps them within the list.
    ASSERT_EQ(events.size(), 5u);
    GstCaps* outCaps = nullptr;
    gst_event_parse_caps(events[1], &outCaps);
    EXPECT_TRUE(gst_caps_is_equal(outCaps, caps));
    const GstSegment* outSegment = nullptr;
    gst_event_parse_segment(events[2], &outSegment);
    EXPECT_TRUE(gst_segment_is_equal(outSegment, &s));
    GstClockTime gapTime, gapDuration;
    gst_event_parse_gap(events[3], &gapTime, &gapDuration);
    EXPECT_EQ(gapTime, ms(9600));
    EXPECT_EQ(gapDuration, ms(100));
    EXPECT_EQ(GST_EVENT_TYPE(events[4]), GST_EVENT_EOS);
    for (auto* event : events)
        gst_event_unref(event);
    gst_caps_unref(caps);
    gst_harness_teardown(h);
}

TEST_F(BufferSkipTest, GapsFollowTheDelay)
{
    GstHarness* h = gst_harness_new("bufferskip");
    g_object_set(h->element, "delay", -static_cast<gint64>(ms(100)), nullptr);
    gst_harness_set_src_caps_str(h, "audio/x-raw");
    gst_harness_push_event(h, gst_event_new_gap(ms(20), ms(50)));   // nothing left of it
    gst_harness_push_event(h, gst_event_new_gap(ms(500), ms(50)));
    // The first gap would run from -80 to -30 ms and vanishes; the second moves from 500 to 400
    // ms. The loop passes over the other events, such as the caps and segment the harness sent.
    std::vector<GstClockTime> gaps;
    while (GstEvent* event = gst_harness_try_pull_event(h))
    {
        if (GST_EVENT_TYPE(event) == GST_EVENT_GAP)
        {
            GstClockTime t, d;
            gst_event_parse_gap(event, &t, &d);
            gaps.push_back(t);
        }
        gst_event_unref(event);
    }
    EXPECT_EQ(gaps, std::vector<GstClockTime>{ms(400)});
    gst_harness_teardown(h);
}

TEST_F(BufferSkipTest, HeldBufferGoesOutAtTheEndOrIsDroppedByAFlush)
{
    // Both rounds hold back one buffer. End of stream must release it, unless a flush came in
    // between, after which end of stream must have nothing to send.
    for (bool flush : {false, true})
    {
        SCOPED_TRACE(flush ? "flush" : "end of stream");
        GstHarness* h = gst_harness_new("bufferskip");
        g_object_set(h->element, "align-first-buffer", TRUE, nullptr);
        gst_harness_set_src_caps_str(h, "video/x-raw");
        GstBuffer* b = gst_buffer_new_allocate(nullptr, 4, nullptr);
        GST_BUFFER_PTS(b) = ms(40);
        gst_harness_push(h, b);
        EXPECT_EQ(gst_harness_try_pull(h), nullptr) << "held";
        if (flush)
        {
            gst_harness_push_event(h, gst_event_new_flush_start());
            gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
        }
        gst_harness_push_event(h, gst_event_new_eos());
        GstBuffer* out = gst_harness_try_pull(h);
        EXPECT_EQ(out != nullptr, !flush);
        if (out)
            gst_buffer_unref(out);
        gst_harness_teardown(h);
    }
}

} // namespace
