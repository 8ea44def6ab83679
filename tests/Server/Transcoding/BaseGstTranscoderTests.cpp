/*
 * Tests the transcoder base from three sides. Its static helpers are checked as plain functions:
 * one picks a segment kind from media type and profile, another turns a GStreamer error plus
 * missing codecs into text, a third waits for a GLib main loop. The wiring is then checked with a
 * subclass whose muxer segments end in a fakesink, fed by pads made by hand. Pads are added and
 * elements removed while the transcoder's shared lock is held, and snapshots of its segment lists
 * are read after the lock is released. Destruction happens elsewhere, so the tests wait for a flag
 * that the subclass destructor sets.
 */
#include "Server/Transcoding/BaseGstTranscoder.h"

#include "Server/Transcoding/AudioSegment.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/MuxerSegment.h"
#include "Server/Transcoding/PassthroughSegments.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/SubtitleSegments.h"
#include "Server/Transcoding/VideoSegment.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "SegmentStandIns.h"
#include "StartGStreamer.h"
#include "TranscodingHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using Kind = BaseGstTranscoder::SegmentKind;

namespace {

// One row of the choice table; the branch text is a key for makeBranch, not a name that the
// transcoder knows.
struct SegmentCase
{
    const char* mediaType;
    const char* branch; // "plain", "text", "iframe", "iframe-copy", "render"
    Kind expected;
};

// Compares the key with each known word and falls through to the audio branch at the end, so a key
// that matches nothing behaves like "plain".
AutoPtr<Topology::Branch> makeBranch(const std::string& which)
{
    if (which == "text")
        return new Topology::Branch(new SubtitlePassthroughProfile("vtt", 0));
    if (which == "iframe")
        return new Topology::Branch(new VideoIFrameProfile);
    if (which == "iframe-copy")
        return new Topology::Branch(new VideoIFramePassthroughProfile);
    // A render branch needs a branch to render into, so the function calls itself once for a
    // "plain" target.
    if (which == "render")
        return new Topology::SubtitleRenderBranch(makeBranch("plain"));
    // "plain" carries an audio profile even in the video rows. Those rows still expect video
    // kinds, which shows that the media type picks between audio and video.
    return new Topology::Branch(AudioTranscodingProfile::forName("128"));
}

} // namespace

// One row per rule, with the rows where an earlier rule must win over a later one.
TEST(BaseGstTranscoderTest, SegmentChoiceFollowsMediaTypeAndProfile)
{
    // The profile matters only within a media type. Raw video on "iframe" gives eVideoIFrame, but
    // on "iframe-copy" it gives plain eVideo, because copying I-frames applies to encoded video:
    // the same branch with video/x-h264 gives eVideoIFramePassthrough. DVB subpictures give eNone
    // even on the text and render branches that accept other subtitles.
    const SegmentCase cases[] = {
        {"text/x-raw", "render", Kind::eSubtitleRender},
        {"text/x-raw", "text", Kind::eSubtitlePassthrough},
        {"text/x-raw", "plain", Kind::eNone},
        {"application/x-ssa", "text", Kind::eSubtitlePassthrough},
        {"subpicture/x-dvb", "text", Kind::eNone},
        {"subpicture/x-dvb", "render", Kind::eNone},
        {"video/x-raw", "iframe", Kind::eVideoIFrame},
        {"video/x-raw", "plain", Kind::eVideo},
        {"video/x-raw", "iframe-copy", Kind::eVideo},
        {"audio/x-raw", "plain", Kind::eAudio},
        {"video/x-h264", "iframe-copy", Kind::eVideoIFramePassthrough},
        {"video/x-h264", "iframe", Kind::eVideoPassthrough},
        {"video/x-h264", "plain", Kind::eVideoPassthrough},
        {"audio/mpeg", "plain", Kind::eAudioPassthrough},
        {"audio/x-ac3", "iframe-copy", Kind::eAudioPassthrough},
        {"application/x-id3", "plain", Kind::eNone},
    };
    for (const SegmentCase& c : cases)
    {
        // Held in a variable because chooseSegment takes the branch by reference and the branch
        // must outlive the call.
        AutoPtr<Topology::Branch> branch = makeBranch(c.branch);
        EXPECT_EQ(c.expected, BaseGstTranscoder::chooseSegment(c.mediaType, *branch)) << c.mediaType << " on " << c.branch;
    }
}

// Builds GLib errors by hand and checks the text made from them, so no pipeline has to fail for
// real.
class ErrorTextTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    BaseGstTranscoder::ErrorText compose(GQuark domain, int code, const char* message, const Set<String>& missing)
    {
        // The literal variant takes the message as it stands, so a percent sign in it would not be
        // read as a format.
        GError* error = g_error_new_literal(domain, code, message);
        BaseGstTranscoder::ErrorText text = BaseGstTranscoder::composeErrorText(*error, missing);
        // The error is freed before the caller looks at the result, so the returned text has to
        // own its strings rather than point into the error.
        g_error_free(error);
        return text;
    }
    // The result is a set: the order in which codecs appear in a sentence comes from the set's
    // ordering, not from the order of the arguments.
    static Set<String> caps(std::initializer_list<const char*> strings)
    {
        Set<String> set;
        for (const char* s : strings)
            set.insert(s);
        return set;
    }

    TranscodingTests::TranscodingHome home;
};

// Dropping wins over reporting codecs: H.265 is passed as missing in both rounds, yet the codec
// text must stay empty. The second message has a suffix after the known wording, so an exact
// comparison of the whole message would not be enough.
TEST_F(ErrorTextTest, WriteFailureOfTheOutputIsDropped)
{
    for (const char* message : {"error: Failed writing output data to stream", "error: Failed writing output data to stream: EPIPE"})
    {
        BaseGstTranscoder::ErrorText text = compose(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, message, caps({"video/x-h265"}));
        EXPECT_TRUE(text.dropped) << message;
        EXPECT_TRUE(text.codecs.isEmpty());
    }
    // Counter-example that differs in two ways, the code 1 instead of the write code and no
    // "error: " at the start. It must come through as an ordinary error.
    EXPECT_FALSE(compose(GST_RESOURCE_ERROR, 1, "Failed writing output data to stream", caps({})).dropped);
}

// Covers the three outcomes when codecs are missing: the codec sentence alone, the error's own
// message followed by the sentence, and generic messages that give way to the sentence.
TEST_F(ErrorTextTest, MissingCodecsReplaceOrFollowTheOwnMessage)
{
    // The expected sentence is put together from this start, an optional "s" for the plural, a
    // colon and space, the codec names and the end below.
    const std::string codecSentenceStart = "Myrtask Server is missing codec";
    const std::string codecSentenceEnd = ". Please see Myrtask Server properties, this can most likely be resolved.";

    // Two missing codecs with the missing-plug-in error: only the codec sentence, plural.
    BaseGstTranscoder::ErrorText two = compose(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "no plugin",
                                               caps({"audio/x-eac3", "video/x-h265"}));
    EXPECT_FALSE(two.dropped);
    EXPECT_EQ(codecSentenceStart + "s: " + two.codecs.str() + codecSentenceEnd, two.text.str());
    // Guards the subtraction in the next line: sizes are unsigned, so a text shorter than 7
    // characters would wrap around to a huge offset. Seven is the length of ", H.265".
    ASSERT_GT(two.codecs.str().size(), 7u);
    EXPECT_EQ(", H.265", two.codecs.str().substr(two.codecs.str().size() - 7)); // set order: audio/x-eac3 first

    // One missing codec with a stream error that says more: own message, line break, singular.
    BaseGstTranscoder::ErrorText one = compose(GST_STREAM_ERROR, GST_STREAM_ERROR_NOT_IMPLEMENTED, "not implemented",
                                               caps({"video/x-h265"}));
    // The names are taken from the result itself here, so this checks the sentence around them;
    // the exact name is compared at the end of the test.
    EXPECT_EQ("not implemented\n" + codecSentenceStart + ": " + one.codecs.str() + codecSentenceEnd, one.text.str());
    EXPECT_FALSE(one.codecs.isEmpty());
    // The comma is the separator between names, so finding none means that exactly one name was
    // listed.
    EXPECT_EQ(std::string::npos, one.codecs.str().find(", "));

    // The generic stream errors are dropped in favour of the codec sentence.
    for (int code : {GST_STREAM_ERROR_FAILED, GST_STREAM_ERROR_CODEC_NOT_FOUND})
        EXPECT_EQ(0u, compose(GST_STREAM_ERROR, code, "generic", caps({"video/x-h265"})).text.str().rfind(codecSentenceStart, 0));
    // With codecs missing, errors of other domains give only the codec sentence.
    EXPECT_EQ(0u, compose(GST_RESOURCE_ERROR, 3, "cannot read", caps({"video/x-h265"})).text.str().rfind(codecSentenceStart, 0));
    // Pins the readable name for video/x-h265, which the comparisons above took over from the
    // result.
    EXPECT_EQ("H.265", one.codecs.str());
}

// The same missing-plug-in error whose message was replaced by the codec sentence above keeps its
// message when the set is empty, so no sentence with an empty list appears.
TEST_F(ErrorTextTest, WithoutMissingCodecsTheOwnMessageStands)
{
    BaseGstTranscoder::ErrorText text = compose(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "no plugin", caps({}));
    EXPECT_EQ("no plugin", text.text.str());
    EXPECT_TRUE(text.codecs.isEmpty());
}

namespace {

// A GLib loop on its own context in a thread, as the server thread runs it.
struct LoopThread
{
    // The context is declared before the loop, so it exists when the loop is created from it. The
    // thread starts in the body, when both are ready.
    LoopThread() : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE))
    {
        // Making the context the thread's default lets code that runs on this thread and asks for
        // the default context get this one instead of the global one.
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        // Waits until the loop really runs. A quit that came before g_main_loop_run would be lost,
        // since run marks the loop as running again, and the join in the destructor would then
        // hang.
        while (!g_main_loop_is_running(loop))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopThread()
    {
        // Harmless if a callback has already quit the loop.
        g_main_loop_quit(loop);
        // A test may have joined the thread itself, and joining twice would throw.
        if (thread.joinable())
            thread.join();
        // Released only after the join, because the thread uses both the loop and the context
        // until it returns.
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
    // Runs fn on the loop thread.
    void invoke(std::function<void()> fn)
    {
        // Moved to the heap because the callback runs later on the other thread, when this
        // function may have returned. The destroy notification given to GLib deletes it.
        auto* held = new std::function<void()>(std::move(fn));
        // The loop thread owns the context, so a call from the test thread attaches a source and
        // wakes the loop instead of running the function on the spot.
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                // Runs once; removing the source also triggers the notification that deletes the
                // function.
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    GMainContext* context;
    GMainLoop* loop;
    std::thread thread;
};

} // namespace

// Both halves call the same function; only the state of the loop behind the context differs. If
// the second call did wait, the test would hang instead of failing an expectation.
TEST(MainLoopHandshakeTest, RunningLoopPassesStoppedLoopDoesNotBlock)
{
    {
        // The constructor returns only once the loop runs, so the hand-shake has a loop to answer
        // it.
        LoopThread running;
        EXPECT_TRUE(BaseGstTranscoder::waitForMainLoop(running.context));
    }

    // A context nobody iterates (the loop returned at shut-down): no wait at all.
    GMainContext* idle = g_main_context_new();
    EXPECT_FALSE(BaseGstTranscoder::waitForMainLoop(idle));
    // Nothing of the hand-shake is left behind to call into a gone frame later.
    EXPECT_FALSE(g_main_context_pending(idle));
    g_main_context_unref(idle);
}

TEST(MainLoopHandshakeTest, LoopThatStopsWhileWaitingReleasesTheWaiter)
{
    // Unlike the idle context above, this loop counts as running when the wait begins and stops
    // during it, so a check made only at the start would not release the waiter.
    LoopThread stopping;
    // The loop is busy in a callback and quits from it, so it never reaches the hand-shake.
    std::atomic<bool> busy{false};
    stopping.invoke([&] {
        // Set before the sleep, so the test thread has about 300 ms to enter its wait while the
        // callback still blocks the loop.
        busy = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_main_loop_quit(stopping.loop);
    });
    while (!busy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(BaseGstTranscoder::waitForMainLoop(stopping.context));
    // Joined by hand so that the check below looks at a context no thread is using any more; the
    // destructor then finds nothing to join.
    stopping.thread.join();
    EXPECT_FALSE(g_main_context_pending(stopping.context));
}

// The transcoder base over decoded pads made by hand: which segment each pad gets, where it is
// linked, and what removing the elements keeps.
namespace {

// A muxer segment that funnels every branch into a fakesink, counted per topology muxer.
class FunnelMuxerSegment : public MuxerSegment
{
public:
    FunnelMuxerSegment(GstBin* parent, const AutoPtr<Topology::Muxer>& muxer) : MuxerSegment(parent, muxer)
    {
        // A funnel hands out any number of sink pads and has one output, so every branch of a
        // muxer can be linked without real muxing. Both elements are added before they are linked,
        // as GStreamer links only elements that share a parent.
        funnel = createElement("funnel");
        addElement(funnel);
        GstElement* sink = createElement("fakesink");
        addElement(sink);
        linkElements(funnel, sink, false);
    }
    // The template name makes the funnel create a new pad on each request. The caps are ignored,
    // as the fakesink takes whatever arrives.
    GstPad* requestMuxerSinkPad(GstCaps*) override { return gst_element_request_pad_simple(funnel, "sink_%u"); }
    void finish() override {}

private:
    GstElement* funnel = nullptr;
};

// Supplies the factories the base asks for and records which muxers it asks about.
class SegmentTranscoder : public BaseGstTranscoder
{
public:
    explicit SegmentTranscoder(const AutoPtr<Topology>& topology) : BaseGstTranscoder(topology, Options())
    {
        // Has to be set before the first pad is added, since createMuxerSegment uses the pipeline
        // as the bin for its elements.
        pipeline = gst_pipeline_new("segment-test");
    }
    AutoPtr<BranchPipelineSegment> createVideoPassthroughSegment(GstBin* bin, GstPad* pad, GstCaps*,
                                                                 const AutoPtr<Topology::Branch>& branch) override
    {
        return new VideoPassthroughLiveSegment(bin, pad, branch, options);
    }
    AutoPtr<BranchPipelineSegment> createAudioPassthroughSegment(GstBin* bin, GstPad* pad, GstCaps* caps,
                                                                 const AutoPtr<Topology::Branch>& branch) override
    {
        return new AudioPassthroughLiveSegment(bin, pad, caps, branch);
    }
    AutoPtr<MuxerSegment> createMuxerSegment(const AutoPtr<Topology::Muxer>& muxer) override
    {
        // The order of creation is part of what the test checks. The pointers are borrowed and
        // stay valid while the topology holds its muxers.
        made.push_back(muxer.get());
        return new FunnelMuxerSegment(GST_BIN(pipeline), muxer);
    }

    std::vector<Topology::Muxer*> made;
    // Stays null unless a test wants to know when the destructor runs.
    std::atomic<bool>* destroyed = nullptr;

protected:
    // Protected, so outside code cannot delete the object directly; it ends when its last
    // reference is released.
    ~SegmentTranscoder() override
    {
        if (destroyed)
            *destroyed = true;
    }
};

using SegmentTests::CapsPad;

const char* const kRawVideo = "video/x-raw,format=I420,width=320,height=240,framerate=25/1,pixel-aspect-ratio=1/1";
const char* const kRawAudio = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2";
const char* const kText = "text/x-raw,format=utf8";

// Video with a render branch for its subtitles, two audio branches and a DVB subtitle branch;
// muxer 0 lists the first audio branch, muxer 1 the video and the second audio branch.
struct SegmentTopology
{
    SegmentTopology()
    {
        AutoPtr<Topology::Stream> videoStream(new Topology::VideoStream("video_0"));
        AutoPtr<Topology::Stream> audioStream(new Topology::AudioStream("audio_0"));
        AutoPtr<Topology::Stream> textStream(new Topology::SubtitleStream(String("subtitle_0")));
        AutoPtr<Topology::Stream> dvbStream(new Topology::SubtitleStream(String("subtitle_1")));
        for (const auto& stream : {videoStream, audioStream, textStream, dvbStream})
            topology->addStream(stream);
        video = new Topology::Branch(VideoTranscodingProfile::forNameAndStream("1500", nullptr));
        videoStream->addBranch(video);
        // The render branch is built on the video branch, which ties the subtitle pad to the video
        // chain it is drawn into.
        render = new Topology::SubtitleRenderBranch(video);
        textStream->addBranch(render);
        firstAudio = new Topology::Branch(AudioTranscodingProfile::forName("128"));
        secondAudio = new Topology::Branch(AudioTranscodingProfile::forName("64"));
        audioStream->addBranch(firstAudio);
        audioStream->addBranch(secondAudio);
        // The profile would allow subtitle passthrough; it is the DVB media type of the pad that
        // leads to no segment.
        dvb = new Topology::Branch(new SubtitlePassthroughProfile("vtt", 0));
        dvbStream->addBranch(dvb);
        AutoPtr<Topology::Muxer> first(new Topology::Muxer);
        first->addBranch(firstAudio);
        AutoPtr<Topology::Muxer> second(new Topology::Muxer);
        second->addBranch(video);
        second->addBranch(secondAudio);
        // The order of these two calls fixes the muxer indexes 0 and 1 that the test compares.
        topology->addMuxer(first);
        topology->addMuxer(second);
    }

    // Created by its initialiser before the constructor body runs, so the body can already add
    // streams to it.
    AutoPtr<Topology> topology{new Topology};
    AutoPtr<Topology::Branch> video, render, firstAudio, secondAudio, dvb;
};

// The input pad comes with a reference that must be given back, after the link state has been
// read. A null pad counts as not linked.
bool renderedIntoVideo(const AutoPtr<SubtitleRenderSegment>& render)
{
    GstPad* input = render->getVideoInputPad();
    const bool linked = input && gst_pad_is_linked(input);
    if (input)
        gst_object_unref(input);
    return linked;
}

// Counts by cast: a segment of another type casts to null and adds nothing.
template <class T> int countOf(const BaseGstTranscoder::BranchSegmentList& segments)
{
    int n = 0;
    for (const auto& segment : segments)
        n += segment.template cast<T>() ? 1 : 0;
    return n;
}

// Counts flush starts and stops separately, so one complete flush adds 2. The counter is atomic
// because a probe runs on whichever thread sends the event. Returning OK lets the event travel on.
GstPadProbeReturn countFlush(GstPad*, GstPadProbeInfo* info, gpointer counter)
{
    const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
    if (type == GST_EVENT_FLUSH_START || type == GST_EVENT_FLUSH_STOP)
        ++*static_cast<std::atomic<int>*>(counter);
    return GST_PAD_PROBE_OK;
}

} // namespace

class TranscoderSegmentTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static, so the home lasts until the process ends rather than until the suite does.
        static TranscodingTests::TranscodingHome home;
        // gtest can run the suite's set-up again in the same process, for example when tests are
        // repeated; the elements must be registered once only, and after GStreamer has started.
        static std::once_flag once;
        std::call_once(once, [] {
            TranscodingTests::startGStreamer();
            SegmentTests::registerStandIns();
        });
        Ombrik::TestSupport::ensureRunLoop();
    }

    // Releases the transcoder and waits until the executor has destroyed it.
    static void destroy(AutoPtr<SegmentTranscoder>& transcoder)
    {
        // The destructor writes through a pointer to this local, so the wait has to come before
        // the function returns.
        std::atomic<bool> destroyed{false};
        transcoder->destroyed = &destroyed;
        // Clearing the pointer gives up only this reference; callers must drop what else they hold
        // from the transcoder first.
        transcoder = nullptr;
        EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return destroyed.load(); }));
    }
};

TEST_F(TranscoderSegmentTest, EachPadGetsItsSegmentAndItsMuxer)
{
    // Both arrival orders matter: a render segment that comes first has to be put into the video
    // chain once the video pad appears, and one that comes second into a chain that already
    // exists.
    for (bool textFirst : {true, false})
    {
        SCOPED_TRACE(textFirst ? "subtitle pad first" : "video pad first");
        SegmentTopology t;
        AutoPtr<SegmentTranscoder> transcoder(new SegmentTranscoder(t.topology));
        CapsPad video(kRawVideo), firstAudio(kRawAudio), secondAudio(kRawAudio), text(kText), dvb("subpicture/x-dvb");
        {
            Poco::Mutex::ScopedLock guard(*transcoder->sharedLock());
            if (textFirst)
                transcoder->padAdded(text.pad, t.render);
            transcoder->padAdded(video.pad, t.video);
            if (!textFirst)
                transcoder->padAdded(text.pad, t.render);
            // The second audio branch comes before the first on purpose, so that the order in
            // which muxer segments are made differs from their order in the topology.
            transcoder->padAdded(secondAudio.pad, t.secondAudio);
            transcoder->padAdded(firstAudio.pad, t.firstAudio);
            transcoder->padAdded(dvb.pad, t.dvb);
        }
        const auto segments = transcoder->branchSegmentsSnapshot();
        // Four segments from five pads: one video, two audio and one render segment.
        EXPECT_EQ(segments.size(), 4u) << "no segment for DVB subpictures";
        EXPECT_EQ(countOf<VideoSegment>(segments), 1);
        EXPECT_EQ(countOf<AudioSegment>(segments), 2);
        EXPECT_EQ(countOf<SubtitleRenderSegment>(segments), 1);
        EXPECT_FALSE(gst_pad_is_linked(dvb.pad));
        ASSERT_EQ(transcoder->subtitleRenderSegmentCount(), 1u);
        AutoPtr<SubtitleRenderSegment> render;
        for (const auto& segment : segments)
            if (!render)
                render = segment.cast<SubtitleRenderSegment>();
        EXPECT_TRUE(renderedIntoVideo(render)) << "the render segment sits in the video chain";

        // The video pad (muxer 1's branch) made muxer 1's segment first, the second audio
        // branch reused it, the first audio branch made muxer 0's.
        const auto& muxers = *t.topology->getMuxers();
        // Three branches go to muxers but only two entries are expected, which proves that video
        // and second audio share one muxer segment.
        EXPECT_EQ(transcoder->made, (std::vector<Topology::Muxer*>{muxers[1].get(), muxers[0].get()}));
        for (const auto& segment : segments)
        {
            // A render segment has no way into a muxer of its own; its result goes through the
            // video chain, checked above.
            if (segment.cast<SubtitleRenderSegment>())
                continue;
            GstPad* out = segment->getSrcPad();
            EXPECT_TRUE(out && gst_pad_is_linked(out));
        }

        // Removing the elements flushes every branch from its input's peer and drops all but
        // the render segments; the subtitle pad of the next run links to the kept one.
        std::atomic<int> flushes{0};
        for (CapsPad* decoded : {&video, &firstAudio, &secondAudio, &text})
            gst_pad_add_probe(decoded->pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, countFlush, &flushes, nullptr);
        {
            Poco::Mutex::ScopedLock guard(*transcoder->sharedLock());
            transcoder->removeElements();
        }
        // Four pads with one start and one stop each make 8. The DVB pad has no probe, as it never
        // got a segment.
        EXPECT_EQ(flushes, 8) << "a flush start and stop into each branch";
        EXPECT_TRUE(transcoder->branchSegmentsSnapshot().isEmpty());
        EXPECT_TRUE(transcoder->muxerSegmentsSnapshot().isEmpty());
        EXPECT_EQ(transcoder->subtitleRenderSegmentCount(), 1u);
        // As the decoder does at a seek, the old output pad goes before the new one comes.
        GstPad* peer = gst_pad_get_peer(text.pad);
        // The old subtitle pad must still be linked after the removal, because its render segment
        // was kept.
        ASSERT_NE(peer, nullptr);
        gst_pad_unlink(text.pad, peer);
        gst_object_unref(peer);
        CapsPad nextText(kText);
        {
            Poco::Mutex::ScopedLock guard(*transcoder->sharedLock());
            transcoder->padAdded(nextText.pad, t.render);
        }
        // Still one: the new pad was linked to the kept segment and did not create a second.
        EXPECT_EQ(transcoder->subtitleRenderSegmentCount(), 1u);
        EXPECT_TRUE(gst_pad_is_linked(nextText.pad));
        // Gives up the test's own reference to the segment before the transcoder is destroyed.
        render = nullptr;
        destroy(transcoder);
    }
}
