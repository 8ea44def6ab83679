// H264Processor on x264 streams made by ffmpeg: decoding through it gives the same pictures as
// without it, decodebin plugs it between parser and decoder, and a seek into a stream without
// a later IDR makes it announce a weak key frame.

#include "tests/Server/Transcoding/Plugins/Other/StreamFixerSupport.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

using namespace Ombrik::TestSupport;

namespace {

// Encodes short clips with ffmpeg and runs them through GStreamer pipelines with and without
// H264Processor. A table of clips drives the tests: the fixture encodes an entry into its
// temporary folder and hands back the path, whose extension then picks the demuxer. One test
// compares decoded bytes, one records what decodebin plugs, and one counts events at the
// processor's src pad. The two callbacks write into local variables of a test while data flows, so
// the tests that use them wait for a bus message or a preroll before they read.
struct Clip
{
    // Also the file name inside the temporary folder, so the extension decides both ffmpeg's
    // container and the demuxer chosen by demuxerOf().
    const char* name;
    const char* options; // of libx264
};

// Four seconds at 25 fps with key frames 2 s apart.
const Clip clips[] = {
    {"closed-gop.mp4", "-bf 2 -x264-params keyint=50:threads=1"},
    {"open-gop.mp4", "-bf 2 -x264-params keyint=50:open-gop=1:threads=1"},
    {"intra-refresh.mp4", "-x264-params keyint=50:intra-refresh=1:threads=1"},
    {"mbaff.mkv", "-bf 2 -flags +ildct+ilme -x264-params keyint=50:tff=1:threads=1"},
};

class H264ProcessorPipeline : public testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, so nothing below runs and the test body is
        // skipped too.
        if (std::system("command -v ffmpeg >/dev/null") != 0)
            GTEST_SKIP() << "ffmpeg is needed (scripts/install-dependencies.sh installs it)";
        registerOtherPlugins();
        ASSERT_TRUE(folder.valid());
    }

    // A failed encode is recorded but the path is still returned, because the fatal ASSERT macros
    // only work in functions returning void. The caller then fails further on, when its pipeline
    // can't read the file.
    std::string make(const Clip& clip)
    {
        const std::string path = folder.file(clip.name);
        const std::string command = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 "
                                                "-c:v libx264 -pix_fmt yuv420p ") + clip.options + " '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    TemporaryMediaFolder folder;
};

// The length test comes first because size() - 4 would wrap around for a shorter path and make
// substr throw.
const char* demuxerOf(const std::string& path)
{
    return path.size() > 4 && path.substr(path.size() - 4) == ".mkv" ? "matroskademux" : "qtdemux";
}

TEST_F(H264ProcessorPipeline, LaunchedFromOutsideItDecodesEveryFrameAsWithoutIt)
{
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip.name);
        const std::string input = make(clip);
        std::vector<Bytes> pictures;
        for (const char* processor : {"", "! H264Processor "}) {
            // Both passes decode into the same file, so it has to be read back before the next
            // pass overwrites it.
            const std::string out = folder.file("decoded.yuv");
            const std::string pipeline = "filesrc location='" + input + "' ! " + demuxerOf(input) + " ! h264parse " + processor +
                "! avdec_h264 ! video/x-raw,format=I420 ! filesink location='" + out + "'";
            // A fatal check: past the loop, pictures holds exactly two entries and both indexes
            // below are valid.
            ASSERT_EQ(launch(pipeline, folder.file("errors.txt")), 0) << pipeline;
            pictures.push_back(readBytes(out));
        }
        // An I420 frame takes 320 * 240 = 76800 luma bytes and half as many for chroma, 115200 in
        // all; 4 s at 25 fps make 100 frames, 11520000 bytes.
        EXPECT_EQ(pictures[0].size(), 100u * 320 * 240 * 3 / 2) << "every frame";
        EXPECT_TRUE(pictures[0] == pictures[1]) << "the same pictures";
    }
}

// Stores the factory name, such as "h264parse", since instance names carry a running number. The
// vector has no lock.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data)
{
    if (GstElementFactory* factory = gst_element_get_factory(element))
        static_cast<std::vector<std::string>*>(data)->push_back(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)));
}

TEST_F(H264ProcessorPipeline, DecodebinPlugsItBetweenParserAndDecoder)
{
    const std::string input = make(clips[0]);
    GstElement* pipeline = gst_parse_launch(("filesrc location=\"" + input + "\" ! decodebin ! fakesink").c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    std::vector<std::string> chain;
    // Connected before the pipeline starts, so what decodebin adds while playing is seen. The
    // elements gst_parse_launch already put in are not in the list.
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), &chain);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Returns null after 20 s without either message, which the next check turns into a failure
    // instead of a hang.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
    gst_message_unref(message);
    gst_object_unref(bus);
    // NULL stops the streaming threads, so chain no longer changes when it is read below. A
    // pipeline must also be in NULL before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    std::string text;
    for (const auto& name : chain)
        text += (text.empty() ? "" : " ! ") + name;
    std::cout << "decodebin chain: " << text << std::endl;
    // Position in the order of adding, or chain.size() for a missing element.
    const auto at = [&](const char* name) { return std::find(chain.begin(), chain.end(), name) - chain.begin(); };
    // Only the decoder needs a presence check: a missing parser or processor gets the position
    // chain.size(), which can't be smaller than a real index, so one of the two comparisons below
    // fails.
    ASSERT_LT(at("avdec_h264"), std::ptrdiff_t(chain.size())) << text;
    EXPECT_LT(at("h264parse"), at("H264Processor")) << text;
    EXPECT_LT(at("H264Processor"), at("avdec_h264")) << text;
}

GstPadProbeReturn countWeakKeyframes(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && gst_event_has_name(event, "weak-keyframe"))
        ++*static_cast<int*>(data);
    return GST_PAD_PROBE_OK;
}

// Blocks until the sink holds a frame. A flushing seek makes the sink lose its preroll, so the
// second call waits for the first frame after the seek.
bool waitForPreroll(GstElement* pipeline)
{
    return gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
}

TEST_F(H264ProcessorPipeline, ASeekWithoutALaterIdrAnnouncesAWeakKeyFrame)
{
    // With keyint=50 at 25 fps the closed GOP clip has an IDR at 2 s, so the seek finds one and no
    // event is due. The next two clips have no IDR there.
    const bool weak[] = {false, true, true, false};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(clips[i].name);
        const std::string input = make(clips[i]);
        GstElement* pipeline = gst_parse_launch(
            ("filesrc location=\"" + input + "\" ! qtdemux ! h264parse ! H264Processor name=p ! fakesink").c_str(), nullptr);
        ASSERT_NE(pipeline, nullptr);
        GstElement* processor = gst_bin_get_by_name(GST_BIN(pipeline), "p");
        GstPad* src = gst_element_get_static_pad(processor, "src");
        int count = 0;
        // In place before PAUSED, so the events of the first preroll are counted too.
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, countWeakKeyframes, &count, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        ASSERT_TRUE(waitForPreroll(pipeline));
        EXPECT_EQ(count, 0) << "the stream starts with an IDR";
        // Snapping back from 2.5 s to a key unit leads to the key frame at 2 s, past the IDR at
        // the start.
        ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE), 2500 * GST_MSECOND));
        ASSERT_TRUE(waitForPreroll(pipeline));
        // count is not reset after the first preroll, so the zero checked above is what ties this
        // event to the seek.
        EXPECT_EQ(count, weak[i] ? 1 : 0);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(processor);
        gst_object_unref(pipeline);
    }
}

} // namespace
