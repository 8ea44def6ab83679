/*
 * Checks that a logging context set on a GStreamer element can be read back from the element
 * itself, from its pad and, when the element is a bin, from what the bin contains. GStreamer is
 * initialised once for the suite, because both tests work on real elements.
 */
#include "Server/Transcoding/LoggingGroup.h"

#include <gtest/gtest.h>

using Ombrik::Talveen::Logging::LoggingContext;
using Ombrik::Talveen::Transcoding::getLoggingGroup;
using Ombrik::Talveen::Transcoding::setLoggingGroup;

namespace {

class LoggingGroupTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(LoggingGroupTest, ElementsAndTheirPadsCarryTheGroup)
{
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    ASSERT_NE(sink, nullptr);
    // Starts as true, so the false expected below proves that the lookup writes the flag on a miss
    // too.
    bool found = true;
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(sink), &found), LoggingContext());
    EXPECT_FALSE(found);

    int owner = 0;
    LoggingContext context("session-1", &owner);
    setLoggingGroup(sink, context);
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(sink), &found), context);
    EXPECT_TRUE(found);

    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(pad), &found), context);
    EXPECT_TRUE(found);
    gst_object_unref(pad);

    LoggingContext replaced("session-2");
    setLoggingGroup(sink, replaced);
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(sink)), replaced);
    gst_object_unref(sink);

    // A bus is a GstObject but neither an element nor a pad. It and null must both give the
    // default context with the flag cleared.
    GstBus* bus = gst_bus_new();
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(bus), &found), LoggingContext());
    EXPECT_FALSE(found);
    gst_object_unref(bus);
    EXPECT_EQ(getLoggingGroup(nullptr, &found), LoggingContext());
    EXPECT_FALSE(found);
}

TEST_F(LoggingGroupTest, BinsHandTheGroupOn)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* before = gst_element_factory_make("identity", nullptr);
    gst_bin_add(GST_BIN(pipeline), before);

    LoggingContext context("transcoder-7");
    setLoggingGroup(pipeline, context);
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(before)), context);

    // This bin joins after the group was set, and its own child after that, so the group has to
    // reach later additions at both depths.
    GstElement* inner = gst_bin_new(nullptr);
    gst_bin_add(GST_BIN(pipeline), inner);
    GstElement* deep = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add(GST_BIN(inner), deep);
    bool found = false;
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(inner), &found), context);
    EXPECT_TRUE(found);
    EXPECT_EQ(getLoggingGroup(GST_OBJECT(deep), &found), context);
    EXPECT_TRUE(found);
    gst_object_unref(pipeline);
}

} // namespace
