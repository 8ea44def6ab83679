/*
 * Drives a single subtitletransformer in a harness and checks what it makes of each pair of input
 * and output caps: unchanged text, ASS events, WebVTT or plain text. Each test calls make with the
 * two caps, pushes buffers or events, and then reads back buffers, events and caps as strings.
 * pulled and events empty their queues, so each call shows only what came since the last one, and
 * some tests call events once merely to drop the opening events. Other tests cover the style
 * property, clipping, held-back segments and inputs that cannot be converted.
 */
#include "Server/Subtitles/AttributedText.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSStyle.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSWriter.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using Ombrik::Talveen::Transcoding::ASSStyle;
using Ombrik::Talveen::Transcoding::ASSWriter;

namespace {

constexpr GstClockTime kSecond = GST_SECOND;

class SubtitleTransformerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        // The suite setup runs again when the tests are repeated in one process. gst_init does
        // nothing the second time, and the flag does the same for the registration.
        static std::once_flag once;
        std::call_once(once, [] { gst_plugin_subtitletransformer_register(); });
    }

    void make(const char* input, const char* downstream)
    {
        harness = gst_harness_new("subtitletransformer");
        ASSERT_NE(nullptr, harness);
        // The downstream caps are set first, because setting the input caps sends events into the
        // element, and its choice of output depends on what downstream takes.
        gst_harness_set_sink_caps_str(harness, downstream);
        gst_harness_set_src_caps_str(harness, input);
    }

    void TearDown() override
    {
        // The pointer stays null when a test never got as far as creating its harness.
        if (harness)
            gst_harness_teardown(harness);
    }

    GstFlowReturn push(const std::string& bytes, GstClockTime pts, GstClockTime duration)
    {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
        gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = duration;
        return gst_harness_push(harness, buffer);
    }

    // The output buffers as "pts+duration:bytes" (a zero byte written as "\0").
    std::vector<std::string> pulled()
    {
        std::vector<std::string> out;
        // try_pull does not wait; it returns null once the queue is empty. The tests rely on the
        // output being there when push returns.
        while (GstBuffer* buffer = gst_harness_try_pull(harness))
        {
            std::string bytes(gst_buffer_get_size(buffer), '\0');
            gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
            std::string shown;
            for (char c : bytes)
                shown += c == '\0' ? std::string("\\0") : std::string(1, c);
            out.push_back(std::to_string(GST_BUFFER_PTS(buffer) / GST_MSECOND) + "+" +
                          std::to_string(GST_BUFFER_DURATION(buffer) / GST_MSECOND) + ":" + shown);
            gst_buffer_unref(buffer);
        }
        return out;
    }

    // The events that reached downstream, by type name, leaving out the harness's own.
    std::vector<std::string> events()
    {
        std::vector<std::string> names;
        while (GstEvent* event = gst_harness_try_pull_event(harness))
        {
            names.push_back(GST_EVENT_TYPE_NAME(event));
            if (GST_EVENT_TYPE(event) == GST_EVENT_GAP)
            {
                GstClockTime pts, duration;
                gst_event_parse_gap(event, &pts, &duration);
                names.back() += " " + std::to_string(pts / GST_MSECOND) + "+" + std::to_string(duration / GST_MSECOND);
            }
            gst_event_unref(event);
        }
        return names;
    }

    std::string outputCaps()
    {
        // These are the caps last received downstream, or null before any arrived, which gives an
        // empty string.
        GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
        if (!caps)
            return "";
        const GstStructure* structure = gst_caps_get_structure(caps, 0);
        std::string text = gst_structure_get_name(structure);
        const GValue* codecData = gst_structure_get_value(structure, "codec_data");
        if (codecData)
        {
            // The buffer still belongs to the caps and is not released here. Its bytes are copied
            // before the caps are let go.
            GstBuffer* buffer = gst_value_get_buffer(codecData);
            std::string bytes(gst_buffer_get_size(buffer), '\0');
            gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
            text += " codec_data=" + bytes;
        }
        gst_caps_unref(caps);
        return text;
    }

    GstHarness* harness = nullptr;
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(SubtitleTransformerTest, PassesThroughWhatDownstreamTakes)
{
    make("text/x-raw,format=(string)utf8", "text/x-raw,format=(string)utf8");
    EXPECT_EQ(GST_FLOW_OK, push("a <b>x</b>", 1 * kSecond, 2 * kSecond));
    // The markup is neither read nor escaped, and no zero byte is added, unlike in the converted
    // outputs below.
    EXPECT_EQ(Lines{"1000+2000:a <b>x</b>"}, pulled());
    EXPECT_EQ("text/x-raw", outputCaps());
}

TEST_F(SubtitleTransformerTest, PangoMarkupToAssEventsWithTheHeaderAsCodecData)
{
    make("text/x-raw,format=(string)pango-markup", "application/x-ass");
    EXPECT_EQ(GST_FLOW_OK, push("<b>bold</b>", 1 * kSecond, kSecond));
    EXPECT_EQ(GST_FLOW_OK, push("plain<i>it</i>", 3 * kSecond, kSecond));
    // The leading number counts on from one buffer to the next, 0 and then 1, so the element keeps
    // its count between buffers. Each event ends with a zero byte.
    EXPECT_EQ((Lines{"1000+1000:0,,Default,,0000,0000,0000,,{\\b700}bold\\0",
                     "3000+1000:1,,Default,,0000,0000,0000,,plain{\\i1}it\\0"}),
              pulled());
    // The codec data is the header with a closing zero byte. That byte is added as a string of
    // length one, since a literal would end at the zero and add nothing.
    EXPECT_EQ("application/x-ass codec_data=" + ASSWriter().header().str() + std::string(1, '\0'), outputCaps());
}

TEST_F(SubtitleTransformerTest, AStyleChangesTheNextHeader)
{
    make("text/x-raw,format=(string)utf8", "application/x-ass");
    ASSStyle style;
    style.primaryColour[0] = 255;
    style.primaryColour[1] = 0;
    style.primaryColour[2] = 0;
    g_object_set(harness->element, "ass-style", &style, nullptr);
    // Setting null does not clear the style: the one set before is still returned below. The
    // pointer differs from the local one, so the element holds its own copy.
    g_object_set(harness->element, "ass-style", nullptr, nullptr);
    const ASSStyle* kept = nullptr;
    g_object_get(harness->element, "ass-style", &kept, nullptr);
    ASSERT_NE(nullptr, kept);
    EXPECT_NE(&style, kept);
    EXPECT_EQ(0, kept->primaryColour[2]);
    EXPECT_EQ(GST_FLOW_OK, push("x", 0, kSecond));
    // Red comes last in the ASS order, hence 0000FF after the alpha. The style was set after the
    // caps but before the first buffer, which is early enough for the header.
    EXPECT_NE(std::string::npos, outputCaps().find("Style:Default,Arial,38,&H000000FF,"));
}

TEST_F(SubtitleTransformerTest, PlainTextToWebVTTAndGapsForEmptyText)
{
    make("text/x-raw,format=(string)utf8", "text/x-web-vtt");
    // Drops what make has already sent downstream, so that the later list starts with the caps
    // that come with the first buffer.
    events();
    EXPECT_EQ(GST_FLOW_OK, push("a<b", 1 * kSecond, kSecond));
    // The explicit length of 7 keeps the text behind the leading zero. Text that starts with a
    // zero byte counts as empty, so a GAP with the buffer's time and duration takes its place.
    EXPECT_EQ(GST_FLOW_OK, push(std::string("\0hidden", 7), 2 * kSecond, kSecond));
    // The cue text gets a line feed and a left-to-right mark in front, and the < is escaped so
    // that it cannot be read as a tag.
    EXPECT_EQ(Lines{"1000+1000:\n&lrm;a&lt;b\\0"}, pulled());
    EXPECT_EQ((Lines{"caps", "segment", "gap 2000+1000"}), events());
    EXPECT_EQ("text/x-web-vtt", outputCaps());
}

TEST_F(SubtitleTransformerTest, AttributedTextToUtf8)
{
    make("application/x-attributed-text", "text/x-raw,format=(string)utf8");
    Ombrik::Foundation::List<Ombrik::Talveen::Subtitles::AttributedText::Run> runs;
    Ombrik::Talveen::Subtitles::AttributedText::Run run;
    run.setText("one ");
    runs.append(run);
    // The same object is filled again after the append; the expected "one two" relies on the list
    // holding its own copy of the first text.
    run.setText("two");
    runs.append(run);
    GstBuffer* buffer = Ombrik::Talveen::Subtitles::AttributedText::toBuffer(runs);
    GST_BUFFER_PTS(buffer) = kSecond;
    GST_BUFFER_DURATION(buffer) = kSecond;
    EXPECT_EQ(GST_FLOW_OK, gst_harness_push(harness, buffer));
    EXPECT_EQ(Lines{"1000+1000:one two\\0"}, pulled());
}

// Buffers are clipped to the segment and re-timed; a new segment goes downstream only with
// the next buffer or GAP.
TEST_F(SubtitleTransformerTest, ClippingAndTheSegmentWithTheNextBufferOrGap)
{
    make("text/x-raw,format=(string)utf8", "text/x-web-vtt");
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = 10 * kSecond;
    events();
    ASSERT_TRUE(gst_harness_push_event(harness, gst_event_new_segment(&segment)));
    EXPECT_EQ(Lines{}, events()) << "held back";
    // This cue lasts from 5 s to 7 s and ends before the segment starts at 10 s. It is dropped,
    // yet the push still reports success.
    EXPECT_EQ(GST_FLOW_OK, push("before", 5 * kSecond, 2 * kSecond));
    EXPECT_EQ(Lines{}, pulled());
    EXPECT_EQ(Lines{"caps"}, events()) << "a dropped buffer sends no segment";
    EXPECT_EQ(GST_FLOW_OK, push("x", 9 * kSecond, 2 * kSecond));
    // The cue from 9 s to 11 s loses its first second and comes out at 10 s with a length of 1 s.
    EXPECT_EQ(Lines{"10000+1000:\n&lrm;x\\0"}, pulled());
    // Only one segment arrives: the new one has replaced the segment from make, which was still
    // held back.
    EXPECT_EQ(Lines{"segment"}, events());

    segment.start = 20 * kSecond;
    ASSERT_TRUE(gst_harness_push_event(harness, gst_event_new_segment(&segment)));
    EXPECT_EQ(Lines{}, events());
    ASSERT_TRUE(gst_harness_push_event(harness, gst_event_new_gap(21 * kSecond, kSecond)));
    // A GAP releases the held segment as well, and the segment has to go first, since the GAP's
    // time is read against it.
    EXPECT_EQ((Lines{"segment", "gap 21000+1000"}), events());
}

// Input the element cannot convert ends with a flow error, never an abort.
TEST_F(SubtitleTransformerTest, BitmapsAndTypesWithoutConverterFail)
{
    make("subpicture/x-pgs", "text/x-web-vtt");
    EXPECT_EQ(GST_FLOW_ERROR, push("\x16\x00\x01", 0, kSecond));
    EXPECT_EQ(Lines{}, pulled());
    // make overwrites the pointer, so the first harness is torn down by hand; TearDown then deals
    // with the second one only.
    gst_harness_teardown(harness);
    make("text/x-web-vtt", "application/x-ass");
    // Both types are known from the other tests, WebVTT as output and ASS too, but there is no way
    // from the one to the other, and this shows up only when a buffer arrives.
    EXPECT_EQ(GST_FLOW_ERROR, push("WEBVTT cue", 0, kSecond));
    EXPECT_EQ(Lines{}, pulled());
}
