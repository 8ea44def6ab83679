/*
 * Tests the subtitlesource element, which pushes stored cues from a task of its own, fills the
 * time between them with GAP events and paces itself by the video that passes through it. Source
 * places one element between two harnesses, and a pad probe turns what leaves the subtitle pad
 * into text lines. The tests push frames or events on the video side, wait for a line with waitFor
 * and compare the record with a list from expectedWalk. The probe runs on the element's threads,
 * so the record is shared under a mutex.
 */
#include "SubtitleElementSupport.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Subtitles/SubtitleData.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <iterator>
#include <thread>

using namespace SubtitleElementTests;
using namespace std::chrono_literals;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Subtitles::SubtitleData;

namespace {

constexpr GstClockTime kSecond = GST_SECOND;
constexpr GstClockTime kMs = GST_MSECOND;

// The buffer takes over the duplicated text and frees it with g_free. Its size leaves out the
// terminating zero. Times are stored as given, so the frame tests can pass plain frame numbers.
GstBuffer* cue(const char* text, GstClockTime pts, GstClockTime duration)
{
    GstBuffer* buffer = gst_buffer_new_wrapped(g_strdup(text), strlen(text));
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    return buffer;
}

// The first cue ends at 12 s and the second starts at 20 s, which leaves room for gaps before,
// between and after them; expectedWalk has the same times built in.
AutoPtr<SubtitleData> twoCues()
{
    AutoPtr<SubtitleData> data(new SubtitleData("text/x-raw"));
    data->addBuffer(cue("first", 10 * kSecond, 2 * kSecond));
    data->addBuffer(cue("second", 20 * kSecond, kSecond));
    return data;
}

// "subtitlesource" between a video harness ("video_sink" to "video_src") and a harness on
// "subtitle_src"; everything that leaves "subtitle_src" is written down in order, times in ms.
class Source
{
public:
    explicit Source(const AutoPtr<SubtitleData>& data, const char* caps = "video/x-raw,format=I420,width=16,height=16,framerate=25/1")
    {
        startGStreamer();
        video = gst_harness_new_with_padnames("subtitlesource", "video_sink", "video_src");
        g_object_set(video->element, "subtitle", static_cast<gpointer>(data.get()), nullptr);
        // This harness wraps the same element instead of making a second one. The sink pad name is
        // null because video_sink already belongs to the first harness.
        subtitles = gst_harness_new_with_element(video->element, nullptr, "subtitle_src");
        GstPad* pad = gst_element_get_static_pad(video->element, "subtitle_src");
        // Flush events are not part of the downstream data mask and have to be asked for by name;
        // without the second flag the seek test would never see its flush lines.
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH), onData, this, nullptr);
        gst_object_unref(pad);
        // The caps come last because they make the harness send its opening events, with a segment
        // from 0, and the task starts pushing with no frame needed. The probe has to be in place
        // by then, or the first lines would be lost.
        gst_harness_set_src_caps_str(video, caps);
    }
    ~Source()
    {
        // Both harnesses go in the destructor body, before the mutex and the record are destroyed,
        // since the probe uses them through its pointer to this object for as long as the element
        // runs.
        gst_harness_teardown(subtitles);
        gst_harness_teardown(video);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void pushFrames(GstClockTime from, GstClockTime to)
    {
        // The end is exclusive: 0 to 24 s gives 600 frames of 40 ms, the last one at 23.96 s.
        for (GstClockTime pts = from; pts < to; pts += kFrame)
        {
            // An I420 picture of 16 x 16 takes 256 luma bytes and twice 64 chroma bytes, 384 in
            // all. The content is left unset, as only the times matter here.
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16 * 16 * 3 / 2, nullptr);
            GST_BUFFER_PTS(buffer) = pts;
            GST_BUFFER_DURATION(buffer) = kFrame;
            // The push takes over the buffer. A failed assertion leaves only this method, and the
            // calling test goes on.
            ASSERT_EQ(GST_FLOW_OK, gst_harness_push(video, buffer));
            gst_buffer_unref(gst_harness_pull(video));
        }
    }
    // Waits until the line has been written (true) or 10 s have passed.
    bool waitFor(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked before the first wait, so a line that is already there returns
        // at once. The whole record is searched, including lines from before a flush.
        return changed.wait_for(lock, 10s, [&] { return std::find(items.begin(), items.end(), line) != items.end(); });
    }
    std::vector<std::string> written()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return items;
    }
    // What was written after the last occurrence of the line.
    std::vector<std::string> after(const std::string& line)
    {
        const std::vector<std::string> all = written();
        auto found = std::find(all.rbegin(), all.rend(), line);
        // The base of a reverse iterator points one past the element found, so the copy starts
        // with the line after the match. A line that is missing and a line that is last both give
        // an empty list.
        return found == all.rend() ? std::vector<std::string>{} : std::vector<std::string>(found.base(), all.end());
    }

    GstHarness* video;
    GstHarness* subtitles;

private:
    // Runs on whichever thread pushes through the pad. It only records and returns OK, so the data
    // goes on to the harness unchanged.
    static GstPadProbeReturn onData(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<Source*>(data);
        std::string line;
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            line = "buffer " + std::to_string(GST_BUFFER_PTS(buffer) / kMs) + "+" + std::to_string(GST_BUFFER_DURATION(buffer) / kMs);
        }
        else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info))
        {
            switch (GST_EVENT_TYPE(event))
            {
            case GST_EVENT_GAP: {
                GstClockTime time, duration;
                gst_event_parse_gap(event, &time, &duration);
                line = "gap " + std::to_string(time / kMs) + "+" + std::to_string(duration / kMs);
                break;
            }
            case GST_EVENT_SEGMENT: {
                const GstSegment* segment;
                gst_event_parse_segment(event, &segment);
                line = "segment " + std::to_string(segment->start / kMs);
                break;
            }
            case GST_EVENT_EOS:
                line = "eos";
                break;
            case GST_EVENT_FLUSH_START:
                line = "flush-start";
                break;
            case GST_EVENT_FLUSH_STOP:
                line = "flush-stop";
                break;
            default:
                // Other events, such as stream-start and caps, are let through without a line, so
                // that the first gap directly follows its segment in the record.
                return GST_PAD_PROBE_OK;
            }
        }
        std::lock_guard<std::mutex> guard(self->mutex);
        self->items.push_back(line);
        self->changed.notify_all();
        return GST_PAD_PROBE_OK;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;
};

// GAPs of 0.5 s from the segment start to each cue, each cue at its time, GAPs after the last
// until the end of the video, then EOS.
std::vector<std::string> expectedWalk(GstClockTime from, GstClockTime until)
{
    // For 0 to 29 s this gives 20 gaps, the first cue, 16 gaps from 12 s, the second cue and 16
    // gaps from 21 s, 54 lines together. A start at 15 s skips the first cue and its gaps.
    std::vector<std::string> walk;
    auto gaps = [&](GstClockTime a, GstClockTime b) {
        for (GstClockTime t = a; t < b; t += kSecond / 2)
            walk.push_back("gap " + std::to_string(t / kMs) + "+500");
    };
    if (from < 10 * kSecond)
    {
        gaps(from, 10 * kSecond);
        walk.push_back("buffer 10000+2000");
        from = 12 * kSecond;
    }
    gaps(from, 20 * kSecond);
    walk.push_back("buffer 20000+1000");
    gaps(21 * kSecond, until);
    return walk;
}

} // namespace

TEST(SubtitleSourceTest, PushesCuesBetweenHalfSecondGapsUntilTheVideoEnds)
{
    Source source(twoCues());
    source.pushFrames(0, 24 * kSecond);
    ASSERT_TRUE(source.waitFor("gap 28500+500")) << ::testing::PrintToString(source.written());
    // The end of the video also ends the gaps, so EOS is sent only after the last gap to be
    // compared has been seen.
    ASSERT_TRUE(gst_harness_push_event(source.video, gst_event_new_eos()));
    ASSERT_TRUE(source.waitFor("eos"));
    std::vector<std::string> walk = source.after("segment 0");
    ASSERT_GE(walk.size(), 2u);
    EXPECT_EQ("eos", walk.back());
    walk.pop_back();
    const std::vector<std::string> expected = expectedWalk(0, 29 * kSecond);
    // The task may push further gaps before EOS reaches it, so the walk can be longer than
    // expected and only its beginning is compared.
    ASSERT_GE(walk.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(walk.begin(), walk.begin() + expected.size()));
}

// Nothing starts more than 5 s ahead of the video: with no video buffer after a segment at 0
// the last gap starts at 5.5 s; a frame at 3 s lets them go on to the one at 8.5 s. A flushing seek to 15 s
// during the wait starts over: the first cue is clipped away, the second follows gaps from 15 s.
TEST(SubtitleSourceTest, PacesItselfByTheVideoAndStartsOverAfterAFlushingSeek)
{
    Source source(twoCues());
    ASSERT_TRUE(source.waitFor("gap 5500+500"));
    // waitFor proves only that the line came. The pause gives a further gap time to appear, and
    // the check on the last line then shows that the task is really waiting.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ("gap 5500+500", source.written().back());
    source.pushFrames(3 * kSecond, 3 * kSecond + kFrame);
    ASSERT_TRUE(source.waitFor("gap 8500+500"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ("gap 8500+500", source.written().back());

    ASSERT_TRUE(gst_harness_push_event(source.video, gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(source.video, gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // Start, stream time and position are moved together, so that a buffer time of 15 s also means
    // 15 s in the stream.
    segment.start = segment.time = segment.position = 15 * kSecond;
    ASSERT_TRUE(gst_harness_push_event(source.video, gst_event_new_segment(&segment)));
    // The last of these frames is at 16.96 s, which brings the cue at 20 s within the 5 s that the
    // task may run ahead.
    source.pushFrames(15 * kSecond, 17 * kSecond);
    ASSERT_TRUE(source.waitFor("buffer 20000+1000")) << ::testing::PrintToString(source.written());
    const std::vector<std::string> all = source.written();
    auto flush = std::find(all.begin(), all.end(), "flush-start");
    ASSERT_NE(all.end(), flush);
    ASSERT_LT(flush + 3, all.end());
    EXPECT_EQ("flush-stop", flush[1]);
    EXPECT_EQ("segment 15000", flush[2]);
    const std::vector<std::string> expected = expectedWalk(15 * kSecond, 21 * kSecond);
    // Three lines are skipped, the two flushes and the new segment. What follows should be 10 gaps
    // from 15 s to 19.5 s and then the second cue.
    const std::vector<std::string> walk(flush + 3, all.end());
    // The minimum keeps the range inside a walk that came out too short; the comparison then fails
    // on the length.
    EXPECT_EQ(expected, std::vector<std::string>(walk.begin(), walk.begin() + std::min(walk.size(), expected.size())));
}

// MicroDVD frame numbers become times at the video caps' frame rate; without a frame rate the
// data keeps its frame numbers and nothing is shown.
TEST(SubtitleSourceTest, FrameNumbersBecomeTimesAtTheCapsFrameRate)
{
    {
        // With false the times count as frame numbers: at 25 frames per second, 250 becomes 10 s
        // and a length of 50 becomes 2 s.
        AutoPtr<SubtitleData> data(new SubtitleData("text/x-raw", nullptr, false));
        data->addBuffer(cue("frames", 250, 50));
        Source source(data);
        ASSERT_TRUE(source.waitFor("gap 4500+500"));
        source.pushFrames(6 * kSecond, 8 * kSecond);
        EXPECT_TRUE(source.waitFor("buffer 10000+2000")) << ::testing::PrintToString(source.written());
        EXPECT_TRUE(data->isTimeBased());
    }
    {
        AutoPtr<SubtitleData> data(new SubtitleData("text/x-raw", nullptr, false));
        data->addBuffer(cue("frames", 250, 50));
        // The capture has to exist before the Source, because the warning is logged while its
        // constructor sets the caps. For the same reason the count can be checked without waiting.
        LogCapture log({"subtitlesource"}, GST_LEVEL_WARNING);
        Source source(data, "video/x-raw,format=I420,width=16,height=16,framerate=0/1");
        EXPECT_EQ(1, log.count("Unknown video framerate, subtitles will not be displayed."));
        EXPECT_FALSE(data->isTimeBased());
        EXPECT_EQ(250u, GST_BUFFER_PTS(*data->getBuffers().begin()));
    }
    const struct
    {
        int numerator, denominator;
        // Length of one frame in nanoseconds, rounded down: 1001 / 24000 s is 41708333.3 ns.
        GstClockTime frame;
    } rates[] = {{25, 1, 40000000}, {24000, 1001, 41708333}, {30, 1, 33333333}};
    for (const auto& rate : rates)
    {
        AutoPtr<SubtitleData> data(new SubtitleData("text/x-raw", nullptr, false));
        data->addBuffer(cue("one", 1, 2));
        data->addBuffer(cue("huge", G_MAXUINT64 / 2, 1));
        data->convertFramesToTime(rate.numerator, rate.denominator);
        // A second conversion would take 40000000 for a frame number, so the data has to remember
        // that it is time based.
        data->convertFramesToTime(rate.numerator, rate.denominator); // once only
        GstBuffer* first = *data->getBuffers().begin();
        EXPECT_EQ(rate.frame, GST_BUFFER_PTS(first));
        EXPECT_EQ(2 * rate.frame, GST_BUFFER_DURATION(first));
        // Half of the 64-bit range times the frame length does not fit into 64 bits; the result
        // has to be "no time", not a wrapped value that looks valid.
        EXPECT_EQ(GST_CLOCK_TIME_NONE, GST_BUFFER_PTS(*std::prev(data->getBuffers().end())));
    }
}

// A source whose subtitle pad nobody links (or whose element goes away while its task waits)
// shuts down promptly.
TEST(SubtitleSourceTest, StopsPromptlyWhileItsTaskWaits)
{
    for (int round = 0; round < 3; ++round)
    {
        Source source(twoCues());
        // No frame is ever pushed, so soon after this gap the task can only wait for the video.
        // The state change has to wake it, or stopping the pad's task would block.
        ASSERT_TRUE(source.waitFor("gap 5000+500"));
        const auto start = std::chrono::steady_clock::now();
        gst_element_set_state(source.video->element, GST_STATE_NULL);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}
