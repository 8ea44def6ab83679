// The QuickSync family on a machine without QuickSync: the real Media SDK dispatcher refuses
// every session, so decodebin keeps Debian's decoders and the video segment keeps "vorkast".

#include "Server/Transcoding/Plugins/QuickSync/QuickSyncVideoEncoder.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "StartGStreamer.h"
#include "TranscodingHome.h"
#include "tests/support/CommandOutput.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;

namespace {

// Factory names whose rank follows the hardware acceleration preference; the decoding test checks
// the rank of each one.
const char* const kHardwareDecoders[] = {"qsvdec_h264_avc_hw", "qsvdec_mpeg2_hw", "qsvdec_wmv3_hw",
                                         "qsvdec_wmv3_vc1_hw"};

// Returns 0 for a factory that is not registered, which is also the value of GST_RANK_NONE, so a
// result of 0 does not tell the two apart.
unsigned rank(const char* name)
{
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory)
        return 0;
    const unsigned value = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory));
    // gst_element_factory_find() hands over a reference, which has to be given back.
    gst_object_unref(factory);
    return value;
}

// The MD5 of every decoded picture of the description and the names of the decoders that
// decodebin (or the description) made.
struct Decoded
{
    std::vector<std::string> sums;
    std::vector<std::string> decoders;
};

// Has the signature of the "deep-element-added" handler, but is also called by hand with null
// bins, so it must not use the first two arguments. decodebin counts as a decoder by its class and
// is therefore noted too.
void noteDecoder(GstBin*, GstBin*, GstElement* element, gpointer data)
{
    // Borrowed from the element, so it is not unreferenced.
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER))
        static_cast<Decoded*>(data)->decoders.push_back(GST_OBJECT_NAME(factory));
}

// Runs the description to its end and collects a checksum per picture. Converting to I420 gives
// each decoder's output the same layout, so sums can be compared: a 320x240 picture is 320 * 240 *
// 3 / 2 = 115200 bytes.
Decoded decode(const std::string& description)
{
    Decoded decoded;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        (description + " ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false").c_str(), &error);
    EXPECT_EQ(nullptr, error) << description;
    if (!pipeline)
        return decoded;
    // Connected before the pipeline starts, since decodebin adds its decoders only while it runs.
    // Elements that the parser already made do not raise the signal any more; the walk below picks
    // those up.
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(noteDecoder), &decoded);
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK)
    {
        noteDecoder(nullptr, nullptr, GST_ELEMENT(g_value_get_object(&item)), &decoded);
        // Releases the reference to the element and makes the value ready for the next round.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Blocks until a picture arrives and returns null at the end of the stream, which ends the
    // loop.
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink)))
    {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_MD5, map.data, map.size);
        decoded.sums.push_back(sum);
        g_free(sum);
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    // The pipeline must be in the NULL state before its last reference goes. It also stops the
    // streaming threads that may call noteDecoder, so the result is complete when it is returned.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return decoded;
}

class QuickSyncFamilyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { TranscodingTests::startGStreamer(); }
    void SetUp() override { forgetPreferences(); }
    void TearDown() override { forgetPreferences(); }
    // Runs before and after each test, so a preference set by one test does not reach the next.
    static void forgetPreferences()
    {
        TranscodingPreferences::resetForTesting();
        Ombrik::Talveen::Core::InfoUtil::instance().dropPreferencesForTesting();
    }

    TranscodingTests::TranscodingHome home;
};

// With num-buffers=0 the source ends at once and no picture reaches the decoder. The exit status
// shows only that the element can be created, linked and started by a separate process.
TEST_F(QuickSyncFamilyTest, AnElementOfTheFamilyRunsFromOutside)
{
    int status = -1;
    Ombrik::TestSupport::commandOutput(std::string(OMBRIK_LAUNCH) + " fakesrc num-buffers=0 ! qsvdec_h264_avc ! fakesink",
                                       &status);
    EXPECT_EQ(0, status);
}

TEST_F(QuickSyncFamilyTest, PreferredHardwareDecodersStillLeaveDecodingToDebiansDecoders)
{
    const std::string file = home.root + "/clip.mp4";
    ASSERT_EQ(0, std::system(("gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=320,height=240 ! "
                              "x264enc ! h264parse ! mp4mux ! filesink location='" + file + "' >/dev/null 2>&1")
                                 .c_str()));
    const Decoded baseline = decode("filesrc location=" + file + " ! qtdemux ! h264parse ! avdec_h264");
    // Fatal, because two empty lists would compare as equal further down.
    ASSERT_EQ(30u, baseline.sums.size());

    // Takes effect at once: the ranks are read right after it. 257 is one above GST_RANK_PRIMARY
    // (256), so decodebin tries these decoders before those of primary rank.
    TranscodingPreferences::instance().setValue(TranscodingPreferences::kEnableHardwareAcceleratedEncoding,
                                                PreferenceValue(true));
    for (const char* name : kHardwareDecoders)
        EXPECT_EQ(257u, rank(name)) << name;
    const Decoded decoded = decode("filesrc location=" + file + " ! qtdemux ! h264parse ! decodebin");
    EXPECT_EQ(baseline.sums, decoded.sums);
    // The hardware decoder is tried first, refuses the stream, and Debian's decoder takes it.
    EXPECT_EQ((std::vector<std::string>{"decodebin", "qsvdec_h264_avc_hw", "avdec_h264"}), decoded.decoders);
    // Switching the preference off must lower the rank again, to 64, which is GST_RANK_MARGINAL.
    TranscodingPreferences::instance().setValue(TranscodingPreferences::kEnableHardwareAcceleratedEncoding,
                                                PreferenceValue(false));
    EXPECT_EQ(64u, rank("qsvdec_h264_avc_hw"));
}

TEST_F(QuickSyncFamilyTest, NoEncoderOfTheFamilyCanBeHadHere)
{
    // The dispatcher finds no implementation; "qsvenc_h264" does not run in software either.
    EXPECT_FALSE(quick_sync_video_encoder_is_available("qsvenc_h264_hw"));
    EXPECT_FALSE(quick_sync_video_encoder_is_available("qsvenc_h264"));
}

} // namespace
