#include "Server/Transcoding/BaseGstTranscoder.h"

#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "TranscodingHome.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using Kind = BaseGstTranscoder::SegmentKind;

namespace {

struct SegmentCase
{
    const char* mediaType;
    const char* branch; // "plain", "text", "iframe", "iframe-copy", "render"
    Kind expected;
};

AutoPtr<Topology::Branch> makeBranch(const std::string& which)
{
    if (which == "text")
        return new Topology::Branch(new SubtitlePassthroughProfile("vtt", 0));
    if (which == "iframe")
        return new Topology::Branch(new VideoIFrameProfile);
    if (which == "iframe-copy")
        return new Topology::Branch(new VideoIFramePassthroughProfile);
    if (which == "render")
        return new Topology::SubtitleRenderBranch(makeBranch("plain"));
    return new Topology::Branch(AudioTranscodingProfile::forName("128"));
}

} // namespace

// One row per rule, with the rows where an earlier rule must win over a later one.
TEST(BaseGstTranscoderTest, SegmentChoiceFollowsMediaTypeAndProfile)
{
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
        AutoPtr<Topology::Branch> branch = makeBranch(c.branch);
        EXPECT_EQ(c.expected, BaseGstTranscoder::chooseSegment(c.mediaType, *branch)) << c.mediaType << " on " << c.branch;
    }
}

class ErrorTextTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    BaseGstTranscoder::ErrorText compose(GQuark domain, int code, const char* message, const Set<String>& missing)
    {
        GError* error = g_error_new_literal(domain, code, message);
        BaseGstTranscoder::ErrorText text = BaseGstTranscoder::composeErrorText(*error, missing);
        g_error_free(error);
        return text;
    }
    static Set<String> caps(std::initializer_list<const char*> strings)
    {
        Set<String> set;
        for (const char* s : strings)
            set.insert(s);
        return set;
    }

    TranscodingTests::TranscodingHome home;
};

TEST_F(ErrorTextTest, WriteFailureOfTheOutputIsDropped)
{
    for (const char* message : {"error: Failed writing output data to stream", "error: Failed writing output data to stream: EPIPE"})
    {
        BaseGstTranscoder::ErrorText text = compose(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, message, caps({"video/x-h265"}));
        EXPECT_TRUE(text.dropped) << message;
        EXPECT_TRUE(text.codecs.isEmpty());
    }
    EXPECT_FALSE(compose(GST_RESOURCE_ERROR, 1, "Failed writing output data to stream", caps({})).dropped);
}

TEST_F(ErrorTextTest, MissingCodecsReplaceOrFollowTheOwnMessage)
{
    const std::string codecSentenceStart = "Myrtask Server is missing codec";
    const std::string codecSentenceEnd = ". Please see Myrtask Server properties, this can most likely be resolved.";

    // Two missing codecs with the missing-plug-in error: only the codec sentence, plural.
    BaseGstTranscoder::ErrorText two = compose(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "no plugin",
                                               caps({"audio/x-eac3", "video/x-h265"}));
    EXPECT_FALSE(two.dropped);
    EXPECT_EQ(codecSentenceStart + "s: " + two.codecs.str() + codecSentenceEnd, two.text.str());
    ASSERT_GT(two.codecs.str().size(), 7u);
    EXPECT_EQ(", H.265", two.codecs.str().substr(two.codecs.str().size() - 7)); // set order: audio/x-eac3 first

    // One missing codec with a stream error that says more: own message, line break, singular.
    BaseGstTranscoder::ErrorText one = compose(GST_STREAM_ERROR, GST_STREAM_ERROR_NOT_IMPLEMENTED, "not implemented",
                                               caps({"video/x-h265"}));
    EXPECT_EQ("not implemented\n" + codecSentenceStart + ": " + one.codecs.str() + codecSentenceEnd, one.text.str());
    EXPECT_FALSE(one.codecs.isEmpty());
    EXPECT_EQ(std::string::npos, one.codecs.str().find(", "));

    // The generic stream errors are dropped in favour of the codec sentence.
    for (int code : {GST_STREAM_ERROR_FAILED, GST_STREAM_ERROR_CODEC_NOT_FOUND})
        EXPECT_EQ(0u, compose(GST_STREAM_ERROR, code, "generic", caps({"video/x-h265"})).text.str().rfind(codecSentenceStart, 0));
    // With codecs missing, errors of other domains give only the codec sentence.
    EXPECT_EQ(0u, compose(GST_RESOURCE_ERROR, 3, "cannot read", caps({"video/x-h265"})).text.str().rfind(codecSentenceStart, 0));
    EXPECT_EQ("H.265", one.codecs.str());
}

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
    LoopThread() : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE))
    {
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        while (!g_main_loop_is_running(loop))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopThread()
    {
        g_main_loop_quit(loop);
        if (thread.joinable())
            thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
    // Runs fn on the loop thread.
    void invoke(std::function<void()> fn)
    {
        auto* held = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    GMainContext* context;
    GMainLoop* loop;
    std::thread thread;
};

} // namespace

TEST(MainLoopHandshakeTest, RunningLoopPassesStoppedLoopDoesNotBlock)
{
    {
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
    LoopThread stopping;
    // The loop is busy in a callback and quits from it, so it never reaches the hand-shake.
    std::atomic<bool> busy{false};
    stopping.invoke([&] {
        busy = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_main_loop_quit(stopping.loop);
    });
    while (!busy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(BaseGstTranscoder::waitForMainLoop(stopping.context));
    stopping.thread.join();
    EXPECT_FALSE(g_main_context_pending(stopping.context));
}
