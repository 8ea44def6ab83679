/*
 * Checks what the plugin adds to GStreamer's registry and how a decoder behaves when no QuickSync
 * implementation is available. One table of factory names and ranks drives both registration
 * tests, first for lookup and then for the warnings of a repeated registration.
 */
#include "tests/Server/Transcoding/Plugins/QuickSync/QuickSyncTestSupport.h"

#include <gtest/gtest.h>

using namespace Ombrik::QuickSyncTests;

namespace {

// The order counts: the repeated registration must warn in exactly this sequence. Each _hw decoder
// ranks one above its plain form, so automatic selection tries it first, while rank 0 keeps the
// encoders out of that selection.
const struct
{
    const char* name;
    unsigned rank;
} kFactories[] = {
    {"qsvdec_h264_avc", 64}, {"qsvdec_h264_avc_hw", 65}, {"qsvdec_mpeg2", 64},   {"qsvdec_mpeg2_hw", 65},
    {"qsvdec_wmv3", 64},     {"qsvdec_wmv3_hw", 65},     {"qsvdec_wmv3_vc1", 64}, {"qsvdec_wmv3_vc1_hw", 65},
    {"qsvenc_h264", 0},      {"qsvenc_h264_hw", 0},
};

TEST(QuickSyncPluginTest, TenFactoriesOfOnePluginWithTheirRanks)
{
    startGStreamer();
    for (const auto& f : kFactories)
    {
        GstElementFactory* factory = gst_element_factory_find(f.name);
        ASSERT_NE(nullptr, factory) << f.name;
        EXPECT_EQ(f.rank, gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory))) << f.name;
        EXPECT_STREQ("quicksyncplugins", gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory))) << f.name;
        gst_object_unref(factory);
    }
    // No HEVC row in the codec table, so no HEVC member.
    EXPECT_EQ(nullptr, gst_element_factory_find("qsvdec_h265_hvc1"));
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "quicksyncplugins");
    ASSERT_NE(nullptr, plugin);
    EXPECT_STREQ("QuickSync Video Decoders and Encoders", gst_plugin_get_description(plugin));
    EXPECT_STREQ("Proprietary", gst_plugin_get_license(plugin));
    gst_object_unref(plugin);
}

TEST(QuickSyncPluginTest, ASecondRegistrationWarnsForEveryFactoryAndAddsNoType)
{
    startGStreamer();
    // Created after the first registration, so only lines of the second are recorded.
    LogRecorder log;
    const GType before = g_type_from_name("qsvdec_h264_avc");
    gst_plugin_quicksyncplugins_register();
    std::vector<std::string> expected;
    for (const auto& f : kFactories)
        expected.push_back(std::string("Plugin for ") + f.name + " already registered");
    // Compares the complete list, so any additional warning fails the test as well.
    EXPECT_EQ(expected, log.texts());
    EXPECT_EQ(before, g_type_from_name("qsvdec_h264_avc"));
}

TEST(QuickSyncPluginTest, WithoutQuickSyncTheDecodersRefuseEveryStream)
{
    // The real dispatcher: no implementation answers here.
    LogRecorder log;
    GstElement* decoder = gst_element_factory_make("qsvdec_h264_avc", nullptr);
    ASSERT_NE(nullptr, decoder);
    GstPad* sink = gst_element_get_static_pad(decoder, "sink");
    GstCaps* caps = gst_caps_from_string(
        "video/x-h264,stream-format=avc,alignment=au,parsed=true,"
        "codec_data=(buffer)0142c01effe100086742c01eda0507e401000468ce3c80");
    // Accepting caps involves opening a session, which is why the query alone is enough to get the
    // refusal and the logged status, -3 for unsupported.
    EXPECT_FALSE(gst_pad_query_accept_caps(sink, caps));
    EXPECT_TRUE(log.saw("Error creating mfxSession: -3"));
    gst_caps_unref(caps);
    gst_object_unref(sink);
    gst_object_unref(decoder);
    EXPECT_EQ(0, log.criticals());
}

} // namespace
