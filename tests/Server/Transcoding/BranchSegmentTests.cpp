// The branch segments over decoded and encoded pads of real pipelines (H.264 through the Vorkast
// program of the build): what ffprobe reads from the muxed output, and how the chains are wired.

#include "DecoderHarness.h"
#include "StartGStreamer.h"
#include "SegmentStandIns.h"
#include "TranscodingHome.h"
#include "tests/support/CommandOutput.h"

#include "Server/Transcoding/AudioSegment.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PassthroughSegments.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSStyle.h"
#include "Server/Transcoding/SubtitleSegments.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoSegment.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <memory>
#include <sstream>

namespace {

using Ombrik::Foundation::AutoPtr;
using namespace Ombrik::Talveen::Transcoding;
using Options = BaseGstTranscoder::Options;

std::string run(const std::string& command)
{
    return Ombrik::TestSupport::commandOutput(command);
}

// key=value lines of ffprobe for the first stream (or the frames with -show_frames).
std::string probe(const std::string& file, const std::string& entries, const std::string& extra = "")
{
    // The chosen output format prints bare key=value lines without section markers, which is the
    // form field() reads.
    return run("ffprobe -v error " + extra + " -select_streams 0 -show_entries " + entries + " -of default=nw=1 '" + file + "'");
}

// Returns the value of the first line with this key, so "width" on "width=320" gives "320". A
// missing key gives an empty string, which makes the caller's comparison fail with a readable
// message.
std::string field(const std::string& text, const std::string& key)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // Searching backwards from position 0 can match only at the very start, so a key that
        // merely ends in the wanted word is not taken.
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "";
}

// Keeps the order of the segment's element list, so tests can compare a whole chain at once and
// not only the presence of its parts. The factory is borrowed from the element, and its name is
// copied.
std::vector<std::string> factoriesOf(BasePipelineSegment& segment)
{
    std::vector<std::string> names;
    for (GstElement* element : *segment.getElements())
        names.push_back(GST_OBJECT_NAME(gst_element_get_factory(element)));
    return names;
}

bool hasFactory(BasePipelineSegment& segment, const std::string& name)
{
    for (const auto& factory : factoriesOf(segment))
    {
        if (factory == name)
            return true;
    }
    return false;
}

// Returns the first match as a borrowed pointer, valid only while the segment's elements live. In
// a chain with several "bufferskip" elements the later ones have to be reached by position.
GstElement* elementOf(BasePipelineSegment& segment, const std::string& factory)
{
    for (GstElement* element : *segment.getElements())
    {
        if (factory == GST_OBJECT_NAME(gst_element_get_factory(element)))
            return element;
    }
    return nullptr;
}

class BranchSegmentTest : public ::testing::Test
{
protected:
    // The real "vorkast", which starts the Vorkast program of the build.
    static void SetUpTestSuite()
    {
        // Made before the Vorkast client starts, so removed only after it has stopped.
        static TranscodingTests::TranscodingHome home;
        DecoderTests::startEnvironment();
        static std::once_flag once;
        std::call_once(once, [] { SegmentTests::registerStandIns(); });
        // A writable array rather than a literal, since mkdtemp replaces the X characters in
        // place.
        char pattern[] = "/tmp/branch-segments-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + folder + "'").c_str()); }

    // A Matroska file made once per name by the ffmpeg arguments, in the suite's folder (a new
    // one each time the suite runs).
    static std::string media(const std::string& name, const std::string& arguments)
    {
        static std::set<std::string> made;
        const std::string path = folder + "/" + name + ".mkv";
        // The insert succeeds only the first time a path is seen, so tests that ask for the same
        // source share one file. The path is recorded before ffmpeg runs, so a failed command is
        // reported once and not tried again.
        if (made.insert(path).second)
        {
            EXPECT_EQ(0, std::system(("ffmpeg -v error -y " + arguments + " '" + path + "'").c_str())) << arguments;
        }
        return path;
    }
    static std::string video(int width, int height, int rate, double seconds)
    {
        // The length goes into the name in tenths of a second, as a file name should not depend on
        // how a double is printed: 320x240 at 25 for 2 s becomes "v320x240-25-20".
        const std::string name = "v" + std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(rate) + "-" + std::to_string(int(seconds * 10));
        // The key-frame distance equals the frame rate, so a key frame comes at least once a
        // second.
        return media(name, "-f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(rate) +
                               ":duration=" + std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g " + std::to_string(rate));
    }
    static std::string interlaced()
    {
        // Encodes with interlaced tools and marks the top field as first, which gives the
        // deinterlacing rows a source that is flagged as interlaced.
        return media("interlaced", "-f lavfi -i testsrc=size=720x576:rate=25:duration=2 -c:v libx264 -preset ultrafast -flags +ilme+ildct "
                                   "-x264opts tff=1 -field_order tt");
    }
    static std::string audio(int channels, int rate, const std::string& codec = "flac")
    {
        // The sine source is brought to the wanted number of channels by ffmpeg. FLAC is the
        // default codec, so the transcoding tests start from lossless audio.
        return media("a" + std::to_string(channels) + "-" + std::to_string(rate) + "-" + codec,
                     "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=2 -ac " + std::to_string(channels) +
                         " -c:a " + codec);
    }
    std::string output(const std::string& name) { return folder + "/" + name; }

    static std::string folder;
};

std::string BranchSegmentTest::folder;


using Factory = std::function<AutoPtr<BranchPipelineSegment>(GstBin*, GstPad*, const AutoPtr<Topology::Branch>&)>;

// cachedfilesrc, the decoder and one branch segment whose output runs into the tail (a
// description whose first element's sink pad is free), until the end of stream.
class SegmentRun : public Decoder::Delegate
{
public:
    // The source element and the file go to the harness, which owns the pipeline and the decoder.
    // The delegate is set before play(), so no pad can appear unnoticed.
    SegmentRun(const std::string& file, const AutoPtr<Topology>& topology, Factory factory, const std::string& tail)
        : factory(std::move(factory)), tail(tail), harness("cachedfilesrc", file, topology, false)
    {
        harness.decoder->setDelegate(this);
    }
    // The order matters: the NULL state stops the streaming threads, so no callback can arrive
    // while the delegate is taken away, and the segment is released while the pipeline it belongs
    // to still exists. It also closes the output file, which is why tests end this object's scope
    // before they run ffprobe.
    ~SegmentRun()
    {
        gst_element_set_state(harness.pipeline, GST_STATE_NULL);
        harness.decoder->setDelegate(nullptr);
        segment = nullptr;
    }

    // Plays to the end; false (with the reason added) on an error or a failed segment.
    bool play()
    {
        harness.play();
        // The two results are reported separately: a segment that could not be built leaves its
        // reason in failure, while a pipeline error shows up as a missing end of stream with the
        // harness's texts.
        const bool ended = harness.waitForEos();
        EXPECT_TRUE(failure.empty()) << failure;
        EXPECT_TRUE(ended) << harness.errorTexts();
        return ended && failure.empty();
    }

    void setEndTime(std::int64_t) override {}
    // Called by the decoder when it exposes a pad. Builds the segment with the test's factory,
    // then adds the tail to the same pipeline and links the segment's output to it.
    void padAdded(GstPad* pad, AutoPtr<Topology::Branch> branch) override
    {
        try
        {
            // An exception is turned into text here instead of being passed up through the
            // decoder's callback; play() reports it later on the test thread.
            segment = factory(GST_BIN(harness.pipeline), pad, branch);
        }
        catch (const std::exception& error)
        {
            failure = error.what();
            return;
        }
        GError* error = nullptr;
        // TRUE makes the parser expose unlinked pads as ghost pads, so the free input of the first
        // element becomes the bin's "sink" pad.
        GstElement* bin = gst_parse_bin_from_description(tail.c_str(), TRUE, &error);
        if (!bin)
        {
            failure = error ? error->message : "tail";
            g_clear_error(&error);
            return;
        }
        gst_bin_add(GST_BIN(harness.pipeline), bin);
        // The pipeline is already on its way to playing when the pad appears, and elements added
        // late do not follow by themselves. Without this the tail would refuse the first buffers.
        gst_element_sync_state_with_parent(bin);
        GstPad* sink = gst_element_get_static_pad(bin, "sink");
        const GstPadLinkReturn linked = gst_pad_link(segment->getSrcPad(), sink);
        if (linked != GST_PAD_LINK_OK)
            failure = std::string("tail not linked: ") + gst_pad_link_get_name(linked);
        gst_object_unref(sink);
    }
    void noMorePads() override {}
    void removeElements() override {}
    void unknownType(GstPad*, GstCaps*) override {}
    void streamReady(GstPad*, AutoPtr<Topology::Stream>) override {}

    Factory factory;
    std::string tail;
    DecoderTests::Harness harness;
    AutoPtr<BranchPipelineSegment> segment;
    // Empty means that nothing has failed. Written in padAdded and checked by play() after the
    // wait.
    std::string failure;
};

// A topology with one stream of the given demuxer name and one branch of the profile.
AutoPtr<Topology::Branch> branchIn(const AutoPtr<Topology>& topology, const std::string& streamName, const AutoPtr<Profile>& profile)
{
    // The branch is also attached to a stream of the topology, because the segment constructors
    // throw for a branch that belongs to none.
    AutoPtr<Topology::Branch> branch = new Topology::Branch(profile);
    DecoderTests::addStream(*topology, streamName, {branch});
    return branch;
}

std::string tsTail(const std::string& file, const std::string& parser = "")
{
    // With a parser this gives, for example, "queue ! h264parse ! mpegtsmux ! filesink
    // location=x.ts". The queue offers the free sink pad and moves muxing to a thread of its own.
    return "queue " + (parser.empty() ? "" : "! " + parser + " ") + "! mpegtsmux ! filesink location=" + file;
}

using SegmentTests::CapsPad;

// An empty pipeline for tests that only look at how a segment is wired. It is never set to play,
// so what these tests see comes from the constructors alone.
struct Pipeline
{
    Pipeline() : element(gst_pipeline_new(nullptr)) {}
    ~Pipeline() { gst_object_unref(element); }
    GstBin* bin() { return GST_BIN(element); }
    // Zero after a constructor has thrown means that it took back every element it had already
    // added.
    int children() { return static_cast<int>(GST_BIN_NUMCHILDREN(element)); }
    GstElement* element;
};

AutoPtr<Topology::Branch> videoBranch(const AutoPtr<Topology>& topology, std::int32_t rate)
{
    // One number serves as both arguments of the profile. Each call adds another "video_0" stream,
    // so tests call it once per topology for each segment they want.
    return branchIn(topology, "video_0", new VideoTranscodingProfile(rate, rate));
}

// ---------------------------------------------------------------------------------------------
// Video transcoding

struct VideoCase
{
    const char* name;
    int width, height, rate;
    double seconds;
    bool interlacedSource;
    // In bits per second: the row named 150 kbit/s has 150000.
    std::int32_t requestedRate;
    int deinterlaceMode;
    // A width of 0 leaves the size unchecked.
    int expectedWidth, expectedHeight;
    double expectedFps; // frames counted over the source's length
    bool forcedLog;
    // Otherwise 1 expects drop-only to be set and 0 expects it to be off.
    int dropOnly; // -1 when there is no probing videorate
};

// Encodes a source through a VideoSegment for each row and judges the result twice: by element
// properties while the pipeline still exists, and by ffprobe on the finished file.
TEST_F(BranchSegmentTest, VideoChainsGiveWhatFfprobeReads)
{
    // The rows come in pairs around a limit. 25/1 at 150 kbit/s is brought down to 15/1, while a
    // source already at 15/1 stays and logs nothing. The interlaced source has 25 frames a second:
    // when scaled, only top fields are kept and 25 x 2 s gives 50 frames; unscaled, both fields
    // become frames and 50 x 2 s gives 100.
    const VideoCase cases[] = {
        {"1080p into the 2000 box", 1920, 1080, 25, 1, false, 2000000, 0, 1280, 720, 25, false, 0},
        {"150 kbit/s forces 15/1", 320, 240, 25, 2, false, 150000, 0, 320, 240, 15, true, -1},
        {"a 15/1 source is not forced", 320, 240, 15, 2, false, 150000, 0, 320, 240, 15, false, 0},
        {"60/1 drops only", 320, 240, 60, 1, false, 2000000, 0, 320, 240, 60, false, 1},
        {"30/1 does not", 320, 240, 30, 1, false, 2000000, 0, 320, 240, 30, false, 0},
        {"interlaced, scaled: top fields", 720, 576, 25, 2, true, 700000, 1, 0, 0, 25, false, 0},
        {"interlaced, not scaled: both fields", 720, 576, 25, 2, true, 2000000, 1, 720, 576, 50, false, 1},
    };
    for (const VideoCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TranscodingTests::RecordingSink& log = TranscodingTests::recordingSink("transcoding.segment");
        // Empties the sink, so that the messages read at the end come from this row only.
        log.take();
        const std::string source = c.interlacedSource ? interlaced() : video(c.width, c.height, c.rate, c.seconds);
        // The distance from the start of the table is the row number, which gives each row its own
        // output file.
        const std::string out = output(std::string("video-") + std::to_string(&c - cases) + ".ts");
        AutoPtr<Topology> topology = new Topology;
        // The returned branch is not needed: the topology keeps it, and the decoder hands it to
        // the factory.
        videoBranch(topology, c.requestedRate);
        Options options;
        options.deinterlaceMode = c.deinterlaceMode;
        GstElement* videorate = nullptr;
        {
            SegmentRun pipeline(
                source, topology,
                [&](GstBin* parent, GstPad* pad, const AutoPtr<Topology::Branch>& branch) {
                    AutoPtr<VideoSegment> segment = new VideoSegment(parent, pad, branch, options);
                    return AutoPtr<BranchPipelineSegment>(segment);
                },
                tsTail(out, "h264parse"));
            ASSERT_TRUE(pipeline.play());
            // Looked up inside the scope because the element disappears with the pipeline.
            videorate = elementOf(*pipeline.segment, "videorate");
            if (c.dropOnly >= 0 && videorate)
            {
                gboolean dropOnly = FALSE;
                g_object_get(videorate, "drop-only", &dropOnly, nullptr);
                EXPECT_EQ(c.dropOnly == 1, dropOnly == TRUE);
            }
            if (c.deinterlaceMode == 1)
            {
                EXPECT_TRUE(hasFactory(*pipeline.segment, "deinterlace"));
            }
        }

        // Counting makes ffprobe decode the stream; without it the number of read frames is not
        // filled in.
        const std::string stream = probe(out, "stream=codec_name,width,height,field_order,nb_read_frames", "-count_frames");
        EXPECT_EQ("h264", field(stream, "codec_name"));
        if (c.expectedWidth)
        {
            EXPECT_EQ(std::to_string(c.expectedWidth), field(stream, "width"));
            EXPECT_EQ(std::to_string(c.expectedHeight), field(stream, "height"));
        }
        if (c.interlacedSource)
        {
            EXPECT_EQ("progressive", field(stream, "field_order"));
        }
        // Three frames of tolerance absorb what rate conversion does at the ends, yet keep the
        // cases apart: the forced row expects 15 x 2 = 30 frames, far from the 50 of its source.
        const double frames = std::atof(field(stream, "nb_read_frames").c_str());
        EXPECT_NEAR(c.expectedFps * c.seconds, frames, 3) << stream;
        bool forced = false;
        // Only the start of the message is compared, as the rest depends on the rate.
        for (const auto& message : log.take())
            forced |= message.second.rfind("Forcing framerate to ", 0) == 0;
        EXPECT_EQ(c.forcedLog, forced);
    }
}

// Mode 3 must replace the deinterlacer by "ivtc", not add it to the chain. The caps describe
// 480-line video at 30000/1001, the usual rate of telecined film.
TEST_F(BranchSegmentTest, InverseTelecinePlacesIvtc)
{
    Pipeline pipeline;
    CapsPad pad("video/x-raw,format=I420,width=720,height=480,framerate=30000/1001");
    AutoPtr<Topology> topology = new Topology;
    Options options;
    options.deinterlaceMode = 3;
    AutoPtr<VideoSegment> segment = new VideoSegment(pipeline.bin(), pad.pad, videoBranch(topology, 2000000), options);
    EXPECT_TRUE(hasFactory(*segment, "ivtc"));
    EXPECT_FALSE(hasFactory(*segment, "deinterlace"));
}

TEST_F(BranchSegmentTest, VideoChainWiring)
{
    // Forced deinterlacing: top field first, and top fields only for a scaled picture.
    {
        // The picture is 1920x1080 and this bitrate limits it to 1280x720, so a scaler is certain
        // to be there. That is the condition for keeping only the top fields.
        Pipeline pipeline;
        CapsPad pad("video/x-raw,format=I420,width=1920,height=1080,framerate=25/1,interlace-mode=interleaved");
        AutoPtr<Topology> topology = new Topology;
        Options options;
        options.deinterlaceMode = 2;
        AutoPtr<VideoSegment> segment = new VideoSegment(pipeline.bin(), pad.pad, videoBranch(topology, 2000000), options);
        GstElement* deinterlace = elementOf(*segment, "deinterlace");
        ASSERT_NE(nullptr, deinterlace);
        // These properties are enumerations, which g_object_get writes as plain integers. A value
        // of 1 stands for forced deinterlacing in mode, for top field first in tff and for top
        // fields only in fields.
        gint mode = 0, tff = 0, fields = 0;
        g_object_get(deinterlace, "mode", &mode, "tff", &tff, "fields", &fields, nullptr);
        EXPECT_EQ(1, mode);
        EXPECT_EQ(1, tff);
        EXPECT_EQ(1, fields);
        EXPECT_NE(nullptr, segment->getScaler());
    }
    // Mixed interlacing: a frame-rate-clearing "bufferskip" in front of the encoder is the
    // encoding stage's entry; no frame rate: the first buffer is aligned instead of a videorate.
    {
        Pipeline pipeline;
        CapsPad pad("video/x-raw,format=I420,width=320,height=240,interlace-mode=mixed");
        AutoPtr<Topology> topology = new Topology;
        AutoPtr<VideoSegment> segment = new VideoSegment(pipeline.bin(), pad.pad, videoBranch(topology, 2000000), Options());
        const auto factories = factoriesOf(*segment);
        // Three elements here share one factory and differ only by place: the one at index 3
        // aligns the first buffer, and the one directly before the encoder clears the frame rate
        // and is the entry.
        EXPECT_EQ((std::vector<std::string>{"bufferskip", "yv12converter", "videoconvert", "bufferskip", "bufferskip", "vorkast"}), factories);
        GstElement* entry = segment->getEncoderEntry();
        ASSERT_NE(nullptr, entry);
        EXPECT_STREQ("bufferskip", GST_OBJECT_NAME(gst_element_get_factory(entry)));
        // The property holds a fraction, so it is read through a GValue of that type. A numerator
        // of 0 is GStreamer's way to say that the frame rate is variable or unknown.
        GValue value = G_VALUE_INIT;
        g_value_init(&value, GST_TYPE_FRACTION);
        g_object_get_property(G_OBJECT(entry), "framerate-override", &value);
        EXPECT_EQ(0, gst_value_get_fraction_numerator(&value));
        g_value_unset(&value);
        gboolean align = FALSE;
        // Reached by position, since elementOf would return the first "bufferskip" of the chain.
        // The steps follow the list compared above.
        g_object_get(G_OBJECT(*std::next(segment->getElements()->begin(), 3)), "align-first-buffer", &align, nullptr);
        EXPECT_TRUE(align);
    }
}

// Compares the encoder's whole settings structure as text, so an added, missing, retyped or
// reordered field fails the test. A key-int-max of 1 makes every encoded frame a key frame.
TEST_F(BranchSegmentTest, IFrameEncoderSettings)
{
    Pipeline pipeline;
    CapsPad pad("video/x-raw,format=I420,width=1920,height=1080,framerate=25/1");
    AutoPtr<Topology> topology = new LiveTopology(0, 3.0, 7.0, "iframe");
    AutoPtr<VideoIFrameSegment> segment =
        new VideoIFrameSegment(pipeline.bin(), pad.pad, branchIn(topology, "video_0", new VideoIFrameProfile), Options());
    GstStructure* settings = nullptr;
    // The getter returns a copy that belongs to the caller, hence the free at the end. It stays
    // null if the property was never set.
    g_object_get(elementOf(*segment, "vorkast"), "settings", &settings, nullptr);
    ASSERT_NE(nullptr, settings);
    gchar* text = gst_structure_to_string(settings);
    EXPECT_STREQ("settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)1, subme=(uint)2, cabac=(boolean)false, "
                 "pass=(uint)4, quantizer=(uint)15;",
                 text);
    g_free(text);
    gst_structure_free(settings);
}

// Takes the encoder out of the registry so that the constructor fails part-way, then checks that
// it removed what it had already placed in the pipeline.
TEST_F(BranchSegmentTest, VideoSegmentWithoutVorkastThrowsAndLeavesNothing)
{
    GstRegistry* registry = gst_registry_get();
    // The lookup returns a reference of its own, which keeps the feature alive after the registry
    // has let go of it.
    GstPluginFeature* vorkast = gst_registry_lookup_feature(registry, "vorkast");
    ASSERT_NE(nullptr, vorkast);
    // The registry is shared by the whole process, so the feature has to be back before another
    // test runs. The checks from here on are therefore EXPECT, which continue after a failure; an
    // ASSERT would leave before the last line.
    gst_registry_remove_feature(registry, vorkast);
    Pipeline pipeline;
    CapsPad pad("video/x-raw,format=I420,width=320,height=240,framerate=25/1");
    AutoPtr<Topology> topology = new Topology;
    EXPECT_THROW(AutoPtr<VideoSegment>(new VideoSegment(pipeline.bin(), pad.pad, videoBranch(topology, 2000000), Options())),
                 Poco::NotFoundException);
    // The bin must be empty again and the decoded pad free, so that a caller could try another
    // chain on the same pad.
    EXPECT_EQ(0, pipeline.children());
    EXPECT_FALSE(gst_pad_is_linked(pad.pad));
    gst_registry_add_feature(registry, vorkast); // takes the reference back
}

// The constructors refuse a missing branch, a branch without a topology and a branch whose profile
// is of the wrong kind. All of them report it with the same exception type.
TEST_F(BranchSegmentTest, SegmentsRejectBranchesTheyCannotBuild)
{
    Pipeline pipeline;
    CapsPad pad("video/x-raw,format=I420,width=320,height=240,framerate=25/1");
    AutoPtr<Topology> topology = new Topology;
    AutoPtr<Topology::Branch> audio = branchIn(topology, "audio_0", new AudioTranscodingProfile("mp4a.40.2", 128000));
    // Never added to a stream, so there is no way from this branch to a topology.
    AutoPtr<Topology::Branch> loose = new Topology::Branch(new VideoTranscodingProfile(2000000, 2000000));
    EXPECT_THROW(AutoPtr<VideoSegment>(new VideoSegment(pipeline.bin(), pad.pad, nullptr, Options())), Poco::NullPointerException);
    EXPECT_THROW(AutoPtr<VideoSegment>(new VideoSegment(pipeline.bin(), pad.pad, loose, Options())), Poco::NullPointerException);
    EXPECT_THROW(AutoPtr<VideoSegment>(new VideoSegment(pipeline.bin(), pad.pad, audio, Options())), Poco::NullPointerException);
    EXPECT_THROW(AutoPtr<AudioSegment>(new AudioSegment(pipeline.bin(), pad.pad, videoBranch(topology, 2000000), Options())),
                 Poco::NullPointerException);
    // Passthrough and I-frame segments for live output need a live topology.
    EXPECT_THROW(AutoPtr<VideoPassthroughLiveSegment>(new VideoPassthroughLiveSegment(pipeline.bin(), pad.pad, audio, Options())),
                 Poco::NullPointerException);
    EXPECT_THROW(AutoPtr<VideoIFrameSegment>(new VideoIFrameSegment(pipeline.bin(), pad.pad, audio, Options())), Poco::NullPointerException);
    // A single count after all attempts: one left-over element from any of them would show here.
    EXPECT_EQ(0, pipeline.children());
}

TEST_F(BranchSegmentTest, HardwareDecodingWithoutQuickSyncEncodesThroughVorkast)
{
    // The preferences are one shared instance, so the changed value would reach other tests if it
    // stayed.
    TranscodingPreferences& preferences = TranscodingPreferences::instance();
    preferences.setValue(TranscodingPreferences::kEnableHardwareAcceleratedDecoding, PreferenceValue(true));
    Pipeline pipeline;
    CapsPad pad("video/x-raw,format=I420,width=320,height=240,framerate=25/1");
    AutoPtr<Topology> topology = new Topology;
    // The QuickSync encoder is not even tried: an element whose constructor refuses would
    // cost a GLib critical.
    int criticals = 0;
    // A lambda without captures converts to the C function pointer that GLib wants; the counter
    // therefore travels through the data argument.
    const auto count = [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<int*>(data); };
    // Handlers are set per log domain. Both are needed because a refused construction can be
    // reported by GObject or by GStreamer.
    const guint gobject = g_log_set_handler("GLib-GObject", G_LOG_LEVEL_CRITICAL, count, &criticals);
    const guint gstreamer = g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, count, &criticals);
    AutoPtr<VideoSegment> segment = new VideoSegment(pipeline.bin(), pad.pad, videoBranch(topology, 2000000), Options());
    // Taken off as soon as the segment is built, since the handlers hold a pointer to a local
    // variable.
    g_log_remove_handler("GLib-GObject", gobject);
    g_log_remove_handler("GStreamer", gstreamer);
    EXPECT_EQ(0, criticals);
    // Restored before the first ASSERT, which would leave the test early and keep the preference
    // switched on.
    preferences.setValue(TranscodingPreferences::kEnableHardwareAcceleratedDecoding, PreferenceValue(false));
    ASSERT_NE(nullptr, segment->getEncoderEntry());
    // For progressive video with a known frame rate the entry is the encoder itself, unlike the
    // mixed case above, where a "bufferskip" stands before it.
    EXPECT_STREQ("vorkast", GST_OBJECT_NAME(gst_element_get_factory(segment->getEncoderEntry())));
    EXPECT_FALSE(hasFactory(*segment, "h264postprocessor"));
    GstPad* src = gst_element_get_static_pad(segment->getEncoderEntry(), "src");
    // The segment's output is the encoder's own pad, so nothing follows the encoder. The lookup
    // added a reference, which is given back below.
    EXPECT_EQ(src, segment->getSrcPad());
    gst_object_unref(src);
}

// ---------------------------------------------------------------------------------------------
// Audio transcoding

struct AudioCase
{
    const char* name;
    int channels, rate;
    // The codec string given to the profile, not the name that ffprobe prints; that one is
    // expectedCodec.
    const char* codec;
    std::int32_t bitrate;
    double gain;
    const char* expectedCodec;
    int expectedChannels, expectedRate;
    double volume; // 0: no volume stage
};

// Runs a generated source through an AudioSegment for each row, checks the volume and AAC elements
// in the live chain, then reads codec, channels and rate from the file.
TEST_F(BranchSegmentTest, AudioChainsGiveWhatFfprobeReads)
{
    // Mixing six channels down to two brings a volume of 3.16, while keeping all six at the higher
    // bitrate brings no volume stage. A gain of 0.2 gives 2.0, and 3.0 ends at the limit of 10.0.
    // AC-3 ignores the gain and keeps its channels, and its codec string is accepted in either
    // case. Rates move to one the output uses: 32000 to 44100 for AAC, 22050 and 96000 to 48000
    // for AC-3.
    const AudioCase cases[] = {
        {"six channels at 128 kbit/s mix down", 6, 48000, "mp4a.40.2", 128000, 0, "aac", 2, 48000, 3.16},
        {"six channels at 384 kbit/s stay", 6, 48000, "mp4a.40.2", 384000, 0, "aac", 6, 48000, 0},
        {"gain 0.2 on stereo", 2, 48000, "mp4a.40.2", 128000, 0.2, "aac", 2, 48000, 2.0},
        {"too much gain is clamped", 2, 48000, "mp4a.40.2", 128000, 3.0, "aac", 2, 48000, 10.0},
        {"24 kHz to 48 kHz", 2, 24000, "mp4a.40.2", 128000, 0, "aac", 2, 48000, 0},
        {"32 kHz to 44.1 kHz", 2, 32000, "mp4a.40.2", 128000, 0, "aac", 2, 44100, 0},
        {"AC-3 keeps its channels", 6, 48000, "ac-3", 384000, 0.2, "ac3", 6, 48000, 0},
        {"AC-3 from 96 kHz", 6, 96000, "AC-3", 384000, 0, "ac3", 6, 48000, 0},
        {"AC-3 from 22.05 kHz", 2, 22050, "ac-3", 192000, 0, "ac3", 2, 48000, 0},
    };
    for (const AudioCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string out = output(std::string("audio-") + std::to_string(&c - cases) + ".ts");
        AutoPtr<Topology> topology = new Topology;
        branchIn(topology, "audio_0", new AudioTranscodingProfile(c.codec, c.bitrate));
        Options options;
        options.audioGain = c.gain;
        {
            SegmentRun pipeline(
                audio(c.channels, c.rate), topology,
                [&](GstBin* parent, GstPad* pad, const AutoPtr<Topology::Branch>& branch) {
                    AutoPtr<AudioSegment> segment = new AudioSegment(parent, pad, branch, options);
                    return AutoPtr<BranchPipelineSegment>(segment);
                },
                tsTail(out));
            ASSERT_TRUE(pipeline.play());
            // Null when the chain has no such element. A table value of 0 requires exactly that;
            // it does not mean a volume element set to silence.
            GstElement* volume = elementOf(*pipeline.segment, "volume");
            if (c.volume == 0)
                EXPECT_EQ(nullptr, volume);
            else if (volume)
            {
                double value = 0;
                g_object_get(volume, "volume", &value, nullptr);
                EXPECT_NEAR(c.volume, value, 1e-6);
            }
            else
                ADD_FAILURE() << "no volume stage";
            const bool ac3 = std::string(c.expectedCodec) == "ac3";
            // Both helper elements belong to AAC only, so the expectation turns around for the
            // AC-3 rows.
            EXPECT_EQ(!ac3, hasFactory(*pipeline.segment, "aacparse"));
            EXPECT_EQ(!ac3, hasFactory(*pipeline.segment, "aactransform"));
            // The down-mix filter: stereo with its channel mask.
            if (!ac3 && c.expectedChannels == 2)
            {
                bool mask = false;
                // The chain may hold more than one capsfilter, so all are looked at and one match
                // is enough.
                for (GstElement* element : *pipeline.segment->getElements())
                {
                    if (std::string("capsfilter") != GST_OBJECT_NAME(gst_element_get_factory(element)))
                        continue;
                    // The getter adds a reference to the caps, which is why each round gives it
                    // back.
                    GstCaps* caps = nullptr;
                    g_object_get(element, "caps", &caps, nullptr);
                    guint64 channelMask = 0;
                    // Bits 0 and 1 stand for front left and front right, so plain stereo has the
                    // mask 3. The call fails for caps without a mask, and that filter is then
                    // passed over.
                    if (caps && gst_structure_get(gst_caps_get_structure(caps, 0), "channel-mask", GST_TYPE_BITMASK, &channelMask, nullptr))
                        mask |= channelMask == 3;
                    if (caps)
                        gst_caps_unref(caps);
                }
                EXPECT_TRUE(mask);
            }
        }
        // Read after the scope above has closed the pipeline and with it the file.
        const std::string stream = probe(out, "stream=codec_name,channels,sample_rate");
        EXPECT_EQ(c.expectedCodec, field(stream, "codec_name")) << stream;
        EXPECT_EQ(std::to_string(c.expectedChannels), field(stream, "channels"));
        EXPECT_EQ(std::to_string(c.expectedRate), field(stream, "sample_rate"));
    }
}

// Calls the caps calculation directly, as the factor it returns cannot be read from the muxed
// file.
TEST_F(BranchSegmentTest, AudioConverterCapsFollowChannelsAndRate)
{
    Pipeline pipeline;
    // Mask 0x33 sets bits 0, 1, 4 and 5: the front and rear pairs, four channels without centre or
    // bass.
    CapsPad pad("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=4,channel-mask=(bitmask)0x33");
    AutoPtr<Topology> topology = new Topology;
    AutoPtr<AudioTranscodingProfile> profile = new AudioTranscodingProfile("mp4a.40.2", 128000);
    AutoPtr<AudioSegment> segment = new AudioSegment(pipeline.bin(), pad.pad, branchIn(topology, "audio_0", profile), Options());
    // A new element has a floating reference; sinking it makes this test the owner, so the unref
    // at the end releases it.
    auto* encoder = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("fdkaac", nullptr)));
    double factor = 0;
    // The factor is written through the last argument. Going from four channels to two gives 2.0,
    // less than the 3.16 for six channels.
    GstCaps* caps = segment->getAudioConverterFilterCaps(pad.pad, encoder, profile, factor);
    ASSERT_NE(nullptr, caps);
    EXPECT_DOUBLE_EQ(2.0, factor);
    int channels = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "channels", &channels);
    EXPECT_EQ(2, channels);
    gst_caps_unref(caps);
    // Without an encoder there are no caps, and the factor must go back to 1.0 instead of keeping
    // the 2.0 of the previous call.
    EXPECT_EQ(nullptr, segment->getAudioConverterFilterCaps(pad.pad, nullptr, profile, factor));
    EXPECT_DOUBLE_EQ(1.0, factor);
    gst_object_unref(encoder);
}

// ---------------------------------------------------------------------------------------------
// Passthrough

std::vector<std::string> frameMd5s(const std::string& file)
{
    std::vector<std::string> sums;
    std::istringstream lines(run("ffmpeg -v error -i '" + file + "' -map 0:v -f framemd5 -"));
    std::string line;
    while (std::getline(lines, line))
    {
        // Lines that begin with # are the header of the format, not frames.
        if (line.empty() || line[0] == '#')
            continue;
        // The checksum is the last field of the comma-separated line. A space before it stays,
        // which does no harm as both sides are read in the same way.
        sums.push_back(line.substr(line.rfind(',') + 1));
    }
    return sums;
}

// Compares decoded pictures rather than bytes, since the stream is repackaged from Matroska's form
// to the start codes of a transport stream. Both a segment duration of zero and one of 3 s are
// tried.
TEST_F(BranchSegmentTest, LiveH264PassthroughKeepsEveryFrame)
{
    const std::string source = video(320, 240, 25, 2);
    for (double duration : {0.0, 3.0})
    {
        SCOPED_TRACE(duration);
        const std::string out = output("passthrough-" + std::to_string(int(duration)) + ".ts");
        AutoPtr<Topology> topology = new LiveTopology(0, duration, 2.0, "");
        branchIn(topology, "video_0", new VideoPassthroughProfile(1000000));
        std::string capsAtMuxer;
        // Filled inside the scope and checked after it, because the elements are gone by then.
        gboolean force = FALSE;
        {
            SegmentRun pipeline(
                source, topology,
                [&](GstBin* parent, GstPad* pad, const AutoPtr<Topology::Branch>& branch) {
                    return AutoPtr<BranchPipelineSegment>(new VideoPassthroughLiveSegment(parent, pad, branch, Options()));
                },
                tsTail(out));
            ASSERT_TRUE(pipeline.play());
            EXPECT_EQ((std::vector<std::string>{"bufferskip", "h264postprocessor"}), factoriesOf(*pipeline.segment));
            g_object_get(elementOf(*pipeline.segment, "h264postprocessor"), "force", &force, nullptr);
            // Null if nothing was negotiated; the string then stays empty and the comparison with
            // "byte-stream" fails.
            GstCaps* caps = gst_pad_get_current_caps(pipeline.segment->getSrcPad());
            if (caps)
            {
                const char* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "stream-format");
                // Copied before the caps are released, since the text belongs to them.
                capsAtMuxer = format ? format : "";
                gst_caps_unref(caps);
            }
        }
        // The post-processor is forced only when the topology has no segment duration.
        EXPECT_EQ(duration == 0.0, force == TRUE);
        EXPECT_EQ("byte-stream", capsAtMuxer);
        const auto expected = frameMd5s(source);
        // 25 frames a second for 2 s. Checked first, so that two empty lists cannot pass as equal.
        EXPECT_EQ(50u, expected.size());
        // Equal vectors mean the same number of frames, in the same order, with the same pixels.
        EXPECT_EQ(expected, frameMd5s(out));
    }
}

TEST_F(BranchSegmentTest, OfflineH264PassthroughFeedsMp4mux)
{
    const std::string out = output("passthrough.mp4");
    AutoPtr<Topology> topology = new Topology;
    branchIn(topology, "video_0", new VideoPassthroughProfile(1000000));
    {
        SegmentRun pipeline(
            video(320, 240, 25, 2), topology,
            [&](GstBin* parent, GstPad* pad, const AutoPtr<Topology::Branch>& branch) {
                // This segment wants the caps as an argument. The call returns a reference, which
                // is released once the constructor has used it.
                GstCaps* caps = gst_pad_get_current_caps(pad);
                AutoPtr<BranchPipelineSegment> segment = new VideoPassthroughOfflineSegment(parent, pad, caps, branch, Options());
                gst_caps_unref(caps);
                return segment;
            },
            "queue ! h264parse ! mp4mux ! filesink location=" + out);
        // play() waits for the end of stream, which mp4mux needs: it writes the index of the file
        // only then, and ffprobe could not read the file without it.
        ASSERT_TRUE(pipeline.play());
        EXPECT_TRUE(hasFactory(*pipeline.segment, "h264postprocessor"));
    }
    const std::string stream = probe(out, "stream=codec_name,width,height,nb_read_frames", "-count_frames");
    EXPECT_EQ("h264", field(stream, "codec_name"));
    EXPECT_EQ("320", field(stream, "width"));
    EXPECT_EQ("50", field(stream, "nb_read_frames"));
}

TEST_F(BranchSegmentTest, LiveAacPassthroughBecomesAdts)
{
    const std::string out = output("aac-passthrough.ts");
    AutoPtr<Topology> topology = new LiveTopology(0, 3.0, 2.0, "");
    branchIn(topology, "audio_0", new AudioPassthroughProfile("mp4a.40.2", 128000));
    {
        SegmentRun pipeline(
            audio(2, 48000, "aac"), topology,
            [&](GstBin* parent, GstPad* pad, const AutoPtr<Topology::Branch>& branch) {
                // Taken from the decoded pad at the moment it appears, because the constructor
                // picks the chain by these caps.
                GstCaps* caps = gst_pad_get_current_caps(pad);
                AutoPtr<BranchPipelineSegment> segment = new AudioPassthroughLiveSegment(parent, pad, caps, branch);
                gst_caps_unref(caps);
                return segment;
            },
            tsTail(out));
        ASSERT_TRUE(pipeline.play());
        // Matroska carries AAC without frame headers, so a transform stage is needed before the
        // transport stream. PassthroughChainsByMediaType shows that MP3 and AC-3 need only the
        // first element.
        EXPECT_EQ((std::vector<std::string>{"bufferskip", "aactransform", "buffermerge"}), factoriesOf(*pipeline.segment));
    }
    const std::string stream = probe(out, "stream=codec_name,channels");
    EXPECT_EQ("aac", field(stream, "codec_name"));
    EXPECT_EQ("2", field(stream, "channels"));
}

// Builds the passthrough segments straight from caps without playing anything, so the chains can
// be compared for types that no source file above covers.
TEST_F(BranchSegmentTest, PassthroughChainsByMediaType)
{
    const struct
    {
        const char* caps;
        // An empty offline list means that the segment adds no element at all.
        std::vector<std::string> live, offline;
    } cases[] = {
        {"audio/mpeg,mpegversion=4,stream-format=raw,rate=48000,channels=2", {"bufferskip", "aactransform", "buffermerge"}, {"aactransform"}},
        {"audio/mpeg,mpegversion=1,layer=3,rate=48000,channels=2", {"bufferskip"}, {}},
        {"audio/x-ac3,rate=48000,channels=6", {"bufferskip"}, {}},
    };
    // One live topology serves all rows, and the branch says AAC even for MP3 and AC-3: the chain
    // follows the caps, not the profile.
    AutoPtr<Topology> topology = new LiveTopology(0, 3.0, 2.0, "");
    AutoPtr<Topology::Branch> branch = branchIn(topology, "audio_0", new AudioPassthroughProfile("mp4a.40.2", 128000));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.caps);
        Pipeline pipeline;
        CapsPad pad(c.caps);
        GstCaps* caps = pad.caps();
        AutoPtr<AudioPassthroughLiveSegment> live = new AudioPassthroughLiveSegment(pipeline.bin(), pad.pad, caps, branch);
        EXPECT_EQ(c.live, factoriesOf(*live));
        gboolean clip = FALSE;
        // The first element of every live audio chain is a "bufferskip", so the front of the list
        // can be asked for this property in all rows.
        g_object_get(G_OBJECT(live->getElements()->front()), "clip", &clip, nullptr);
        EXPECT_TRUE(clip);
        // Released first because a pad can have only one peer, and the offline segment is about to
        // use the same pad.
        live = nullptr;
        AutoPtr<AudioPassthroughOfflineSegment> offline = new AudioPassthroughOfflineSegment(pipeline.bin(), pad.pad, caps, branch);
        EXPECT_EQ(c.offline, factoriesOf(*offline));
        if (c.offline.empty())
        {
            // With no elements, the segment's output is the decoded pad itself.
            EXPECT_EQ(pad.pad, offline->getSrcPad());
        }
        gst_caps_unref(caps);
    }

    Pipeline pipeline;
    CapsPad mpeg4("video/mpeg,mpegversion=4,systemstream=false,width=320,height=240");
    GstCaps* caps = mpeg4.caps();
    AutoPtr<VideoPassthroughOfflineSegment> video = new VideoPassthroughOfflineSegment(pipeline.bin(), mpeg4.pad, caps, branch, Options());
    gst_caps_unref(caps);
    EXPECT_EQ((std::vector<std::string>{"bufferskip", "mpeg4postprocessor"}), factoriesOf(*video));
    // Removes this chain before the next one goes into the same pipeline.
    video = nullptr;

    CapsPad h264("video/x-h264,stream-format=avc,alignment=au,width=320,height=240");
    Options options;
    // Applied by the "bufferskip" in front, where both numbers are read back below.
    options.pixelAspectRatioOverrideNumerator = 4;
    options.pixelAspectRatioOverrideDenominator = 3;
    AutoPtr<VideoIFramePassthroughSegment> iframe = new VideoIFramePassthroughSegment(pipeline.bin(), h264.pad, branch, options);
    EXPECT_EQ((std::vector<std::string>{"bufferskip", "h264postprocessor"}), factoriesOf(*iframe));
    gboolean noQueue = FALSE;
    g_object_get(elementOf(*iframe, "h264postprocessor"), "no-queue", &noQueue, nullptr);
    EXPECT_TRUE(noQueue);
    gint numerator = 0, denominator = 0;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_FRACTION);
    g_object_get_property(G_OBJECT(elementOf(*iframe, "bufferskip")), "pixel-aspect-ratio-override", &value);
    numerator = gst_value_get_fraction_numerator(&value);
    denominator = gst_value_get_fraction_denominator(&value);
    g_value_unset(&value);
    EXPECT_EQ(4, numerator);
    EXPECT_EQ(3, denominator);
}

// ---------------------------------------------------------------------------------------------
// I-frames

TEST_F(BranchSegmentTest, IFrameChainGivesOneKeyFramePerSegment)
{
    // The large pictures shrink by a whole factor, 1920x1080 by 5 to 384x216 and 1280x720 by 2 to
    // 640x360. 720x576 keeps its size.
    const struct
    {
        int width, height, expectedWidth, expectedHeight;
    } cases[] = {{1920, 1080, 384, 216}, {1280, 720, 640, 360}, {720, 576, 720, 576}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.width);
        const std::string out = output("iframe-" + std::to_string(c.width) + ".ts");
        // The 3.0 is the distance between key frames in seconds, and 7.0 matches the length of the
        // source.
        AutoPtr<Topology> topology = new LiveTopology(0, 3.0, 7.0, "iframe");
        branchIn(topology, "video_0", new VideoIFrameProfile);
        {
            SegmentRun pipeline(
                video(c.width, c.height, 25, 7), topology,
                [&](GstBin* parent, GstPad* pad, const AutoPtr<Topology::Branch>& branch) {
                    return AutoPtr<BranchPipelineSegment>(new VideoIFrameSegment(parent, pad, branch, Options()));
                },
                tsTail(out, "h264parse"));
            ASSERT_TRUE(pipeline.play());
        }
        const std::string stream = probe(out, "stream=width,height");
        EXPECT_EQ(std::to_string(c.expectedWidth), field(stream, "width"));
        EXPECT_EQ(std::to_string(c.expectedHeight), field(stream, "height"));
        // 7 s at one frame per 3 s: frames at 0, 3 and 6 s, all intra.
        const std::string frames = probe(out, "frame=pict_type,pts_time", "-show_frames");
        std::istringstream lines(frames);
        std::string line;
        std::vector<std::string> types;
        std::vector<double> times;
        while (std::getline(lines, line))
        {
            // The numbers cut off the key with its equals sign: "pict_type=" has 10 characters and
            // "pts_time=" has 9.
            if (line.rfind("pict_type=", 0) == 0)
                types.push_back(line.substr(10));
            else if (line.rfind("pts_time=", 0) == 0)
                times.push_back(std::atof(line.substr(9).c_str()));
        }
        EXPECT_EQ(3u, types.size()) << frames;
        for (const auto& type : types)
            EXPECT_EQ("I", type);
        // Compares distances, not absolute times, because a transport stream need not start at
        // zero. Starting at 1 also makes an empty list pass through without reading anything.
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_NEAR(3.0, times[i] - times[i - 1], 0.05);
    }
}

TEST_F(BranchSegmentTest, IFrameSegmentNeedsASecondAtLeast)
{
    Pipeline pipeline;
    CapsPad pad("video/x-raw,format=I420,width=320,height=240,framerate=25/1");
    // Half a second per I-frame is below the limit, so the constructor must throw and leave the
    // pipeline empty.
    AutoPtr<Topology> topology = new LiveTopology(0, 0.5, 7.0, "iframe");
    AutoPtr<Topology::Branch> branch = branchIn(topology, "video_0", new VideoIFrameProfile);
    EXPECT_THROW(AutoPtr<VideoIFrameSegment>(new VideoIFrameSegment(pipeline.bin(), pad.pad, branch, Options())), Poco::InvalidArgumentException);
    EXPECT_EQ(0, pipeline.children());
}

// ---------------------------------------------------------------------------------------------
// Subtitles

// The element upstream of the element's pad.
std::string peerOf(GstElement* element, const char* padName)
{
    // Gives the factory name of the element linked to this pad. A missing pad, an unlinked pad or
    // a peer without a parent element all give an empty string. Each step returns a reference of
    // its own, released after the name has been copied.
    GstPad* pad = gst_element_get_static_pad(element, padName);
    GstPad* peer = pad ? gst_pad_get_peer(pad) : nullptr;
    std::string name;
    if (peer)
    {
        GstElement* parent = gst_pad_get_parent_element(peer);
        name = parent ? GST_OBJECT_NAME(gst_element_get_factory(parent)) : "";
        if (parent)
            gst_object_unref(parent);
        gst_object_unref(peer);
    }
    if (pad)
        gst_object_unref(pad);
    return name;
}

// Checks where a subtitle renderer enters the video chain. Bitmap subtitles are drawn at source
// size, before the scaler; ASS text is drawn at the final size, right before the encoder.
TEST_F(BranchSegmentTest, RenderersGoBeforeTheScalerOrTheEncoder)
{
    const struct
    {
        const char* caps;
        const char* renderer;
        // Selects the pad names too: dvdspu takes its input on "subpicture" and "video", the ASS
        // renderer on "subtitle_sink" and "video_sink".
        bool atSourceSize;
    } cases[] = {
        {"subpicture/x-pgs", "dvdspu", true},
        {"subpicture/x-dvd", "dvdspu", true},
        {"application/x-ass", "assrenderer", false},
    };
    for (const auto& c : cases)
    {
        // Either segment can be built first, since the order of the decoder's pads is not fixed;
        // the result must be the same.
        for (bool renderFirst : {true, false})
        {
            SCOPED_TRACE(std::string(c.caps) + (renderFirst ? ", render segment first" : ", video segment first"));
            Pipeline pipeline;
            // Large enough to be scaled to 1280x720 at this bitrate. Without a scaler the two
            // insertion points could not be told apart.
            CapsPad videoPad("video/x-raw,format=I420,width=1920,height=1080,framerate=25/1");
            CapsPad subtitlePad(c.caps);
            AutoPtr<Topology> topology = new Topology;
            AutoPtr<Topology::Branch> target = videoBranch(topology, 2000000);
            AutoPtr<Topology::Branch> render = new Topology::SubtitleRenderBranch(target);
            AutoPtr<VideoSegment> video;
            AutoPtr<SubtitleRenderSegment> subtitles;
            if (renderFirst)
                subtitles = new SubtitleRenderSegment(pipeline.bin(), subtitlePad.pad, render, Options());
            video = new VideoSegment(pipeline.bin(), videoPad.pad, target, Options());
            if (!renderFirst)
                subtitles = new SubtitleRenderSegment(pipeline.bin(), subtitlePad.pad, render, Options());
            ASSERT_NE(nullptr, video->getScaler());
            EXPECT_EQ(c.atSourceSize, subtitles->getRendersAtSourceSize());
            EXPECT_STREQ(c.renderer, GST_OBJECT_NAME(gst_element_get_factory(subtitles->getRenderer())));
            EXPECT_EQ("subtitletransformer", peerOf(subtitles->getRenderer(), c.atSourceSize ? "subpicture" : "subtitle_sink"));
            EXPECT_EQ("bufferskip", peerOf(subtitles->getTransformer(), "sink"));

            video->addSubtitleRenderSegment(subtitles);
            video->addSubtitleRenderSegment(subtitles); // a second time changes nothing
            // The element that must come directly after the renderer.
            GstElement* target_ = c.atSourceSize ? video->getScaler() : video->getEncoderEntry();
            EXPECT_EQ(c.renderer, peerOf(target_, "sink"));
            // The element before the renderer must be the one that used to feed the insertion
            // point: the videorate before the scaler, or the capsfilter before the encoder.
            // Together with the line above this shows an insertion without a gap.
            EXPECT_EQ(c.atSourceSize ? "videorate" : "capsfilter", peerOf(subtitles->getRenderer(), c.atSourceSize ? "video" : "video_sink"));
        }
    }
}

// Checks that colour, scale and offset options reach the properties of the elements that use them.
TEST_F(BranchSegmentTest, SubtitleRenderStyleAndOffsets)
{
    const struct
    {
        const char* color;
        // Short hex colours double each digit, so "#f80" becomes ff, 88, 00, which is 255, 136, 0.
        // Five digits are no valid form and fall back to white, as does an unknown name. Known
        // names may contain spaces and capitals.
        std::array<int, 3> expected;
    } cases[] = {{"#ff8000", {255, 128, 0}}, {"#f80", {255, 136, 0}}, {"#12345", {255, 255, 255}}, {"red", {255, 0, 0}},
                 {"Light Goldenrod Yellow", {250, 250, 210}}, {"nonsense", {255, 255, 255}}, {"", {255, 255, 255}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.color);
        Pipeline pipeline;
        CapsPad pad("application/x-ass");
        AutoPtr<Topology> topology = new Topology;
        Options options;
        options.subtitleColor = c.color;
        options.subtitleScaleAdjustment = 1.5f;
        // The branch has no profile and no topology; a render segment can be built without them,
        // unlike the video and audio segments.
        AutoPtr<SubtitleRenderSegment> segment = new SubtitleRenderSegment(pipeline.bin(), pad.pad, new Topology::Branch(nullptr), options);
        const ASSStyle* style = nullptr;
        g_object_get(segment->getTransformer(), "ass-style", &style, nullptr);
        ASSERT_NE(nullptr, style);
        // The first three entries of the colour are red, green and blue, in this order.
        EXPECT_EQ(c.expected[0], style->primaryColour[0]);
        EXPECT_EQ(c.expected[1], style->primaryColour[1]);
        EXPECT_EQ(c.expected[2], style->primaryColour[2]);
        float scale = 0;
        g_object_get(segment->getRenderer(), "scale-adjustment", &scale, nullptr);
        EXPECT_FLOAT_EQ(1.5f, scale);
        EXPECT_TRUE(gst_pad_is_linked(pad.pad));
    }

    // Passthrough: no delay stage without an offset.
    AutoPtr<Topology::Branch> branch = new Topology::Branch(nullptr);
    Pipeline pipeline;
    CapsPad pad("application/x-ass");
    Options options;
    AutoPtr<SubtitlePassthroughSegment> plain = new SubtitlePassthroughSegment(pipeline.bin(), pad.pad, branch, options);
    EXPECT_EQ((std::vector<std::string>{"subtitletransformer"}), factoriesOf(*plain));
    // Frees the pad for the second segment, which links to the same one.
    plain = nullptr;
    options.subtitleOffset = 500000000;
    AutoPtr<SubtitlePassthroughSegment> delayed = new SubtitlePassthroughSegment(pipeline.bin(), pad.pad, branch, options);
    // With an offset a "bufferskip" comes first, so the timestamps are shifted before the
    // subtitles are converted.
    EXPECT_EQ((std::vector<std::string>{"bufferskip", "subtitletransformer"}), factoriesOf(*delayed));
    gint64 delay = 0;
    g_object_get(G_OBJECT(delayed->getElements()->front()), "delay", &delay, nullptr);
    // The offset arrives as the delay with value and sign unchanged.
    EXPECT_EQ(500000000, delay);
}

} // namespace
