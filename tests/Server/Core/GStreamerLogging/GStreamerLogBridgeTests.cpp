/*
 * Tests the bridge that brings GStreamer and GLib log output into the server's logging. A global
 * environment installs the bridge once and adds a sink that records messages of the "gst."
 * categories. The tests log through a category of their own and then look their messages up by
 * exact text, since the records are kept for the whole run. Thresholds go the other way: profile
 * priorities are turned into GStreamer's debug levels.
 */
#include "Server/Core/GStreamerLogging/GStreamerLogBridge.h"
#include "Server/Core/GStreamerLogging/GStreamerLogginProfileSinkListener.h"
#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Core/LoggingOutput/LoggingProfilesSink.h"
#include "Server/Transcoding/LoggingGroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/Mutex.h>

#include <string>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using namespace Ombrik::Talveen::Logging;
using Ombrik::Talveen::Transcoding::setLoggingGroup;

namespace {

// The logging macros need this category, which the environment registers after gst_init().
GST_DEBUG_CATEGORY_STATIC(bridge_test);

// Holds copies as plain strings, so a record does not depend on the message it came from.
struct Record
{
    std::string category;
    int priority;
    std::string tag;
    std::string text;
};

// Records what reaches the categories below "gst.".
class RecordingSink : public Sink
{
public:
    void log(const Category* category, const Message& message) override
    {
        if (!category->name().startsWith("gst.")) {
            return;
        }
        // Messages also arrive from GStreamer's streaming threads, so the list is locked for
        // writing and reading.
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_records.push_back({category->name().str(), message.priority(), message.context().tag().str(),
                             message.text().str()});
    }

    // Returns a copy made under the lock, so a caller can go through it while other threads keep
    // logging.
    std::vector<Record> records()
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_records;
    }

private:
    Poco::FastMutex m_mutex;
    std::vector<Record> m_records;
};

class NoProfiles : public LoggingProfilesSink
{
protected:
    LoggingProfile* createProfile(const String&, const String&) override { return nullptr; }
};

// Both pointers are null until the environment's SetUp() has run, so they are for use inside tests
// and not in static initializers.
RecordingSink* recorder = nullptr;
NoProfiles* profilesSink = nullptr;

// GStreamer start-up as the server does it, once per test program.
class BridgeEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        profilesSink = new NoProfiles();
        // Installed before gst_init(), so the bridge is in place for messages logged during
        // start-up.
        installGStreamerLogFunction(profilesSink);
        gst_init(nullptr, nullptr);
        // Without this GStreamer's own printer could write the same messages to standard error
        // beside the bridge.
        gst_debug_remove_log_function(gst_debug_log_default);
        installGLibLogHandler(profilesSink);
        recorder = new RecordingSink();
        CategoryRegistry::instance()->addSink(recorder);
        GST_DEBUG_CATEGORY_INIT(bridge_test, "bridgetest", 0, "bridge tests");
    }
};

// Initialized before main(), so the environment is registered before the tests run. GoogleTest
// takes ownership of it.
const auto* environment = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment());

std::vector<Record> recordsWithText(const std::string& text)
{
    std::vector<Record> found;
    for (const auto& r : recorder->records()) {
        if (r.text == text) {
            found.push_back(r);
        }
    }
    return found;
}

} // namespace

TEST(GStreamerThresholdsTest, ProfilesThresholdsBecomeGStreamers)
{
    // Shares the "bridge" prefix with the test category, to show that a pattern is applied to more
    // than one category.
    GstDebugCategory* other = _gst_debug_category_new("bridgeother", 0, "");
    struct Case
    {
        std::vector<std::pair<std::string, int>> thresholds;
        int expectedTest;
        int expectedDefault;
    } cases[] = {
        {{{"gst.bridgetest", 5}, {"gst.bridgetest", 3}}, 5, 0},
        {{{"gst", 2}, {"gst", 6}}, 0, 6}, // the pattern set before each pass outranks the default
        {{{"gst.", 7}, {"GST.bridgetest", 7}, {"", 7}, {"core.server", 7}}, 0, 0},
        {{{"gst.bridge*", 4}}, 4, 0},
    };
    // The first two rows show that the highest priority wins in either order: 5 then 3 gives 5, 2
    // then 6 gives 6. Bare "gst" sets the default level. The third row's names, including one in
    // another case, change nothing.
    GStreamerLogginProfileSinkListener listener;
    for (const Case& c : cases) {
        // Clears what the previous row left on both categories.
        gst_debug_set_threshold_for_name("bridge*", GST_LEVEL_NONE);
        // Each row starts a new collection. The third row expects the default back at 0 after the
        // second raised it to 6, so nothing may carry over.
        listener.resetThresholds();
        for (const auto& [name, priority] : c.thresholds) {
            listener.addThreshold(String(name), priority);
        }
        listener.applyThresholds();
        EXPECT_EQ(gst_debug_category_get_threshold(bridge_test), c.expectedTest) << c.thresholds.front().first;
        EXPECT_EQ(gst_debug_get_default_threshold(), c.expectedDefault);
    }
    // Still 4 from the last row, whose pattern was "gst.bridge*".
    EXPECT_EQ(gst_debug_category_get_threshold(other), 4) << "a pattern reaches every matching category";
}

TEST(GStreamerLogFunctionTest, MessagesCarryTheirPipelinesGroup)
{
    gst_debug_set_threshold_for_name("bridgetest", GST_LEVEL_INFO);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // The pipeline now owns the sink, which is why just the pad and the pipeline are released at
    // the end.
    gst_bin_add(GST_BIN(pipeline), sink);
    // Only the pipeline is marked. The element and its pad have to get the tag through the objects
    // that contain them.
    setLoggingGroup(pipeline, LoggingContext(String("pipe-7")));
    GstPad* pad = gst_element_get_static_pad(sink, "sink");

    GST_CAT_INFO_OBJECT(bridge_test, sink, "from the element");
    GST_CAT_INFO_OBJECT(bridge_test, pad, "from the pad");
    GST_CAT_INFO(bridge_test, "without object");
    // DEBUG is level 5 and the threshold is INFO, level 4, so this message must not be recorded.
    GST_CAT_DEBUG_OBJECT(bridge_test, sink, "above the threshold");

    auto element = recordsWithText("from the element");
    ASSERT_EQ(element.size(), 1u);
    EXPECT_EQ(element[0].category, "gst.bridgetest");
    EXPECT_EQ(element[0].priority, 4);
    EXPECT_EQ(element[0].tag, "pipe-7");
    ASSERT_EQ(recordsWithText("from the pad").size(), 1u);
    EXPECT_EQ(recordsWithText("from the pad")[0].tag, "pipe-7");
    ASSERT_EQ(recordsWithText("without object").size(), 1u);
    EXPECT_EQ(recordsWithText("without object")[0].tag, "") << "an unmarked thread has no context of its own";
    EXPECT_TRUE(recordsWithText("above the threshold").empty());

    gst_object_unref(pad);
    gst_object_unref(pipeline);
}

TEST(GStreamerLogFunctionTest, StreamingThreadsCarryTheirPipelinesGroup)
{
    gst_debug_set_threshold_for_name("bridgetest", GST_LEVEL_INFO);
    GstElement* pipeline = gst_parse_launch("fakesrc num-buffers=3 name=src ! fakesink name=sink", nullptr);
    ASSERT_NE(pipeline, nullptr);
    // Set before the pipeline plays, so the group is there when the streaming thread starts.
    setLoggingGroup(pipeline, LoggingContext(String("streaming")));
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    // A pool made this way has no parent in the pipeline, so its messages can get the tag only
    // from the thread that logs them.
    GstBufferPool* ungrouped = gst_buffer_pool_new();
    // The probe is called on the streaming thread for each buffer, so num-buffers=3 gives three
    // records. The pool is passed as user data and must outlive the streaming.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer pool) -> GstPadProbeReturn {
            GST_CAT_INFO_OBJECT(bridge_test, pool, "from a buffer pool on the streaming thread");
            return GST_PAD_PROBE_OK;
        },
        ungrouped, nullptr);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits at most 10 seconds and returns null on a timeout, so a stalled pipeline fails the test
    // instead of hanging it.
    GstMessage* done = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                  static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(done, nullptr);
    gst_message_unref(done);
    // Stops the streaming thread before the records are read and the pool is released.
    gst_element_set_state(pipeline, GST_STATE_NULL);

    const auto records = recordsWithText("from a buffer pool on the streaming thread");
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_EQ(r.tag, "streaming");
    }
    gst_object_unref(bus);
    gst_object_unref(ungrouped);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

TEST(GLibLogHandlerTest, CriticalsGoToStandardErrorUnlessTheyMentionGstSample)
{
    struct Case
    {
        const char* domain;
        const char* text;
        // The exact output, including the leading line break; an empty text means the message must
        // not be printed.
        std::string printed;
    } cases[] = {
        {"GLib", "something broke", "\nGLib-Critical: something broke\n"},
        {"GStreamer", "a GstSample went missing", ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // The text is passed as an argument, so a percent sign in it would not be taken as a
        // format.
        g_log(c.domain, G_LOG_LEVEL_CRITICAL, "%s", c.text);
        // Pushes out anything still buffered before the captured output is read.
        std::fflush(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.text;
    }
}
