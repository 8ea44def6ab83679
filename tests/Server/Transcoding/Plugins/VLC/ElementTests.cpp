#include "Server/Foundation/String.h"
#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/Core.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"
#include "Server/Transcoding/Plugins/VLC/LineFilters.h"
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"
#include "FakeCore.h"
#include "VLCTestSupport.h"
#include "tests/support/CommandOutput.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using Ombrik::TestSupport::commandOutput;
using VLC::EsFormat;
using VLCTests::FakeBlock;
using VLCTests::FakeCore;
using VLCTests::FakeObject;
using VLCTests::LogCapture;
using VLCTests::StandInFolder;

namespace {

// Scripts the fake cores that elements get while a FakeModule lives.
std::function<void(FakeCore&)> fakeScript;
// Counts the cores made since the latest FakeModule was set up. A test reads it to tell whether an
// element reused what it had or built a new core.
int fakeCoresMade = 0;

// The factory is installed as a plain function pointer, which cannot carry captured state, so the
// script has to come from a global. Both arguments are ignored: each core is built the same way,
// whatever instance asks for it.
std::unique_ptr<VLC::Core> makeFakeCore(VLC::Instance&, int)
{
    ++fakeCoresMade;
    auto core = std::make_unique<FakeCore>();
    // Calling an empty std::function would throw. Without a script the core keeps its default
    // hooks, under which each module request succeeds.
    if (fakeScript)
        fakeScript(*core);
    return core;
}

// A supported stand-in libvlc whose codec modules are the fake ones.
class FakeModule
{
public:
    explicit FakeModule(std::function<void(FakeCore&)> script) : folder("weatherwax")
    {
        fakeScript = std::move(script);
        fakeCoresMade = 0;
        VLC::setCoreFactoryForTesting(&makeFakeCore);
        // With a delay of 1 ms the elements' releases come due almost at once, so the destructor's
        // wait stays short.
        VLC::Instance::setReleaseDelayForTesting(1);
    }
    ~FakeModule()
    {
        VLC::setCoreFactoryForTesting(nullptr);
        fakeScript = nullptr;
        // The elements' delayed releases give the instance, and with it the libraries, back.
        EXPECT_TRUE(VLCTests::iterateUntil([] {
            try
            {
                // The manager throws IllegalStateException when nothing retains the libraries. A
                // normal return therefore means that some use is still out, and the exception is
                // the result waited for.
                VLC::SharedLibraryManager::getInstance().getLibrary();
                return false;
            }
            catch (const Poco::IllegalStateException&)
            {
                return true;
            }
        }));
        // The delay is a process-wide setting, so it goes back to its long value for the tests
        // that follow. This comes after the wait, which relies on the short one.
        VLC::Instance::setReleaseDelayForTesting(600000);
    }

private:
    StandInFolder folder;
};

// gst_init has to run before the plugin can be registered. The once flag keeps the registration
// single even if the suite is set up again in the same process.
void registerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        gst_plugin_vlccomponents_register();
    });
}

// Returns the names of the plugin's features, sorted so that the order of registration plays no
// part. The names belong to the features, so they are copied into strings before the list, and the
// reference it holds on each feature, is freed.
std::vector<std::string> featureNames()
{
    std::vector<std::string> names;
    GList* features = gst_registry_get_feature_list_by_plugin(gst_registry_get(), "vlccomponents");
    for (GList* item = features; item; item = item->next)
        names.push_back(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(item->data)));
    gst_plugin_feature_list_free(features);
    std::sort(names.begin(), names.end());
    return names;
}

// Returns 0 for a name that the registry does not know, the same value as for an element
// registered with rank 0. The lookup hands out a reference on the factory, which is dropped once
// the rank is read.
guint rankOf(const char* name)
{
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory)
        return 0;
    const guint rank = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory));
    gst_object_unref(factory);
    return rank;
}

// Asks the element's sink pad whether it would take the caps, without linking the pad or changing
// the element's state. The element must have a static pad named sink and the text must parse,
// since neither result is checked for null. The query does not take over the caps, so they are
// freed here.
gboolean acceptCaps(GstElement* element, const char* capsText)
{
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    GstCaps* caps = gst_caps_from_string(capsText);
    const gboolean accepted = gst_pad_query_accept_caps(sink, caps);
    gst_caps_unref(caps);
    gst_object_unref(sink);
    return accepted;
}

class VLCElementTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerOnce(); }
};

TEST_F(VLCElementTest, SixtyThreeDecodersAndTwoEncodersWithTheirRanks)
{
    const std::vector<std::string> names = featureNames();
    // The total is 27 audio decoders, 36 video decoders and two encoders: 27 + 36 + 2 = 65.
    ASSERT_EQ(65u, names.size());
    int audio = 0;
    int video = 0;
    for (const std::string& name : names)
    {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test whose result adds 0 or 1. The encoders fall in neither sum, as their names start
        // with vlcaudioencoder_.
        audio += name.rfind("vlcaudiodecoder_", 0) == 0;
        video += name.rfind("vlcvideodecoder_", 0) == 0;
    }
    EXPECT_EQ(27, audio);
    EXPECT_EQ(36, video);
    // GStreamer's primary rank is 256 and its secondary rank 128, so 255 and 127 sit just below
    // them. The encoders' 100256 lies far above primary, so a choice by rank takes them first.
    EXPECT_EQ(255u, rankOf("vlcvideodecoder_h264_avc"));
    EXPECT_EQ(255u, rankOf("vlcvideodecoder_mpeg4_divx4_divx5"));
    EXPECT_EQ(127u, rankOf("vlcvideodecoder_wmv3_wmva_wmv3_vc1"));
    EXPECT_EQ(255u, rankOf("vlcaudiodecoder_aac"));
    EXPECT_EQ(255u, rankOf("vlcaudiodecoder_mp3_mp2"));
    EXPECT_EQ(100256u, rankOf("vlcaudioencoder_mp4"));
    EXPECT_EQ(100256u, rankOf("vlcaudioencoder_ac3"));
    for (const char* absent : {"vlcvideodecoder_h264_avc_hw", "vlcvideodecoder_dirac", "vlcvideodecoder_mpeg1"})
        EXPECT_EQ(0u, rankOf(absent)) << absent;

    GstElementFactory* factory = gst_element_factory_find("vlcvideodecoder_mpeg1_mpeg2");
    ASSERT_NE(nullptr, factory);
    EXPECT_STREQ("VLCVideoDecoder", gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME));
    EXPECT_STREQ("Codec/Decoder/Video", gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS));
    // The factory owns the template list, so it is not freed. gst_static_caps_get returns a new
    // reference, which each round has to drop. A sink template must hold two caps structures and a
    // source template one.
    for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item; item = item->next)
    {
        auto* pad = static_cast<GstStaticPadTemplate*>(item->data);
        GstCaps* caps = gst_static_caps_get(&pad->static_caps);
        EXPECT_EQ(pad->direction == GST_PAD_SINK ? 2u : 1u, gst_caps_get_size(caps)) << pad->name_template;
        gst_caps_unref(caps);
    }
    gst_object_unref(factory);
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "vlccomponents");
    ASSERT_NE(nullptr, plugin);
    EXPECT_STREQ("Proprietary", gst_plugin_get_license(plugin));
    gst_object_unref(plugin);
}

TEST_F(VLCElementTest, RegisteringAgainRegistersNothing)
{
    LogCapture log;
    // The suite has already registered the plugin, so this second call must log one line for each
    // of the 65 features and leave the registry as it was.
    gst_plugin_vlccomponents_register();
    EXPECT_EQ(65u, log.count("already registered"));
    EXPECT_TRUE(log.contains("Plugin for vlcvideodecoder_h264_avc already registered"));
    EXPECT_EQ(65u, featureNames().size());
}

TEST_F(VLCElementTest, WithoutVLCAcceptCapsIsFalseAndAPipelineStillEnds)
{
    GstElement* decoder = gst_element_factory_make("vlcvideodecoder_h264_avc", nullptr);
    ASSERT_NE(nullptr, decoder);
    EXPECT_FALSE(acceptCaps(decoder, "video/x-h264,stream-format=avc,parsed=true,alignment=au"));
    gst_object_unref(decoder);
    GstElement* audio = gst_element_factory_make("vlcaudiodecoder_mp3_mp2", nullptr);
    EXPECT_FALSE(acceptCaps(audio, "audio/mpeg,mpegversion=1,layer=3,parsed=true"));
    gst_object_unref(audio);

    int status = -1;
    // With num-buffers=0 the source sends end-of-stream without a single buffer, so the decoder is
    // never asked to decode. The pipeline must still shut down normally, which the exit status of
    // the separate process shows.
    commandOutput(std::string(OMBRIK_LAUNCH) + " fakesrc num-buffers=0 ! vlcvideodecoder_h264_avc ! fakesink 2>&1", &status);
    EXPECT_EQ(0, status);
}

TEST_F(VLCElementTest, EncodersWithoutVLCAreUnavailableWithoutCriticals)
{
    EXPECT_FALSE(vlc_audio_encoder_is_available("vlcaudioencoder_ac3"));
    EXPECT_FALSE(vlc_audio_encoder_is_available("vlcaudioencoder_mp4"));
    // A registered element that is not an encoder and a name that does not exist must both give a
    // plain false.
    EXPECT_FALSE(vlc_audio_encoder_is_available("vlcvideodecoder_h264_avc"));
    EXPECT_FALSE(vlc_audio_encoder_is_available("no-such-element"));

    // Static because the log handler is a C function pointer: a lambda converts to one only
    // without captures, and it can still reach a static variable.
    static int criticals = 0;
    // The handler is in place only while the element is created. It stands in for the default one,
    // so a critical raised then is counted rather than printed.
    const guint handler = g_log_set_handler("GLib-GObject", G_LOG_LEVEL_CRITICAL,
                                            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++criticals; },
                                            nullptr);
    GstElement* encoder = gst_element_factory_make("vlcaudioencoder_ac3", nullptr);
    g_log_remove_handler("GLib-GObject", handler);
    EXPECT_EQ(0, criticals);
    ASSERT_NE(nullptr, encoder);
    gint bitrate = 0;
    // The property must be readable with its default of 128000 even when there is no codec behind
    // the element.
    g_object_get(encoder, "bitrate", &bitrate, nullptr);
    EXPECT_EQ(128000, bitrate);
    GstPad* sink = gst_element_get_static_pad(encoder, "sink");
    GstCaps* caps = gst_pad_query_caps(sink, nullptr);
    EXPECT_TRUE(gst_caps_is_empty(caps)) << "no format can be encoded without VLC";
    gst_caps_unref(caps);
    gst_object_unref(sink);
    // The factory returns a floating reference. Sinking it first makes it an owned one, which the
    // unref then drops, destroying the encoder.
    gst_object_unref(gst_object_ref_sink(encoder));
}

TEST_F(VLCElementTest, StandardErrorLineFilters)
{
    // A line and whether it survives the filter. A filter drops a line by emptying the string and
    // keeps it by leaving the text unchanged, newline included.
    struct Case
    {
        const char* line;
        bool kept;
    };
    // The order of these lines matters, because the filter remembers between calls whether a
    // warning block is open. The first line opens one, so the two lines indented by spaces or a
    // tab go with it. The unindented line ends the block, so the next indented line is kept. Later
    // cases show that letter case does not matter, and that a line with both words but no leading
    // bracket stays.
    const Case warnings[] = {
        {"[0x1234] main vlc warning: something\n", false},
        {"  continued\n", false},
        {"\tcontinued too\n", false},
        {"after the block\n", true},
        {"  indented but no block open\n", true},
        {"[0x99] VLC WARNING in upper case\n", false},
        {"[mpeg4 @ 0x1] ac-tex damaged\n", false},
        {"[mpeg2video @ 0x2] ac-tex damaged\n", false},
        {"[h264 @ 0x3] warning from vlc? no, no bracket rule\n", false},
        {"plain warning of vlc\n", true},
        {"[ac3 @ 0x4] channel_layout not set\n", true},
    };
    for (const Case& c : warnings)
    {
        Ombrik::Foundation::String line(c.line);
        VLC::vlcWarningLineFilter(line);
        EXPECT_EQ(c.kept ? std::string(c.line) : std::string(), line.str()) << c.line;
    }
    // This filter drops both spellings, with an underscore and with a space, but only behind the
    // ac3 tag: the eac3 line stays, and so does an ac3 line about something else.
    const Case ac3[] = {
        {"[ac3 @ 0x4] channel_layout not set\n", false},
        {"[ac3 @ 0x4] Using a channel layout of 6\n", false},
        {"[ac3 @ 0x4] bitrate too low\n", true},
        {"[eac3 @ 0x4] channel layout\n", true},
    };
    for (const Case& c : ac3)
    {
        Ombrik::Foundation::String line(c.line);
        VLC::ac3LineFilter(line);
        EXPECT_EQ(c.kept ? std::string(c.line) : std::string(), line.str()) << c.line;
    }
}

// Cuts the file into pieces of frameSize bytes and returns the MD5 of each as hex text. A shorter
// piece at the end is ignored, and a file that cannot be opened gives an empty list. frameSize
// must not be 0, or the loop would never advance.
std::vector<std::string> frameDigests(const std::string& rawFile, std::size_t frameSize)
{
    std::ifstream stream(rawFile, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::vector<std::string> digests;
    for (std::size_t at = 0; at + frameSize <= data.size(); at += frameSize)
    {
        gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(data.data() + at), frameSize);
        digests.push_back(digest);
        g_free(digest);
    }
    return digests;
}

TEST_F(VLCElementTest, DecodebinFallsBackToTheInstalledDecodersFrameForFrame)
{
    // WMV2 and MP3: the installed decoders rank below the VLC ones, so decodebin asks VLC first.
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string media = Poco::Path(folder.path(), "clip.mkv").toString();
    const std::string raw = Poco::Path(folder.path(), "clip.yuv").toString();
    int status = -1;
    // One second at 25 frames per second gives the 25 pictures expected further down.
    commandOutput("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                  "-i sine=frequency=440:sample_rate=44100 -t 1 -c:v wmv2 -c:a libmp3lame -y '" + media + "' 2>&1",
                  &status);
    ASSERT_EQ(0, status) << "ffmpeg could not make the clip";

    // The video is written as the decoder puts it out, frame after frame without headers, so the
    // file can be cut by size alone. The audio branch ends in a fakesink so that the MP3 stream is
    // decoded as well.
    commandOutput(std::string(OMBRIK_LAUNCH) + " filesrc location='" + media + "' ! decodebin name=d d. ! "
                  "video/x-raw ! filesink location='" + raw + "' d. ! audio/x-raw ! fakesink 2>&1", &status);
    ASSERT_EQ(0, status);
    const std::string reference = commandOutput("ffmpeg -hide_banner -loglevel error -i '" + media + "' -map 0:v -f framemd5 -");
    std::vector<std::string> expected;
    std::istringstream lines(reference);
    for (std::string line; std::getline(lines, line);)
    {
        // framemd5 starts its header lines with # and ends each frame line with the digest, so the
        // text after the last space is the digest. A line without a space would be taken whole,
        // since npos + 1 wraps to 0.
        if (!line.empty() && line[0] != '#')
            expected.push_back(line.substr(line.rfind(' ') + 1));
    }
    ASSERT_EQ(25u, expected.size());
    // A 4:2:0 frame has one luma byte per pixel and two chroma planes of a quarter of that size:
    // 320 * 240 * 3 / 2 = 115200 bytes. Rows of 320 and 160 bytes are multiples of four, so
    // GStreamer adds no padding. Comparing the whole lists also catches a missing or extra frame.
    EXPECT_EQ(expected, frameDigests(raw, 320 * 240 * 3 / 2));

    // In this process: the VLC decoders were offered the streams and turned them down.
    std::vector<std::string> made;
    GstElement* pipeline = gst_parse_launch(("filesrc location=\"" + media + "\" ! decodebin name=d d. ! video/x-raw ! fakesink "
                                             "d. ! audio/x-raw ! fakesink").c_str(),
                                            nullptr);
    ASSERT_NE(nullptr, pipeline);
    // This signal also reports elements added to nested bins, which is where decodebin puts its
    // decoders. It is connected before the pipeline starts so that none is missed. The plus sign
    // turns the lambda into a function pointer, so the list has to travel as user data.
    g_signal_connect(pipeline, "deep-element-added",
                     G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
                         GstElementFactory* factory = gst_element_get_factory(element);
                         if (factory)
                             static_cast<std::vector<std::string>*>(data)->push_back(
                                 gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)));
                     }),
                     &made);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Returns null if neither end-of-stream nor an error arrives within 30 seconds; other messages
    // are discarded meanwhile.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(nullptr, message);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // ADD_FAILURE records the error but lets the test go on, so the pipeline is still stopped
        // and released below.
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
    }
    gst_message_unref(message);
    gst_object_unref(bus);
    // Going to NULL stops the streaming threads on which the signal handler can run, so the list
    // can be read afterwards without a lock.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    auto madeOne = [&made](const char* name) { return std::find(made.begin(), made.end(), name) != made.end(); };
    // Finding both WMV2 decoders in the list shows the fallback at work: the VLC element was
    // created first, could not be used, and the installed one followed.
    EXPECT_TRUE(madeOne("vlcvideodecoder_wmv2"));
    EXPECT_TRUE(madeOne("avdec_wmv2"));
    EXPECT_TRUE(madeOne("vlcaudiodecoder_mp3_mp2"));
}

// The elements over the fake codec module, with a supported stand-in libvlc.
TEST_F(VLCElementTest, AcceptCapsKeepsTheSpareForEqualCaps)
{
    // The module opens only for input at 48000 Hz, so the sample rate in the caps alone decides
    // between the refusals and the acceptance below.
    FakeModule module([](FakeCore& core) {
        core.openModule = [](FakeObject& object, const std::string&, const char*) {
            return object.in.rate == 48000;
        };
    });
    GstElement* decoder = gst_element_factory_make("vlcaudiodecoder_ac3", nullptr);
    const char* refused = "audio/x-ac3,framed=(boolean)true,rate=44100,channels=2";
    EXPECT_FALSE(acceptCaps(decoder, refused));
    EXPECT_EQ(1, fakeCoresMade);
    EXPECT_FALSE(acceptCaps(decoder, refused));
    EXPECT_EQ(1, fakeCoresMade) << "the uninitialised spare answers equal caps";
    EXPECT_TRUE(acceptCaps(decoder, "audio/x-ac3,framed=(boolean)true,rate=48000,channels=2"));
    // Different caps cannot be answered by the spare, so another core is made. Over the three
    // queries the counter reads 1, 1 and 2.
    EXPECT_EQ(2, fakeCoresMade);
    // The decoder has to go before the module leaves its scope, because the module's destructor
    // waits until the libraries are no longer in use.
    gst_object_unref(decoder);
}

TEST_F(VLCElementTest, AudioDecoderOverTheFakeModuleSwallowsGapsBeforeItsFirstOutput)
{
    FakeModule module([](FakeCore& core) {
        core.openModule = [](FakeObject& object, const std::string&, const char*) {
            // The module declares its output while it opens: two channels of 16 bits, so one
            // sample frame takes 4 bytes.
            EsFormat output = EsFormat::init(EsFormat::eAudio, fourccLowFirst("s16l"));
            output.rate = 48000;
            output.channels = 2;
            output.physicalChannels = 0x6;
            output.bitsPerSample = 16;
            object.setOutput(output);
            return true;
        };
        core.decodeAudio = [](FakeObject&, const VLCTests::Received& input) {
            // One input block with data yields one block of 4 * 1152 = 4608 bytes. At 48000 Hz
            // those 1152 sample frames last 24 ms, the duration given to the input buffer below. A
            // block without bytes yields nothing.
            std::vector<VLC::BlockPtr> outputs;
            if (!input.bytes.empty())
                outputs.push_back(std::make_unique<FakeBlock>(4 * 1152));
            return outputs;
        };
    });
    GstHarness* harness = gst_harness_new("vlcaudiodecoder_mp3_mp2");
    gst_harness_set_src_caps_str(harness, "audio/mpeg,mpegversion=1,layer=3,parsed=true,rate=48000,channels=2");
    // Empties the harness's event queue and counts the gaps in it, so each call reports only what
    // has arrived since the previous one.
    auto countGaps = [harness] {
        int gaps = 0;
        while (GstEvent* event = gst_harness_try_pull_event(harness))
        {
            gaps += GST_EVENT_TYPE(event) == GST_EVENT_GAP;
            gst_event_unref(event);
        }
        return gaps;
    };
    // Clears out the events left from setting up the stream, so that the next count covers the
    // pushed gap alone.
    countGaps();
    // The push must succeed although nothing comes out: the element treats the dropped gap as
    // handled, not as an error.
    EXPECT_TRUE(gst_harness_push_event(harness, gst_event_new_gap(0, 10 * GST_MSECOND)));
    EXPECT_EQ(0, countGaps()) << "a gap before any output format is dropped";

    // The bytes are left unset, since the fake module looks only at whether there are any. The
    // harness takes over the buffer when it is pushed, so it is not released here.
    GstBuffer* input = gst_buffer_new_allocate(nullptr, 417, nullptr);
    GST_BUFFER_PTS(input) = 0;
    GST_BUFFER_DURATION(input) = 24 * GST_MSECOND;
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(harness, input));
    GstBuffer* output = gst_harness_pull(harness);
    ASSERT_NE(nullptr, output);
    EXPECT_EQ(4u * 1152, gst_buffer_get_size(output));
    gst_buffer_unref(output);
    GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
    ASSERT_NE(nullptr, caps);
    GstAudioInfo info;
    ASSERT_TRUE(gst_audio_info_from_caps(&info, caps));
    EXPECT_EQ(48000, GST_AUDIO_INFO_RATE(&info));
    gst_caps_unref(caps);

    // This gap starts at 30 ms, after the buffer that covered 0 to 24 ms.
    EXPECT_TRUE(gst_harness_push_event(harness, gst_event_new_gap(30 * GST_MSECOND, 10 * GST_MSECOND)));
    EXPECT_EQ(1, countGaps()) << "after the first output gaps reach the base class";
    gst_harness_teardown(harness);
}

TEST_F(VLCElementTest, Ac3EncoderOffersSixChannelsWithTheProbedFormat)
{
    FakeModule module([](FakeCore& core) {
        core.openModule = [](FakeObject& object, const std::string& capability, const char* name) {
            // Only a request for the ffmpeg encoder module is granted, so the test also pins down
            // what the elements ask for. The name may be null, and building a std::string from
            // null is undefined, hence the fallback.
            if (capability != "encoder" || std::string(name ? name : "") != "ffmpeg")
                return false;
            // The module takes floats rather than the 16-bit samples it was offered.
            object.in.codec = fourccLowFirst("f32l");
            return true;
        };
    });
    EXPECT_TRUE(vlc_audio_encoder_is_available("vlcaudioencoder_ac3"));
    GstElement* encoder = gst_element_factory_make("vlcaudioencoder_ac3", nullptr);
    ASSERT_NE(nullptr, encoder);
    GstPad* sink = gst_element_get_static_pad(encoder, "sink");
    GstCaps* caps = gst_pad_query_caps(sink, nullptr);
    // The mask 0x3f has its six lowest bits set, one for each channel. Strict equality also fails
    // on additional fields, so the element must not add a sample rate.
    GstCaps* expected = gst_caps_from_string(
        "audio/x-raw,format=F32LE,layout=interleaved,channels=6,channel-mask=(bitmask)0x3f");
    EXPECT_TRUE(gst_caps_is_strictly_equal(expected, caps)) << gst_caps_to_string(caps);
    gst_caps_unref(expected);
    gst_caps_unref(caps);
    gst_object_unref(sink);
    gst_object_unref(gst_object_ref_sink(encoder));

    // Over the same module this element offers mono and stereo instead of six channels. Mono
    // carries no channel mask, and the strict comparison expects the two structures in this order.
    GstElement* aac = gst_element_factory_make("vlcaudioencoder_mp4", nullptr);
    GstPad* aacSink = gst_element_get_static_pad(aac, "sink");
    GstCaps* aacCaps = gst_pad_query_caps(aacSink, nullptr);
    GstCaps* aacExpected = gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved,channels=1;"
                                                "audio/x-raw,format=F32LE,layout=interleaved,channels=2,"
                                                "channel-mask=(bitmask)0x3");
    EXPECT_TRUE(gst_caps_is_strictly_equal(aacExpected, aacCaps)) << gst_caps_to_string(aacCaps);
    gst_caps_unref(aacExpected);
    gst_caps_unref(aacCaps);
    gst_object_unref(aacSink);
    gst_object_unref(gst_object_ref_sink(aac));
}

} // namespace
