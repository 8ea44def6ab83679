/*
 * Runs the GStreamer helpers of the transcoder against real elements, caps and pads. The suite
 * initialises GStreamer once; the decoding test then plays generated clips through filesrc and
 * decodebin, and a pad-added handler records what the helpers say of each decoded pad in a map
 * that a mutex guards. Other tests link a few bare elements by hand, so that the upstream walk,
 * its cache and the logging groups can be checked while links and parents change. References are
 * counted by hand throughout: an element that no bin has adopted is still floating and has to be
 * sunk before it is released.
 */
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LoggingGroup.h"

#include "tests/support/CommandOutput.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Logging::LoggingContext;

namespace {

// Files made once per test program: H.264 with AAC in MP4 and in Matroska, and a bare H.264
// stream that no demuxer reads.
class Media
{
public:
    // The first caller pays for the encodes; the static is built once, even with several threads
    // calling, and its destructor removes the folder at program exit.
    static const Media& get()
    {
        static Media media;
        return media;
    }
    std::string folder, mp4, mkv, h264;

private:
    Media()
    {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/gst-util-XXXXXX";
        if (::mkdtemp(pattern))
            folder = pattern;
        mp4 = folder + "/clip.mp4";
        mkv = folder + "/clip.mkv";
        h264 = folder + "/clip.h264";
        // Ten frames at 25 frames per second make a clip of 0.4 s, enough for decodebin to expose
        // a pad and reach the end of the stream.
        const std::string video = "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240,framerate=25/1 ! openh264enc ! h264parse";
        const std::string audio = "audiotestsrc num-buffers=10 ! avenc_aac ! aacparse";
        // The muxer is named m so that the second chain, the audio, can end in "m." and link to
        // the same muxer.
        run("gst-launch-1.0 -q " + video + " ! mp4mux name=m ! filesink location=" + mp4 + " " + audio + " ! m.");
        run("gst-launch-1.0 -q " + video + " ! matroskamux name=m ! filesink location=" + mkv + " " + audio + " ! m.");
        // The byte-stream caps make h264parse write start codes instead of length prefixes, so the
        // file can be recognised without a container around it.
        run("gst-launch-1.0 -q " + video + " ! video/x-h264,stream-format=byte-stream ! filesink location=" + h264);
    }
    ~Media() { std::system(("rm -rf '" + folder + "'").c_str()); }
    // Output is discarded, so a clip that could not be made shows only later, when decodeFile gets
    // no clean end of stream.
    static void run(const std::string& command) { std::system((command + " >/dev/null 2>&1").c_str()); }
};

struct TestDecoder
{
    // GObject casts between instance and parent by address, so the parent has to be the first
    // member; the class struct below follows the same rule.
    GstElement parent;
};
struct TestDecoderClass
{
    GstElementClass parent;
};
// The macro writes test_decoder_get_type and refers to test_decoder_class_init and
// test_decoder_init by these exact names, so both must exist, even the one with nothing to do.
G_DEFINE_TYPE(TestDecoder, test_decoder, GST_TYPE_ELEMENT)
void test_decoder_class_init(TestDecoderClass* klass)
{
    // The classification makes factories of this type decoders. In ElementKinds it is what
    // separates testdec_hw from testbin_hw, whose names both end in _hw.
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test decoder", "Codec/Decoder/Video", "test", "test");
}
void test_decoder_init(TestDecoder*)
{
}

class GstUtilTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite; no factory can be looked up before gst_init.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// What decodebin's decoded pads of a file report, by caps name; run to the end of the file.
struct DecodedPad
{
    std::string streamName;
    // The answer to the same question asked again on the same pad; it has to match streamName,
    // also when that is empty.
    std::string secondLookUp;
    // Stays empty when no decoder is found upstream of the pad.
    std::string decoderFactory;
};

// Plays the file to its end and returns one entry for each caps name; a second pad with the same
// caps name would replace the first. The call blocks until the end of the stream, an error or the
// time limit.
std::map<std::string, DecodedPad> decodeFile(const std::string& path)
{
    struct State
    {
        // Pads may be added from streaming threads, so the handler writes the map under this lock.
        std::mutex mutex;
        std::map<std::string, DecodedPad> pads;
        GstElement* pipeline;
    } state;
    state.pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* decoder = gst_element_factory_make("decodebin", nullptr);
    g_object_set(source, "location", path.c_str(), nullptr);
    // The bin takes over the floating references, so source and decoder need no release of their
    // own and go with the pipeline.
    gst_bin_add_many(GST_BIN(state.pipeline), source, decoder, nullptr);
    gst_element_link(source, decoder);
    // decodebin has no source pads until it has looked into the stream, so the sinks can only be
    // linked from this signal. The unary plus turns the lambda into a plain function pointer,
    // which G_CALLBACK can cast; that rules out captures, so the state comes as user data.
    g_signal_connect(decoder, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, State* state) {
                         GstCaps* caps = gst_pad_query_caps(pad, nullptr);
                         DecodedPad found;
                         found.streamName = getPadStreamName(pad).str();
                         found.secondLookUp = getPadStreamName(pad).str();
                         // What comes back is an element, not a factory, so its factory is fetched
                         // before the name is read.
                         if (GstElement* element = findDecoderFactory(pad))
                             found.decoderFactory = GST_OBJECT_NAME(gst_element_get_factory(element));
                         {
                             std::lock_guard<std::mutex> guard(state->mutex);
                             state->pads[getCapsName(caps).str()] = found;
                         }
                         gst_caps_unref(caps);
                         // Each decoded pad gets a sink of its own: an unlinked pad would stop the
                         // stream with an error, and the pipeline reports the end only after its
                         // sinks have seen it.
                         GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                         gst_bin_add(GST_BIN(state->pipeline), sink);
                         // The pipeline is already changing state when the sink joins it, so the
                         // sink must catch up by itself. Linked while still in NULL, it would
                         // refuse the first data as flushing.
                         gst_element_sync_state_with_parent(sink);
                         GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
                         gst_pad_link(pad, sinkPad);
                         gst_object_unref(sinkPad);
                     }),
                     &state);
    gst_element_set_state(state.pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(state.pipeline);
    // Returns null after 60 s without either message, which is why the check below tests the
    // pointer before the type.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) << path;
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    // Going to NULL stops the streaming threads. After this no handler can touch the local state,
    // so the map may be read without the lock, and the elements may be released.
    gst_element_set_state(state.pipeline, GST_STATE_NULL);
    gst_object_unref(state.pipeline);
    return state.pads;
}

TEST_F(GstUtilTest, DescribeCapsShortensTheText)
{
    // The four bytes are never filled in: only the presence of a buffer shows in the text, as
    // "codec_data=buffer".
    GstBuffer* codecData = gst_buffer_new_allocate(nullptr, 4, nullptr);
    GstCaps* h264 = gst_caps_new_simple("video/x-h264", "codec_data", GST_TYPE_BUFFER, codecData, "width", G_TYPE_INT, 1280,
                                        "height", G_TYPE_INT, 720, "framerate", GST_TYPE_FRACTION, 25, 1, nullptr);
    // The caps hold their own reference to the buffer.
    gst_buffer_unref(codecData);
    const std::string before = capsToString(h264).str();
    // Width, height and framerate get short names and lose their types: 1280 by 720 at 25/1
    // becomes w=1280,h=720,fps=25/1.
    EXPECT_EQ(describeCaps(h264).str(), "video/x-h264,w=1280,h=720,fps=25/1,codec_data=buffer");
    EXPECT_EQ(capsToString(h264).str(), before) << "the caps themselves stay as they were";
    gst_caps_unref(h264);

    GstCaps* raw = gst_caps_from_string("audio/x-raw,format=(string)F32LE,rate=(int)44100,channels=(int)2,gain=(float)0.5");
    // The string and int types are dropped, but the float keeps its "(float)" mark.
    EXPECT_EQ(describeCaps(raw).str(), "audio/x-raw,format=F32LE,rate=44100,channels=2,gain=(float)0.5");
    gst_caps_unref(raw);

    EXPECT_EQ(describeCaps(nullptr).str(), "");
    GstPad* pad = gst_pad_new("floating", GST_PAD_SRC);
    EXPECT_EQ(describePadCaps(pad).str(), "ANY");  // no current caps: the query answers
    gst_object_unref(pad);
}

TEST_F(GstUtilTest, CapsNamesAndKinds)
{
    struct Case { const char* caps; bool audio; bool video; };
    // The kind is not simply the part before the slash: image/jpeg counts as video while image/png
    // does not, and text and subpictures are neither.
    const Case cases[] = {
        {"audio/mpeg", true, false},
        {"video/x-h264", false, true},
        {"image/jpeg", false, true},
        {"image/png", false, false},
        {"text/x-raw", false, false},
        {"subpicture/x-dvd", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.caps);
        GstCaps* caps = gst_caps_from_string(c.caps);
        EXPECT_EQ(getCapsName(caps).str(), c.caps);
        EXPECT_EQ(isAudioCaps(caps), c.audio);
        EXPECT_EQ(isVideoCaps(caps), c.video);
        gst_caps_unref(caps);
    }
    // Empty caps have no first structure to take a name from, so the helpers must notice this
    // before they ask for one.
    GstCaps* empty = gst_caps_new_empty();
    EXPECT_EQ(getCapsName(empty).str(), "");
    EXPECT_FALSE(isVideoCaps(empty));
    gst_caps_unref(empty);
    EXPECT_EQ(getCapsName(nullptr).str(), "");
}

TEST_F(GstUtilTest, ShortCodecNames)
{
    struct Case { const char* description; const char* shortName; };
    // Whole names are matched first and by case: "MPEG Audio" becomes "AAC" and not "MPEG", and
    // "matroska" in small letters is left alone. Otherwise a trailing "audio" or "video" goes,
    // whatever its case, unless it is the whole text. "Windows Media Video" is shortened at the
    // front, so "9 Screen" survives.
    const Case cases[] = {
        {"Matroska", "MKV"},
        {"matroska", "matroska"},
        {"Quicktime", "MP4"},
        {"MPEG Audio", "AAC"},
        {"video/x-apple-intermediate-codec", "Apple Intermediate"},
        {"Theora Video", "Theora"},
        {"Something VIDEO", "Something"},
        {"Opus audio", "Opus"},
        {"Windows Media Video 9 Screen", "WMV 9 Screen"},
        {"H.264 (High Profile)", "H.264 (High Profile)"},
        {"video", "video"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getShortCodecName(c.description).str(), c.shortName) << c.description;

    // GStreamer's own descriptions of real container types.
    GstCaps* quicktime = gst_caps_from_string("video/quicktime");
    EXPECT_EQ(getShortCodecName(getCodecDescription(quicktime)).str(), "MP4");
    gst_caps_unref(quicktime);
    GstCaps* matroska = gst_caps_from_string("video/x-matroska");
    EXPECT_EQ(getShortCodecName(getCodecDescription(matroska)).str(), "MKV");
    gst_caps_unref(matroska);
    GstCaps* unknown = gst_caps_from_string("application/x-nothing-known");
    // The wording for an unknown type is GStreamer's own, so the test asks only that there is
    // some.
    EXPECT_NE(getCodecDescription(unknown).str(), "");
    gst_caps_unref(unknown);
}

TEST_F(GstUtilTest, DecodedPadsNameTheirDemuxerStreamAndDecoder)
{
    const Media& media = Media::get();
    for (const std::string& file : {media.mp4, media.mkv})
    {
        SCOPED_TRACE(file);
        auto pads = decodeFile(file);
        // Has to come before the lookups: operator[] would quietly add an empty entry for a
        // missing stream.
        ASSERT_EQ(pads.size(), 2u);
        const DecodedPad& video = pads["video/x-raw"];
        const DecodedPad& audio = pads["audio/x-raw"];
        EXPECT_EQ(video.streamName, "video_0");
        EXPECT_EQ(video.secondLookUp, "video_0");
        EXPECT_EQ(audio.streamName, "audio_0");
        // Which H.264 decoder decodebin picks depends on the installed plugins, so its name is
        // only required to belong to a decoder factory. For AAC the test expects one particular
        // decoder.
        GstElementFactory* factory = gst_element_factory_find(video.decoderFactory.c_str());
        ASSERT_NE(factory, nullptr) << video.decoderFactory;
        EXPECT_TRUE(isDecoderFactory(factory));
        gst_object_unref(factory);
        EXPECT_EQ(audio.decoderFactory, "avdec_aac");
    }

    // A bare stream, read by a parser alone, has no demuxer upstream.
    auto pads = decodeFile(media.h264);
    ASSERT_EQ(pads.size(), 1u);
    EXPECT_EQ(pads["video/x-raw"].streamName, "");
    EXPECT_EQ(pads["video/x-raw"].secondLookUp, "");
    // The decoder is found even though there is no stream name: the two lookups do not depend on
    // each other.
    EXPECT_NE(pads["video/x-raw"].decoderFactory, "");
}

TEST_F(GstUtilTest, StreamNameIsKeptUntilThePadGoes)
{
    GstElement* demuxer = gst_element_factory_make("qtdemux", nullptr);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    // Sinking makes the test the owner of both elements, as no bin will hold them.
    gst_object_ref_sink(demuxer);
    gst_object_ref_sink(queue);
    GstPad* demuxerPad = gst_pad_new("video_7", GST_PAD_SRC);
    gst_pad_set_active(demuxerPad, TRUE);
    // The element takes over the pad's floating reference, so demuxerPad is not released here and
    // stays valid as long as the demuxer does.
    gst_element_add_pad(demuxer, demuxerPad);
    GstPad* queueSink = gst_element_get_static_pad(queue, "sink");
    GstPad* queueSrc = gst_element_get_static_pad(queue, "src");
    ASSERT_EQ(gst_pad_link(demuxerPad, queueSink), GST_PAD_LINK_OK);

    // The walk goes from the queue's source pad through the queue to its sink pad, over the link,
    // and ends at the pad of the demuxer, whose name is the answer.
    EXPECT_EQ(getPadStreamName(queueSrc).str(), "video_7");
    EXPECT_EQ(getPadStreamName(demuxerPad).str(), "video_7");
    // With the link gone a new walk from the queue could not reach qtdemux, so the same answer
    // afterwards can only have been remembered.
    gst_pad_unlink(demuxerPad, queueSink);
    EXPECT_EQ(getPadStreamName(queueSrc).str(), "video_7") << "served from the cache";

    gst_object_unref(queueSink);
    gst_object_unref(queueSrc);
    gst_object_unref(queue);
    gst_object_unref(demuxer);
}

// Pads finalised on one thread while another walks upstream through them: the finalisation
// takes the cache's lock, so the walk must not drop its last reference while holding it.
TEST_F(GstUtilTest, PadsFinalisedDuringAnotherThreadsWalk)
{
    // Whether the two threads really meet depends on scheduling, hence the many rounds. A deadlock
    // would show as a test that never ends.
    for (int round = 0; round < 200; ++round)
    {
        GstElement* demuxer = gst_element_factory_make("matroskademux", nullptr);
        GstElement* upstream = gst_element_factory_make("identity", nullptr);
        GstElement* downstream = gst_element_factory_make("identity", nullptr);
        for (GstElement* element : {demuxer, upstream, downstream})
            gst_object_ref_sink(element);
        GstPad* demuxerPad = gst_pad_new("audio_3", GST_PAD_SRC);
        gst_element_add_pad(demuxer, demuxerPad);
        gst_element_link_pads(demuxer, "audio_3", upstream, "sink");
        gst_element_link(upstream, downstream);
        GstPad* upstreamSrc = gst_element_get_static_pad(upstream, "src");
        getPadStreamName(upstreamSrc);  // cached, with its notification on the pad
        GstPad* downstreamSrc = gst_element_get_static_pad(downstream, "src");

        // The result is ignored: depending on when the unlink happens, the walk may or may not
        // still reach the demuxer.
        std::thread walker([&] { getPadStreamName(downstreamSrc); });
        // Unlinking and releasing while the walker runs means the last reference to a pad may be
        // dropped on either thread.
        gst_element_unlink(upstream, downstream);
        gst_object_unref(upstreamSrc);
        gst_object_unref(upstream);
        gst_object_unref(demuxer);
        // The walker uses downstreamSrc by reference, so it must have ended before that pad is
        // released.
        walker.join();

        gst_object_unref(downstreamSrc);
        gst_object_unref(downstream);
    }
    // Getting here is the whole check; there is no value to compare.
    SUCCEED();
}

TEST_F(GstUtilTest, ElementKinds)
{
    struct Case { const char* factory; bool decoder; bool demuxer; };
    // decodebin counts as a decoder although it is a bin, while a parser and an encoder are
    // neither decoder nor demuxer.
    const Case cases[] = {
        {"avdec_h264", true, false}, {"h264parse", false, false}, {"qtdemux", false, true},
        {"matroskademux", false, true}, {"decodebin", true, false}, {"avenc_ac3", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.factory);
        GstElementFactory* factory = gst_element_factory_find(c.factory);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(isDecoderFactory(factory), c.decoder);
        EXPECT_FALSE(isHardwareDecoderFactory(factory));
        GstElement* element = gst_element_factory_create(factory, nullptr);
        EXPECT_EQ(isDemuxerFactory(element), c.demuxer);
        // A new element is floating; sinking it first turns that into a real reference, which the
        // unref then gives back.
        gst_object_unref(gst_object_ref_sink(element));
        gst_object_unref(factory);
    }
    GstBus* bus = gst_bus_new();
    // A bus is a GstObject but not a GstElement. The cast only satisfies the compiler, so the
    // helper has to check the type at run time.
    EXPECT_FALSE(isDemuxerFactory(reinterpret_cast<GstElement*>(bus)));
    gst_object_unref(bus);
    GstElement* bin = gst_bin_new(nullptr);  // made without a factory
    EXPECT_FALSE(isDemuxerFactory(bin));
    gst_object_unref(gst_object_ref_sink(bin));

    // Decoders registered for the test, one named like a hardware decoder; and a bin so named.
    static std::once_flag once;
    // The registry belongs to the whole process, so the plugin is registered once even if the test
    // is repeated in one run.
    std::call_once(once, [] {
        gst_plugin_register_static(
            GST_VERSION_MAJOR, GST_VERSION_MINOR, "testhwdecoders", "test", +[](GstPlugin* plugin) -> gboolean {
                // Rank NONE keeps decodebin from choosing these elements by itself, which matters
                // as the decoding test may run in the same process.
                return gst_element_register(plugin, "testdec_hw", GST_RANK_NONE, test_decoder_get_type()) &&
                       gst_element_register(plugin, "testdec", GST_RANK_NONE, test_decoder_get_type()) &&
                       gst_element_register(plugin, "testbin_hw", GST_RANK_NONE, gst_bin_get_type());
            }, "1.0", "LGPL", "test", "test", "test");
    });
    // Both conditions count: testdec is a decoder without the name, testbin_hw has the name but is
    // no decoder.
    for (auto [name, hardware] : {std::pair{"testdec_hw", true}, {"testdec", false}, {"testbin_hw", false}})
    {
        GstElementFactory* factory = gst_element_factory_find(name);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(isHardwareDecoderFactory(factory), hardware) << name;
        gst_object_unref(factory);
    }
}

TEST_F(GstUtilTest, Ac3EncoderIsLibavs)
{
    GstElement* encoder = createAc3Encoder();
    ASSERT_NE(encoder, nullptr);
    // Pins the implementation and not just the format, as other plugins may offer AC-3 encoders
    // too.
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(encoder)), "avenc_ac3");
    gst_object_unref(gst_object_ref_sink(encoder));
    EXPECT_TRUE(isAc3EncoderAvailable());
}

TEST_F(GstUtilTest, StructureFieldsBecomeProperties)
{
    // The fields need different treatment: an int and a boolean that fit as they are, a nick to
    // turn into an enum value, a string to parse as a 64-bit number, and a field with no matching
    // property, which must not stop the others.
    GstStructure* settings = gst_structure_from_string(
        "settings, num-buffers=(int)7, pattern=(string)ball, is-live=(boolean)true, timestamp-offset=(string)12, no-such=(int)1",
        nullptr);
    ASSERT_NE(settings, nullptr);
    GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
    applyStructureAsProperties(settings, G_OBJECT(source));
    gint buffers = 0;
    gint pattern = 0;
    gboolean live = FALSE;
    // g_object_get writes through untyped pointers, so each variable must have exactly the width
    // of its property.
    gint64 offset = 0;
    g_object_get(source, "num-buffers", &buffers, "pattern", &pattern, "is-live", &live, "timestamp-offset", &offset, nullptr);
    EXPECT_EQ(buffers, 7);
    EXPECT_EQ(pattern, 18);  // the nick "ball"
    EXPECT_TRUE(live);
    EXPECT_EQ(offset, 12);
    gst_object_unref(gst_object_ref_sink(source));
    gst_structure_free(settings);
}

// The avcC caps of a real encode, as h264parse gives them.
GstCaps* encodedAvcCaps()
{
    // Asking for stream-format=avc makes h264parse put the parameter sets into codec_data, the
    // record that the test needs.
    GstElement* pipeline = gst_parse_launch("videotestsrc num-buffers=1 ! video/x-raw,width=320,height=240 ! openh264enc ! "
                                            "h264parse ! video/x-h264,stream-format=avc ! fakesink name=sink",
                                            nullptr);
    // PAUSED is enough: the sink reaches it once the first buffer has arrived, and the caps travel
    // ahead of that buffer. The wait below is needed because the change is asynchronous.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    // Gives a reference that outlives the pipeline, or null when nothing was negotiated, which the
    // caller checks.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return caps;
}

TEST_F(GstUtilTest, H264ReferenceFramesFromTheRecord)
{
    GstCaps* parsed = encodedAvcCaps();
    ASSERT_NE(parsed, nullptr);
    GstStructure* original = gst_caps_get_structure(parsed, 0);
    const std::string level = gst_structure_get_string(original, "level");
    const std::string profile = gst_structure_get_string(original, "profile");

    // What h264parse read is taken away; the helper reads it again from codec_data.
    GstCaps* caps = gst_caps_copy(parsed);
    gst_structure_remove_fields(gst_caps_get_structure(caps, 0), "level", "profile", nullptr);
    // The result is released separately from the input, and caps is used again below.
    GstCaps* completed = h264NumRefFrames(caps);
    GstStructure* structure = gst_caps_get_structure(completed, 0);
    gint refs = -1;
    EXPECT_TRUE(gst_structure_get_int(structure, "num-ref-frames", &refs));
    // The exact number is up to the encoder, so only a lower limit is checked here; later it
    // serves as the reference value.
    EXPECT_GE(refs, 1);
    // A missing field gives null; the empty string in its place makes a failed check instead of a
    // crash.
    EXPECT_EQ(gst_structure_get_string(structure, "level") ?: "", level);
    EXPECT_EQ(gst_structure_get_string(structure, "profile") ?: "", profile);
    gst_caps_unref(completed);

    // Constraint flags (byte 2) with the six high bits set do not pass for the length size.
    GstBuffer* record = gst_buffer_copy_deep(gst_value_get_buffer(gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data")));
    // 0xFC is 1111 1100. In an avcC record byte 4 also has its six high bits set, with the length
    // size minus one in the low two, so a reader that searches for this pattern would stop two
    // bytes early.
    guint8 flags = 0xFC;
    // Writes into a deep copy, as copied caps still share the buffer of the original.
    gst_buffer_fill(record, 2, &flags, 1);
    GstCaps* flagged = gst_caps_copy(caps);
    gst_caps_set_simple(flagged, "codec_data", GST_TYPE_BUFFER, record, nullptr);
    gst_buffer_unref(record);
    completed = h264NumRefFrames(flagged);
    gint flaggedRefs = -1;
    EXPECT_TRUE(gst_structure_get_int(gst_caps_get_structure(completed, 0), "num-ref-frames", &flaggedRefs));
    EXPECT_EQ(flaggedRefs, refs);
    gst_caps_unref(completed);
    gst_caps_unref(flagged);

    // A record cut inside its parameter set, and caps without a record, stay as they were.
    GstBuffer* cut = gst_buffer_copy_region(gst_value_get_buffer(gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data")),
                                            GST_BUFFER_COPY_MEMORY, 0, 10);
    GstCaps* shortened = gst_caps_copy(caps);
    // Five fixed bytes, the set count and a two-byte length take 8 of the 10 bytes, so only two
    // bytes of the parameter set remain.
    gst_caps_set_simple(shortened, "codec_data", GST_TYPE_BUFFER, cut, nullptr);
    gst_buffer_unref(cut);
    completed = h264NumRefFrames(shortened);
    EXPECT_TRUE(gst_caps_is_equal(completed, shortened));
    gst_caps_unref(completed);
    gst_caps_unref(shortened);
    GstCaps* bare = gst_caps_from_string("video/x-h264,width=320");
    completed = h264NumRefFrames(bare);
    EXPECT_TRUE(gst_caps_is_equal(completed, bare));
    gst_caps_unref(completed);
    gst_caps_unref(bare);

    gst_caps_unref(caps);
    gst_caps_unref(parsed);
}

TEST_F(GstUtilTest, RequestPadsAndBuffers)
{
    GstElement* queue = gst_element_factory_make("multiqueue", nullptr);
    GstPad* request = nullptr;
    GstPad* internal = nullptr;
    // multiqueue creates a source pad together with each requested sink pad; that partner is what
    // comes back as internal.
    requestSinkPad(queue, &request, &internal);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(GST_PAD_DIRECTION(internal), GST_PAD_SRC);
    // Hands the pad back to the element; the references the test got are dropped separately.
    gst_element_release_request_pad(queue, request);
    gst_object_unref(request);
    gst_object_unref(internal);
    gst_object_unref(gst_object_ref_sink(queue));

    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Both variables still hold the old addresses from the multiqueue, so null proves that the
    // helper resets them when an element has no sink pad to request.
    requestSinkPad(sink, &request, &internal);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(internal, nullptr);
    gst_object_unref(gst_object_ref_sink(sink));

    // The zero in the middle shows that the copy goes by size and not by string length; 7 leaves
    // out the terminator.
    const char bytes[] = "abc\0def";
    GstBuffer* buffer = gst_buffer_new_memdup(bytes, 7);
    auto copy = bufferFromGstBuffer(buffer);
    // Released before the copy is read, so the copy must not lean on the buffer's memory.
    gst_buffer_unref(buffer);
    ASSERT_EQ(copy.getSize(), 7u);
    EXPECT_EQ(std::string(copy.getBytes().begin(), copy.getBytes().end()), std::string(bytes, 7));
}

TEST_F(GstUtilTest, RemovedElementsLoseTheGroup)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    LoggingContext context("offline", reinterpret_cast<void*>(3));
    // Set while the pipeline is still empty, so the elements below can get the group only through
    // being added.
    setLoggingGroup(pipeline, context);
    GstElement* inner = gst_bin_new(nullptr);
    GstElement* deeper = gst_bin_new(nullptr);
    GstElement* leaf = gst_element_factory_make("identity", nullptr);
    gst_bin_add(GST_BIN(pipeline), inner);
    gst_bin_add(GST_BIN(inner), deeper);
    gst_bin_add(GST_BIN(deeper), leaf);
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(leaf)), context) << "added later, at any depth";

    // Removal drops the parent's reference; without this one the whole branch would be destroyed.
    gst_object_ref(inner);
    gst_bin_remove(GST_BIN(pipeline), inner);
    // Starts as true, so the false expected below has to come from the helper.
    bool found = true;
    for (GstElement* element : {inner, deeper, leaf})
    {
        EXPECT_EQ(getLoggingGroup(GST_OBJECT(element), &found), LoggingContext());
        EXPECT_FALSE(found);
    }
    // Back in the pipeline, it belongs to it again.
    gst_bin_add(GST_BIN(pipeline), inner);
    // The pipeline owns the bin again, so the extra reference can go.
    gst_object_unref(inner);
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(leaf)), context);

    // Removed from deep inside.
    gst_object_ref(leaf);
    gst_bin_remove(GST_BIN(deeper), leaf);
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(leaf), &found), LoggingContext());
    EXPECT_FALSE(found);
    // Only the removed leaf loses the group; the bin it left is still in the pipeline.
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(deeper)), context);
    gst_object_unref(leaf);
    gst_object_unref(pipeline);
}

} // namespace
