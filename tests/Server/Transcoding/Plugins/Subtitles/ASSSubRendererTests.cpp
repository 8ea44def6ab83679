#include "SubtitleElementSupport.h"

#include "Server/Transcoding/Plugins/Subtitles/ASSWriter.h"
#include "Server/Transcoding/Plugins/Subtitles/Fonts/FontProvider.h"

#include <gst/tag/tag.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <atomic>
#include <thread>

using namespace SubtitleElementTests;
using Ombrik::Talveen::Transcoding::ASSWriter;
using Ombrik::Talveen::Transcoding::ASS::FontProvider;
using namespace std::chrono_literals;

namespace {

constexpr GstClockTime kSecond = GST_SECOND;
constexpr const char* kVideoCaps = "video/x-raw,format=I420,width=320,height=240,framerate=25/1";

// "assrenderer" (or gst-plugins-bad's "assrender" with its "text_sink") in two harnesses: one
// feeds "video_sink" and reads "src", the other feeds the subtitle pad. The script header is
// the one the subtitle transformer writes.
class Renderer
{
public:
    explicit Renderer(const char* factory = "assrenderer", const char* subtitlePad = "subtitle_sink", bool linkSubtitles = true)
    {
        startGStreamer();
        gst_video_info_init(&info);
        GstCaps* videoCaps = gst_caps_from_string(kVideoCaps);
        gst_video_info_from_caps(&info, videoCaps);
        video = gst_harness_new_with_padnames(factory, "video_sink", "src");
        gst_harness_set_src_caps(video, videoCaps);
        if (!linkSubtitles)
            return;
        subtitles = gst_harness_new_with_element(video->element, subtitlePad, nullptr);
        const std::string header = ASSWriter().header().str();
        GstBuffer* codecData = gst_buffer_new_allocate(nullptr, header.size() + 1, nullptr);
        gst_buffer_fill(codecData, 0, header.c_str(), header.size() + 1);
        GstCaps* caps = gst_caps_new_simple("application/x-ass", "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
        gst_buffer_unref(codecData);
        gst_harness_set_src_caps(subtitles, caps);
    }
    ~Renderer()
    {
        if (subtitles)
            gst_harness_teardown(subtitles);
        gst_harness_teardown(video);
    }
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    GstFlowReturn pushSubtitle(const std::string& text, GstClockTime start, GstClockTime duration)
    {
        const std::string line = std::to_string(readOrder++) + ",,Default,,0000,0000,0000,," + text;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, line.size(), nullptr);
        gst_buffer_fill(buffer, 0, line.data(), line.size());
        GST_BUFFER_PTS(buffer) = start;
        GST_BUFFER_DURATION(buffer) = duration;
        return gst_harness_push(subtitles, buffer);
    }
    bool subtitleEvent(GstEvent* event) { return gst_harness_push_event(subtitles, event); }
    bool videoEvent(GstEvent* event) { return gst_harness_push_event(video, event); }

    GstFlowReturn pushFrame(GstClockTime pts, GstClockTime duration = kFrame)
    {
        return gst_harness_push(video, blackFrame(info, pts, duration));
    }
    // Pushes a frame and reads the box of its drawn pixels back.
    Box frame(GstClockTime pts)
    {
        EXPECT_EQ(GST_FLOW_OK, pushFrame(pts));
        return pulledBox();
    }
    Box pulledBox()
    {
        GstBuffer* out = gst_harness_try_pull(video);
        EXPECT_NE(nullptr, out);
        if (!out)
            return {};
        const Box box = drawnBox(info, out);
        gst_buffer_unref(out);
        return box;
    }

    GstVideoInfo info;
    GstHarness* video = nullptr;
    GstHarness* subtitles = nullptr;
    int readOrder = 0;
};

std::string fileBytes(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace

class ASSSubRendererTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The fonts of the package script; a fresh machine's cache is built once here.
        static std::once_flag once;
        std::call_once(once, [] { (void)std::system("fc-cache > /dev/null 2>&1"); });
    }
};

// A subtitle from 10 s to 12 s on 40 ms frames: the frame ending at 10 s passes at once
// without it, the 10.00 s frame hands it to libass (10000 ms for 2000 ms) and is drawn, the
// frames up to 12 s pass without waiting and are drawn, and the 12.00 s frame waits until a
// GAP, the end of the subtitles or a flush lets it go, undrawn.
TEST_F(ASSSubRendererTest, DrawsASubtitleOnTheFramesOfItsTime)
{
    const struct
    {
        const char* what;
        std::function<void(Renderer&)> release;
        GstFlowReturn result;
    } endings[] = {
        {"gap", [](Renderer& r) { r.subtitleEvent(gst_event_new_gap(12 * kSecond, 3 * kSecond)); }, GST_FLOW_OK},
        {"end of stream", [](Renderer& r) { r.subtitleEvent(gst_event_new_eos()); }, GST_FLOW_OK},
        {"video flush", [](Renderer& r) { r.videoEvent(gst_event_new_flush_start()); }, GST_FLOW_FLUSHING},
    };
    for (const auto& ending : endings)
    {
        SCOPED_TRACE(ending.what);
        LogCapture log({"assrenderer"}, GST_LEVEL_DEBUG);
        Renderer renderer;
        ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle("Hello there", 10 * kSecond, 2 * kSecond));
        EXPECT_TRUE(renderer.frame(10 * kSecond - kFrame).empty());
        EXPECT_EQ(0, log.count("Processing subtitles"));
        const Box first = renderer.frame(10 * kSecond);
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(1, log.count("Processing subtitles with running time 0:00:10.000000000 and duration 0:00:02.000000000"));
        for (GstClockTime pts = 10 * kSecond + kFrame; pts < 12 * kSecond; pts += kFrame)
        {
            const Box box = renderer.frame(pts);
            ASSERT_EQ(first.left, box.left) << pts;
            ASSERT_EQ(first.bottom, box.bottom) << pts;
        }
        Blocking<GstFlowReturn> last([&] { return renderer.pushFrame(12 * kSecond); });
        EXPECT_FALSE(last.returnedWithin(300ms));
        ending.release(renderer);
        ASSERT_TRUE(last.returnedWithin(10s));
        EXPECT_EQ(ending.result, last.get());
        if (ending.result == GST_FLOW_OK)
        {
            EXPECT_TRUE(renderer.pulledBox().empty());
        }
    }
}

TEST_F(ASSSubRendererTest, FlushingWakesBothStreamingThreads)
{
    {
        SCOPED_TRACE("subtitle thread waiting to queue");
        Renderer renderer;
        ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle("first", 10 * kSecond, kSecond));
        Blocking<GstFlowReturn> second([&] { return renderer.pushSubtitle("second", 11 * kSecond, kSecond); });
        EXPECT_FALSE(second.returnedWithin(300ms));
        renderer.subtitleEvent(gst_event_new_flush_start());
        ASSERT_TRUE(second.returnedWithin(10s));
        EXPECT_EQ(GST_FLOW_FLUSHING, second.get());
    }
    {
        SCOPED_TRACE("video thread waiting for subtitles, stopped");
        Renderer renderer;
        Blocking<GstFlowReturn> frame([&] { return renderer.pushFrame(kSecond); });
        EXPECT_FALSE(frame.returnedWithin(300ms));
        ASSERT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_set_state(renderer.video->element, GST_STATE_READY));
        ASSERT_TRUE(frame.returnedWithin(10s));
        EXPECT_EQ(GST_FLOW_FLUSHING, frame.get());
    }
    {
        SCOPED_TRACE("video thread waiting, subtitles flushed");
        Renderer renderer;
        Blocking<GstFlowReturn> frame([&] { return renderer.pushFrame(kSecond); });
        EXPECT_FALSE(frame.returnedWithin(300ms));
        renderer.subtitleEvent(gst_event_new_flush_start());
        ASSERT_TRUE(frame.returnedWithin(10s));
        EXPECT_EQ(GST_FLOW_OK, frame.get());
    }
}

// Two subtitles over the same frame are both drawn on it; a subtitle that ended before the
// frame is dropped unprocessed; a GAP without duration lets frames pass until the next
// subtitle comes, and a GAP up to 15 s lets frames up to 15 s pass.
TEST_F(ASSSubRendererTest, QueueGapsAndOldSubtitles)
{
    LogCapture log({"assrenderer"}, GST_LEVEL_DEBUG);
    Renderer renderer;
    ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle("{\\an7}top", kSecond, 2 * kSecond));
    Blocking<GstFlowReturn> second([&] { return renderer.pushSubtitle("{\\an1}bottom", kSecond, 2 * kSecond); });
    EXPECT_FALSE(second.returnedWithin(300ms));
    const Box both = renderer.frame(kSecond);
    ASSERT_TRUE(second.returnedWithin(10s));
    EXPECT_EQ(GST_FLOW_OK, second.get());
    EXPECT_EQ(2, log.count("Processing subtitles"));
    EXPECT_LT(both.top, 40);
    EXPECT_GT(both.bottom, 200);

    ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle("old", 3 * kSecond, kSecond));
    ASSERT_TRUE(renderer.subtitleEvent(gst_event_new_gap(4 * kSecond, GST_CLOCK_TIME_NONE)));
    EXPECT_TRUE(renderer.frame(5 * kSecond).empty());
    EXPECT_EQ(2, log.count("Processing subtitles"));
    for (GstClockTime pts = 6 * kSecond; pts < 8 * kSecond; pts += kSecond)
        EXPECT_TRUE(renderer.frame(pts).empty()) << pts;
    ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle("later", 9 * kSecond, kSecond));
    EXPECT_TRUE(renderer.frame(8 * kSecond).empty());
    EXPECT_FALSE(renderer.frame(9 * kSecond).empty());
    ASSERT_TRUE(renderer.subtitleEvent(gst_event_new_gap(10 * kSecond, 5 * kSecond)));
    for (GstClockTime pts = 10 * kSecond; pts < 15 * kSecond; pts += kSecond)
        EXPECT_TRUE(renderer.frame(pts).empty()) << pts;
}

TEST_F(ASSSubRendererTest, FramesPassUntouchedWithoutSubtitlesOrWhenDisabled)
{
    {
        SCOPED_TRACE("subtitle pad not linked");
        Renderer renderer("assrenderer", "subtitle_sink", false);
        for (GstClockTime pts = 0; pts < 10 * kFrame; pts += kFrame)
            EXPECT_TRUE(renderer.frame(pts).empty());
    }
    {
        SCOPED_TRACE("disabled");
        Renderer renderer;
        g_object_set(renderer.video->element, "enabled", FALSE, nullptr);
        ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle("text", 0, 10 * kSecond));
        EXPECT_TRUE(renderer.frame(kSecond).empty());
        g_object_set(renderer.video->element, "enabled", TRUE, nullptr);
        EXPECT_FALSE(renderer.frame(2 * kSecond).empty());
    }
    {
        SCOPED_TRACE("a frame without duration at 25 frames per second");
        Renderer renderer;
        ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle("text", 40 * GST_MSECOND, kSecond));
        // Lasting 40 ms, the frame at 0 ends where the subtitle starts and is not drawn.
        ASSERT_EQ(GST_FLOW_OK, renderer.pushFrame(0, GST_CLOCK_TIME_NONE));
        EXPECT_TRUE(renderer.pulledBox().empty());
        EXPECT_FALSE(renderer.frame(40 * GST_MSECOND).empty());
    }
}

// "Arial" is Liberation Sans through fontconfig, libass says which file it opens, and a family
// that is not installed falls back to a font that draws.
TEST_F(ASSSubRendererTest, FontsComeFromFontconfigWithAFallBack)
{
    EXPECT_EQ("Liberation Sans", FontProvider::matchFamily("Arial"));
    EXPECT_FALSE(FontProvider::matchFamily(FontProvider::kDefaultFamily).empty());
    for (const char* text : {"Arial text", "{\\fnNoSuchFontAnywhere}Fallback text"})
    {
        SCOPED_TRACE(text);
        LogCapture log({"libass"}, GST_LEVEL_INFO);
        Renderer renderer;
        ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle(text, 0, kSecond));
        const Box box = renderer.frame(0);
        EXPECT_GT(box.right - box.left, 40);
        if (std::string(text).rfind("Arial", 0) == 0)
            EXPECT_EQ(1, log.count("(Arial, 700, 0) -> /usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"))
                << ::testing::PrintToString(log.lines());
        else
            EXPECT_EQ(1, log.count("Using default font family: (NoSuchFontAnywhere, 700, 0) -> ")) << ::testing::PrintToString(log.lines());
    }
}

// Our element and gst-plugins-bad's "assrender" draw the same script with the same fonts in
// the same place: the boxes of changed luma agree within a few pixels.
TEST_F(ASSSubRendererTest, PlacementMatchesGstreamersAssRender)
{
    startGStreamer();
    GstElementFactory* factory = gst_element_factory_find("assrender");
    if (!factory)
        GTEST_SKIP() << "gst-plugins-bad's assrender is needed (package gstreamer1.0-plugins-bad)";
    gst_object_unref(factory);
    for (const char* text : {"Hello there", "{\\an8}Two\\Nlines at the top", "{\\pos(100,300)\\fs60}Placed"})
    {
        SCOPED_TRACE(text);
        Box boxes[2];
        const char* factories[2][2] = {{"assrenderer", "subtitle_sink"}, {"assrender", "text_sink"}};
        for (int i = 0; i < 2; ++i)
        {
            Renderer renderer(factories[i][0], factories[i][1]);
            // assrender holds a subtitle buffer until the video has passed it.
            Blocking<GstFlowReturn> push([&] { return renderer.pushSubtitle(text, kSecond, kSecond); });
            EXPECT_EQ(GST_FLOW_OK, renderer.pushFrame(0));
            gst_buffer_unref(gst_harness_pull(renderer.video));
            // assrender takes the subtitle in on its own thread and waits there.
            (void)push.returnedWithin(300ms);
            boxes[i] = renderer.frame(kSecond + kFrame);
            renderer.subtitleEvent(gst_event_new_eos());
            renderer.frame(3 * kSecond);
            ASSERT_TRUE(push.returnedWithin(10s));
        }
        ASSERT_FALSE(boxes[0].empty());
        ASSERT_FALSE(boxes[1].empty());
        EXPECT_NEAR(boxes[0].left, boxes[1].left, 3);
        EXPECT_NEAR(boxes[0].right, boxes[1].right, 3);
        EXPECT_NEAR(boxes[0].top, boxes[1].top, 3);
        EXPECT_NEAR(boxes[0].bottom, boxes[1].bottom, 3);
    }
}

// Scripts built to cost: each frame still renders within a bound of time, and the process's
// peak memory grows by a bounded amount (libass's caches are limited).
TEST_F(ASSSubRendererTest, HostileScriptsRenderWithinBounds)
{
    std::string transforms = "{";
    for (int i = 0; i < 1000; ++i)
        transforms += "\\t(" + std::to_string(i) + "," + std::to_string(i + 10) + ",\\fs" + std::to_string(20 + i % 80) + "\\blur" +
                      std::to_string(i % 20) + ")";
    transforms += "}Transformed";
    std::ostringstream drawing;
    drawing << "{\\p1}m 0 0";
    for (int i = 0; i < 100000; ++i)
        drawing << " l " << (i * 7919LL) % 320 << " " << (i * 104729LL) % 240;
    drawing << "{\\p0}";
    std::string manyLines;
    for (int i = 0; i < 200; ++i)
        manyLines += "line " + std::to_string(i) + "\\N";
    const struct
    {
        const char* what;
        std::string text;
    } scripts[] = {
        {"huge font size", "{\\fs5000}Huge"},
        {"huge blur", "{\\blur50\\bord50\\shad50}Blurred"},
        {"a thousand transforms", transforms},
        {"a hundred thousand drawing points", drawing.str()},
        {"huge scale", "{\\fscx100000\\fscy100000}W"},
        {"many lines", manyLines},
    };
    const long before = peakResidentKiB();
    for (const auto& script : scripts)
    {
        SCOPED_TRACE(script.what);
        Renderer renderer;
        ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle(script.text, 0, 10 * kSecond));
        for (GstClockTime pts = 0; pts < 5 * kFrame; pts += kFrame)
        {
            const auto start = std::chrono::steady_clock::now();
            renderer.frame(pts);
            // A hang guard, not a speed figure: one frame of any script stays far below this.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        }
    }
    EXPECT_LT(peakResidentKiB() - before, 1024L * 1024) << "KiB";
}

// Many events alive at once: the track keeps a bounded number, dropping the oldest, and the
// frames go on being drawn.
TEST_F(ASSSubRendererTest, ManyEventsKeepABoundedTrack)
{
    LogCapture log({"assrenderer"}, GST_LEVEL_WARNING);
    Renderer renderer;
    const int events = 6000;
    std::atomic<bool> done{false};
    Blocking<bool> feeder([&] {
        for (int i = 0; i < events; ++i)
            if (renderer.pushSubtitle("e", 0, 100 * kSecond) != GST_FLOW_OK)
                return false;
        done = true;
        return true;
    });
    GstClockTime pts = 0;
    for (int frames = 0; !done && frames < 5000; ++frames, pts += kFrame)
        EXPECT_FALSE(renderer.frame(pts).empty());
    ASSERT_TRUE(feeder.returnedWithin(10s));
    EXPECT_TRUE(feeder.get());
    EXPECT_FALSE(renderer.frame(pts).empty());
    EXPECT_GE(log.count("dropping the oldest"), 1);
}

// Font attachments in TAG events: a font is registered once by its file name, an attachment
// that is not a font is skipped with one warning.
TEST_F(ASSSubRendererTest, FontAttachmentsAreRegisteredOnce)
{
    const std::string font = fileBytes("/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf");
    if (font.empty())
        GTEST_SKIP() << "Liberation Sans is needed (package fonts-liberation)";
    auto attachment = [](const std::string& bytes, const char* filename, const char* mediaType) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
        gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
        GstCaps* caps = gst_caps_new_empty_simple(mediaType);
        GstStructure* info = gst_structure_new("application/x-gst-tag-attachment", "filename", G_TYPE_STRING, filename, nullptr);
        GstSample* sample = gst_sample_new(buffer, caps, nullptr, info);
        gst_buffer_unref(buffer);
        gst_caps_unref(caps);
        return sample;
    };
    LogCapture log({"assrenderer"}, GST_LEVEL_DEBUG);
    Renderer renderer;
    for (int round = 0; round < 2; ++round)
    {
        GstTagList* tags = gst_tag_list_new_empty();
        GstSample* real = attachment(font, "Font.TTF", "application/octet-stream");
        GstSample* fake = attachment(std::string(4096, 'x'), "fake.ttf", "application/x-truetype-font");
        GstSample* other = attachment("text", "notes.txt", "text/plain");
        gst_tag_list_add(tags, GST_TAG_MERGE_APPEND, GST_TAG_ATTACHMENT, real, GST_TAG_ATTACHMENT, fake, GST_TAG_ATTACHMENT, other,
                         nullptr);
        for (GstSample* sample : {real, fake, other})
            gst_sample_unref(sample);
        ASSERT_TRUE(renderer.subtitleEvent(gst_event_new_tag(tags)));
    }
    EXPECT_EQ(1, log.count("registered new font Font.TTF"));
    EXPECT_EQ(0, log.count("registered new font fake.ttf"));
    EXPECT_EQ(1, log.count("Attachment fake.ttf is not a font"));
    EXPECT_EQ(0, log.count("notes.txt"));
    ASSERT_EQ(GST_FLOW_OK, renderer.pushSubtitle("still drawn", 0, kSecond));
    EXPECT_FALSE(renderer.frame(0).empty());
}
