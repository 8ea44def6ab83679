/*
 * Runs the registered decoder elements in real GStreamer pipelines and harnesses, and checks their
 * output, caps, internal states and failures. The fixture registers the elements once per process,
 * and its file() helper builds the sample media on first use; decoded() and ffmpegDecoded() then
 * return both decoders' output as byte strings to compare. The last test needs a process where
 * registration found no filters, so it starts itself again as a child marked by kNoFiltersChild,
 * where the other tests skip themselves. The null filter store must be in place before
 * registration, because the result holds for the whole process.
 */
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowAudioDecoder.h"
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowDecoders.h"
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowVideoDecoder.h"
#include "tests/Server/Transcoding/ChildRun.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"
#include "tests/support/CommandOutput.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::runPipeline;

namespace {

// Marks the child run in which this machine has no decoder filters.
const char* const kNoFiltersChild = "OMBRIK_DSHOW_NO_FILTERS_CHILD";

// A file that cannot be opened reads as an empty string, not as an error, so callers have to check
// for emptiness where that matters.
std::string readAll(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Short media made by ffmpeg once per test program, in a folder of its own.
class Media
{
public:
    static const Media& get()
    {
        // The first call runs all the ffmpeg commands and later calls only return the object. The
        // destructor removes the folder when the program exits, so paths from path() are good
        // until then.
        static Media media;
        return media;
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;

private:
    Media()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/dshow-media-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        const std::string video = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -pix_fmt yuv420p ";
        const std::string tone = "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 ";
        // Two seconds at 25 frames per second give 50 frames, with a keyframe at least every 25.
        // The -bf 2 option allows B-frames, so decoding order differs from display order and the
        // element has to put frames back in order.
        make(video + "-c:v libx264 -preset ultrafast -bf 2 -g 25 h264.mp4");
        make(video + "-c:v mpeg2video -g 12 mpeg2.m2v");
        make(video + "-c:v mpeg4 -g 12 -f m4v mpeg4.m4v");
        make("-f lavfi -i testsrc=size=320x240:rate=10:duration=1 -c:v cinepak cinepak.avi");
        // Without the Xing header frame the file holds no encoder delay for a decoder to trim, so
        // both sides decode the same plain run of frames.
        make(tone + "-ac 2 -c:a libmp3lame -write_xing 0 tone.mp3");
        // Each of the six channels gets a different gain, so two swapped channels would change the
        // decoded bytes. The inner quotes keep the shell from reading the | characters as pipes.
        make(tone + "-af 'pan=5.1|c0=c0|c1=0.5*c0|c2=0.25*c0|c3=0.1*c0|c4=0.7*c0|c5=0.3*c0' -c:a ac3 surround.ac3");
        make(tone + "-ac 2 -c:a aac -f adts tone.aac");
    }
    ~Media() { std::filesystem::remove_all(folder); }
    void make(const std::string& arguments) const
    {
        // The command changes into the folder first, so the output names in the arguments can be
        // relative. A failed command is recorded without stopping the constructor, and the
        // remaining files are still made.
        const std::string command = "cd '" + folder + "' && ffmpeg -v error -y " + arguments;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
    }
};

class DirectShowElementTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        static std::once_flag once;
        // The flag keeps registration to one run even if the suite is set up again in the same
        // process, as happens when tests are repeated.
        std::call_once(once, [] {
            if (TranscodingTests::inChild(kNoFiltersChild))
                DirectShow::FilterStore::setInstalledForTesting(nullptr);
            registered = gst_plugin_dshowdecwrapper_register();
        });
    }

    static std::string file(const std::string& name) { return Media::get().path(name); }

    // Runs the pipeline into a file and returns what it wrote.
    static std::string decoded(const std::string& pipeline, const std::string& name)
    {
        // The output file is overwritten by the next call with the same name, so the bytes are
        // read back before returning. The check on eos does not stop the helper: after a failed
        // run it returns whatever reached the file.
        const std::string out = file(name);
        const auto result = runPipeline(pipeline + " ! filesink location=" + out);
        EXPECT_TRUE(result.eos) << pipeline << ": " << result.errorText;
        return readAll(out);
    }

    static std::string ffmpegDecoded(const std::string& arguments, const std::string& name)
    {
        const std::string out = file(name);
        const std::string command = "ffmpeg -v error -y " + arguments + " " + out;
        EXPECT_EQ(0, std::system(command.c_str())) << command;
        return readAll(out);
    }

    // Holds the result of the first registration: true where decoder filters were found, false in
    // the child.
    static inline gboolean registered = FALSE;
};

// Walks the codec table up to its end marker and checks that elements and rows match in both
// directions: a row with a first subtype has a factory, and a row without one has none.
TEST_F(DirectShowElementTest, OneElementPerRowWithSubtypes)
{
    if (TranscodingTests::inChild(kNoFiltersChild))
        GTEST_SKIP() << "the child has no decoder filters";
    ASSERT_TRUE(registered);
    int elements = 0;
    for (const CodecEntry* entry = codec_table_get(); entry->kind != CODEC_KIND_END; ++entry)
    {
        const std::string name =
            std::string(entry->kind == CODEC_KIND_VIDEO ? "dshowvideodec_" : "dshowaudiodec_") + entry->name;
        SCOPED_TRACE(name);
        GstElementFactory* factory = gst_element_factory_find(name.c_str());
        EXPECT_EQ(entry->dshow_subtypes[0].subtype != nullptr, factory != nullptr);
        if (!factory)
            continue;
        ++elements;
        // 128 is GStreamer's secondary rank, below the 256 of primary, so autoplugging tries a
        // primary decoder for the same caps first.
        EXPECT_EQ(128u, gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)));
        EXPECT_STREQ(entry->kind == CODEC_KIND_VIDEO ? "Codec/Decoder/Video" : "Codec/Decoder/Audio",
                     gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS));
        for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item; item = item->next)
        {
            auto* pad = static_cast<GstStaticPadTemplate*>(item->data);
            GstCaps* caps = gst_static_caps_get(&pad->static_caps);
            // The sink template has to equal the row's own caps, while the source template depends
            // only on the kind. The comparison is between parsed caps, so spacing in the strings
            // does not matter.
            GstCaps* expected = gst_caps_from_string(pad->direction == GST_PAD_SINK ? entry->caps
                                                     : entry->kind == CODEC_KIND_VIDEO
                                                         ? "video/x-raw"
                                                         : "audio/x-raw, rate = (int) [1, MAX], channels = (int) [ 1, 6 ]");
            EXPECT_TRUE(gst_caps_is_equal(caps, expected)) << pad->name_template;
            gst_caps_unref(caps);
            gst_caps_unref(expected);
        }
        gst_object_unref(factory);
    }
    // The loop cannot notice a row that vanished together with its element, so the total is fixed
    // here. Adding or removing a row that has subtypes means changing this number.
    EXPECT_EQ(50, elements);
    EXPECT_TRUE(gst_plugin_dshowdecwrapper_register()) << "a second registration skips the types it has";

    int status = -1;
    // The launch tool runs as a separate process and has to find the element by itself. With
    // num-buffers=0 the decoder sees the end of the stream without receiving a buffer, and that
    // has to end cleanly with status 0.
    const std::string output = commandOutput(
        std::string(OMBRIK_LAUNCH) + " fakesrc num-buffers=0 ! dshowvideodec_h264_avc ! fakesink 2>&1", &status);
    EXPECT_EQ(0, status) << output;
}

// Real streams decode to the bytes ffmpeg gives for them.
TEST_F(DirectShowElementTest, DecodesRealStreams)
{
    if (TranscodingTests::inChild(kNoFiltersChild))
        GTEST_SKIP() << "the child has no decoder filters";
    struct Case
    {
        // The pipeline stops at the decoder and the reference stops at the output format, because
        // decoded() adds the file sink and ffmpegDecoded() adds the output path.
        const char* what;
        std::string pipeline;
        std::string reference;
    };
    // Each reference names the raw format the element puts out, since the bytes are compared
    // without conversion: yuv420p for I420, bgr0 for BGRx, s16le or s32le for audio. For MP3, -c:a
    // stands before -i, so it selects the decoder of the input and not an encoder.
    const Case cases[] = {
        {"H.264 with B-frames", "filesrc location=" + file("h264.mp4") + " ! qtdemux ! h264parse ! dshowvideodec_h264_avc",
         "-i " + file("h264.mp4") + " -f rawvideo -pix_fmt yuv420p"},
        {"MPEG-2", "filesrc location=" + file("mpeg2.m2v") + " ! mpegvideoparse ! dshowvideodec_mpeg2",
         "-i " + file("mpeg2.m2v") + " -f rawvideo -pix_fmt yuv420p"},
        {"MPEG-4", "filesrc location=" + file("mpeg4.m4v") + " ! mpeg4videoparse ! dshowvideodec_mpeg4",
         "-i " + file("mpeg4.m4v") + " -f rawvideo -pix_fmt yuv420p"},
        {"Cinepak, bottom-up RGB", "filesrc location=" + file("cinepak.avi") + " ! avidemux ! dshowvideodec_cinepak",
         "-i " + file("cinepak.avi") + " -f rawvideo -pix_fmt bgr0"},
        {"MP3", "filesrc location=" + file("tone.mp3") + " ! mpegaudioparse ! dshowaudiodec_mp3",
         "-c:a mp3 -i " + file("tone.mp3") + " -f s16le"},
        {"AC-3 in 5.1", "filesrc location=" + file("surround.ac3") + " ! ac3parse ! dshowaudiodec_ac3",
         "-i " + file("surround.ac3") + " -f s32le"},
        {"AAC", "filesrc location=" + file("tone.aac") + " ! aacparse ! dshowaudiodec_aac",
         "-i " + file("tone.aac") + " -f s32le"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string ours = decoded(c.pipeline, "ours.raw");
        const std::string reference = ffmpegDecoded(c.reference, "reference.raw");
        // Two runs that both wrote nothing would compare equal, so an empty reference ends the
        // test first.
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(reference.size(), ours.size());
        // Compared as a bool so that a mismatch does not print the data: one 320x240 I420 frame is
        // 115200 bytes, and 50 of them are 5760000.
        EXPECT_TRUE(reference == ours);
    }
}

// The caps the elements give out, and the channel layout of 5.1.
TEST_F(DirectShowElementTest, OutputCaps)
{
    if (TranscodingTests::inChild(kNoFiltersChild))
        GTEST_SKIP() << "the child has no decoder filters";
    struct Case
    {
        std::string pipeline;
        const char* sink;
        std::vector<std::pair<const char*, std::string>> fields;
    };
    // The mask 0xc0f has bits 0 to 3, 10 and 11 set: front left, front right, front centre, low
    // frequency, side left and side right. That is six positions for six channels, with the
    // surround pair at the sides and not at the rear.
    const Case cases[] = {
        {"filesrc location=" + file("surround.ac3") + " ! ac3parse ! dshowaudiodec_ac3 name=d", "d",
         {{"format", "S32LE"}, {"channels", "6"}, {"rate", "48000"}, {"channel-mask", "0x0000000000000c0f"}}},
        {"filesrc location=" + file("tone.mp3") + " ! mpegaudioparse ! dshowaudiodec_mp3 name=d", "d",
         {{"format", "S16LE"}, {"channels", "2"}, {"rate", "48000"}}},
        {"filesrc location=" + file("h264.mp4") + " ! qtdemux ! h264parse ! dshowvideodec_h264_avc name=d", "d",
         {{"format", "I420"}, {"width", "320"}, {"height", "240"}, {"framerate", "25/1"}, {"pixel-aspect-ratio", "1/1"}}},
        {"filesrc location=" + file("cinepak.avi") + " ! avidemux ! dshowvideodec_cinepak name=d", "d",
         {{"format", "BGRx"}, {"width", "320"}, {"height", "240"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pipeline);
        GstCaps* caps = nullptr;
        const auto result = runPipeline(c.pipeline + " ! fakesink", [&](GstElement* pipeline) {
            GstElement* decoder = gst_bin_get_by_name(GST_BIN(pipeline), c.sink);
            GstPad* src = gst_element_get_static_pad(decoder, "src");
            // This returns a reference of its own, so the caps can be examined after the pipeline
            // has gone. It gives null if the pad has not negotiated, which the assertion below
            // catches.
            caps = gst_pad_get_current_caps(src);
            gst_object_unref(src);
            gst_object_unref(decoder);
        });
        EXPECT_TRUE(result.eos) << result.errorText;
        ASSERT_TRUE(caps);
        const GstStructure* structure = gst_caps_get_structure(caps, 0);
        for (const auto& [field, value] : c.fields)
        {
            const GValue* held = gst_structure_get_value(structure, field);
            ASSERT_TRUE(held) << field;
            // Strings are copied as they are because serializing can add quotes or escapes. Other
            // types are serialized, so the integer 48000 becomes "48000" and the frame rate
            // becomes "25/1".
            gchar* text = G_VALUE_HOLDS_STRING(held) ? g_value_dup_string(held) : gst_value_serialize(held);
            EXPECT_EQ(value, text) << field;
            g_free(text);
        }
        gst_caps_unref(caps);
    }
}

// A caps query builds a pending graph that the caps then take over; other caps replace only
// the pending one.
TEST_F(DirectShowElementTest, PendingAndCurrentStates)
{
    if (TranscodingTests::inChild(kNoFiltersChild))
        GTEST_SKIP() << "the child has no decoder filters";
    GstHarness* harness = gst_harness_new("dshowaudiodec_mp3");
    // The cast reaches the element's own structure, so the test can compare the state pointers
    // directly. An unchanged address shows that a graph was reused and not built again.
    auto* self = reinterpret_cast<DirectShowAudioDecoder::DShowAudioDecoder*>(harness->element);
    GstPad* sink = gst_element_get_static_pad(harness->element, "sink");
    GstCaps* stereo = gst_caps_from_string("audio/mpeg,mpegversion=1,layer=3,parsed=true,rate=48000,channels=2");
    GstCaps* mono = gst_caps_from_string("audio/mpeg,mpegversion=1,layer=3,parsed=true,rate=44100,channels=1");
    GstCaps* broken = gst_caps_from_string("audio/mpeg,mpegversion=1,layer=3,parsed=true,rate=0,channels=70");

    EXPECT_TRUE(gst_pad_query_accept_caps(sink, stereo));
    ASSERT_TRUE(self->pending_state);
    auto* pending = self->pending_state;
    EXPECT_TRUE(gst_pad_query_accept_caps(sink, stereo));
    EXPECT_EQ(pending, self->pending_state) << "the same caps ask the same state";
    // The harness takes over the caps it is given, so an extra reference is passed and stereo can
    // still be released below.
    gst_harness_set_src_caps(harness, gst_caps_ref(stereo));
    EXPECT_EQ(pending, self->current_state);
    EXPECT_EQ(nullptr, self->pending_state);

    // Asking about mono while stereo is current must leave the running graph alone; only the
    // pending slot may change.
    EXPECT_TRUE(gst_pad_query_accept_caps(sink, mono));
    EXPECT_EQ(pending, self->current_state);
    ASSERT_TRUE(self->pending_state);
    EXPECT_FALSE(gst_pad_query_accept_caps(sink, broken)) << "no graph for these";
    EXPECT_EQ(pending, self->current_state);

    gst_caps_unref(stereo);
    gst_caps_unref(mono);
    gst_caps_unref(broken);
    gst_object_unref(sink);
    gst_harness_teardown(harness);
}

// Garbage in a stream: the decoder reports a decode error and a flow error, and never crashes.
TEST_F(DirectShowElementTest, CorruptInputFailsTheStream)
{
    if (TranscodingTests::inChild(kNoFiltersChild))
        GTEST_SKIP() << "the child has no decoder filters";
    GstHarness* harness = gst_harness_new("dshowaudiodec_mp3");
    gst_harness_set_src_caps_str(harness, "audio/mpeg,mpegversion=1,layer=3,parsed=true,rate=48000,channels=2");
    GstFlowReturn flow = GST_FLOW_OK;
    int pushed = 0;
    std::vector<uint8_t> noise(417);
    // A fixed seed gives the same noise on each run. The top byte is cut to its low four bits, so
    // the values lie between 0 and 15: the first step gives 204, which becomes 12. No byte can be
    // 0xFF, so an MPEG audio sync word cannot occur by chance.
    uint32_t seed = 7;
    // The loop stops at the first flow that is not OK. The limit of 50 ends it if the decoder
    // keeps accepting noise, and the checks below then require an error within ten buffers.
    while (flow == GST_FLOW_OK && pushed < 50)
    {
        for (uint8_t& byte : noise)
            byte = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24) & 0x0F;
        GstBuffer* buffer = gst_buffer_new_memdup(noise.data(), noise.size());
        GST_BUFFER_PTS(buffer) = pushed * 24 * GST_MSECOND;
        flow = gst_harness_push(harness, buffer);
        ++pushed;
    }
    EXPECT_EQ(GST_FLOW_ERROR, flow);
    EXPECT_LE(pushed, 10);
    gst_harness_teardown(harness);

    // Caps whose codec data is no configuration at all: refused, so not negotiated.
    GstHarness* video = gst_harness_new("dshowvideodec_h264_avc");
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=avc,parsed=true,alignment=au,width=320,height=240");
    GstBuffer* junk = gst_buffer_new_memdup("\x01\x02\x03", 3);
    // The caps take their own reference to the buffer, so the local one is released right after.
    gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, junk, nullptr);
    gst_buffer_unref(junk);
    gst_harness_set_src_caps(video, caps);
    // The length is passed explicitly because the data begins with zero bytes. Any flow other than
    // OK will do, since the point is only that data does not pass after refused caps.
    EXPECT_NE(GST_FLOW_OK, gst_harness_push(video, gst_buffer_new_memdup("\0\0\0\1\x65", 5)));
    gst_harness_teardown(video);

    // A real file with its middle overwritten ends, with or without an error, and no crash.
    const std::string damaged = file("damaged.mp4");
    std::string bytes = readAll(file("h264.mp4"));
    // Every third byte of the middle half is replaced: in a file of 4000 bytes that is 1000, 1003
    // and so on below 3000, and byte 1000 becomes 136. The start and end stay intact, where ffmpeg
    // by default puts the MP4 header and index, so the demuxer can still deliver damaged frames.
    for (std::size_t i = bytes.size() / 4; i < bytes.size() * 3 / 4; i += 3)
        bytes[i] = static_cast<char>(i * 37);
    // The temporary stream closes at the end of this statement, so all bytes are on disk before
    // the pipeline opens the file.
    std::ofstream(damaged, std::ios::binary) << bytes;
    const auto result =
        runPipeline("filesrc location=" + damaged + " ! qtdemux ! h264parse ! dshowvideodec_h264_avc ! fakesink", {},
                    30 * GST_SECOND);
    EXPECT_TRUE(result.eos || result.errorCode != 0) << result.errorText;
}

// Without decoder filters nothing registers, and decodebin decodes through the system's
// decoders as before.
TEST_F(DirectShowElementTest, WithoutFiltersNothingRegisters)
{
    if (!TranscodingTests::inChild(kNoFiltersChild))
    {
        Media::get();
        const std::string output =
            TranscodingTests::runChild(kNoFiltersChild, "", "DirectShowElementTest.WithoutFiltersNothingRegisters");
        // Looking for one passed test also catches a child that skipped the test or matched no
        // test name.
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        return;
    }
    EXPECT_FALSE(registered);
    EXPECT_FALSE(gst_plugin_dshowdecwrapper_register()) << "the search is not repeated";
    GList* features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_ELEMENT_FACTORY);
    for (GList* item = features; item; item = item->next)
        EXPECT_FALSE(g_str_has_prefix(gst_plugin_feature_get_name(item->data), "dshow"))
            << gst_plugin_feature_get_name(item->data);
    gst_plugin_feature_list_free(features);

    // Each comparison sets a hand-built chain of libav decoders against decodebin. The two calls
    // may run in either order, so they write to different files. The audio chains both end in
    // S16LE, so a different native sample format cannot cause a mismatch.
    const std::string video = "filesrc location=" + file("h264.mp4");
    EXPECT_EQ(decoded(video + " ! qtdemux ! h264parse ! avdec_h264", "explicit.raw"),
              decoded(video + " ! decodebin ! video/x-raw,format=I420", "decodebin.raw"));
    const std::string audio = "filesrc location=" + file("tone.mp3");
    EXPECT_EQ(decoded(audio + " ! mpegaudioparse ! avdec_mp3 ! audioconvert ! audio/x-raw,format=S16LE", "explicit.raw"),
              decoded(audio + " ! decodebin ! audioconvert ! audio/x-raw,format=S16LE", "decodebin.raw"));
}

} // namespace
