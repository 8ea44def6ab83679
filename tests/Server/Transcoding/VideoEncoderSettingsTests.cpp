/*
 * Checks the rules that turn a source size, a requested rate and the live and hardware flags into
 * an output size, a frame rate, a bitrate and the property sets for Quick Sync and x264. In the
 * table tests the fixture builds a settings object from a row, a getter produces caps or a
 * structure, and the text helpers serialize the result for comparison and free it. A requested
 * rate is a positive number of bits per second, zero, or a negative code with its own rules. Two
 * further tests hold the x264 settings against the real encoder element, by its property
 * definitions and by probing an encoded stream.
 */
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/VideoEncoderSettings.h"

#include "Server/Transcoding/GstUtil.h"
#include "tests/support/CommandOutput.h"

#include "TranscodingHome.h"

#include <Poco/Exception.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;

namespace {

// Builds settings from plain numbers and turns the returned GStreamer objects into strings. gtest
// creates a new fixture object for each test, while GStreamer is initialised once for the suite.
class VideoEncoderSettingsTest : public ::testing::Test
{
protected:
    // Caps and structures need an initialised GStreamer, so this has to happen before the first
    // test builds any.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    // The request goes in unchanged as the second argument, while the first gets a positive number
    // even for zero and the codes: profile(-7) passes 1000000 and -7, profile(150000) passes
    // 150000 twice.
    static AutoPtr<VideoTranscodingProfile> profile(std::int32_t requestedRate)
    {
        return new VideoTranscodingProfile(requestedRate > 0 ? requestedRate : 1000000, requestedRate);
    }

    // Settings for a raw source of that size.
    static VideoEncoderSettings settings(int width, int height, std::int32_t requestedRate, bool live, bool hardware = false)
    {
        // The 25/1 here is the same for all rows. getFrameRateCaps takes the source rate as
        // arguments instead, so a row can use 15/1 although these caps say 25/1.
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
                                            "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 25, 1, nullptr);
        VideoEncoderSettings result(caps, profile(requestedRate), live, hardware);
        // Drops the test's own reference before the result is used, so the getters have to work
        // without it.
        gst_caps_unref(caps);
        return result;
    }

    // Takes over the caller's reference: a getter's result can be passed in directly, but the caps
    // must not be used afterwards. Null, which the getters return when no filter is needed,
    // becomes "none".
    static std::string text(GstCaps* caps)
    {
        if (!caps)
            return "none";
        gchar* serialized = gst_caps_to_string(caps);
        std::string result = serialized;
        g_free(serialized);
        gst_caps_unref(caps);
        return result;
    }

    // Consumes the structure in the same way but has no null case, so a structure must be passed.
    // The text keeps field order and types, so a row compared in full also fails when a field
    // moves or changes from int to uint.
    static std::string text(GstStructure* structure)
    {
        gchar* serialized = gst_structure_to_string(structure);
        std::string result = serialized;
        g_free(serialized);
        gst_structure_free(structure);
        return result;
    }

    // Lives as long as the fixture object, so each test gets its own and keeps it until the test
    // body has ended.
    TranscodingTests::TranscodingHome home;
};

} // namespace

TEST_F(VideoEncoderSettingsTest, SizeBoxes)
{
    // The source stays at 640 x 360, so only the rate and the hardware flag choose the box, which
    // may be larger than the source. A limit belongs to the lower step: 192000 still gives 384 x
    // 288, 192001 gives 512 x 384. With hardware the large boxes start at lower rates: 3000000
    // gives 1920 x 1080 with it and 1280 x 720 without.
    const struct
    {
        std::int32_t rate;
        bool hardware;
        int width;
        int height;
    } cases[] = {
        {-1, false, 584, 304},     {-2, false, 640, 480},      {-3, false, 720, 576},      {-5, false, 720, 576},
        {-4, false, 1280, 720},    {-6, false, 1280, 720},     {-7, false, 1920, 1080},    {-8, false, 1920, 1080},
        {-9, false, 384, 288},     {0, false, 384, 288},       {192000, false, 384, 288},  {192001, false, 512, 384},
        {384000, false, 512, 384}, {384001, false, 640, 480},  {768000, false, 640, 480},  {768001, false, 720, 576},
        {1280000, true, 720, 576}, {1280001, true, 1280, 720}, {2560000, true, 1280, 720}, {2560001, true, 1920, 1080},
        {3000000, true, 1920, 1080}, {3000000, false, 1280, 720}, {5120000, false, 1280, 720}, {5120001, false, 1920, 1080},
    };
    for (const auto& c : cases) {
        const VideoEncoderSettings s = settings(640, 360, c.rate, false, c.hardware);
        EXPECT_EQ(s.getMaxWidth(), c.width) << c.rate << (c.hardware ? " hardware" : "");
        EXPECT_EQ(s.getMaxHeight(), c.height) << c.rate << (c.hardware ? " hardware" : "");
    }
}

TEST_F(VideoEncoderSettingsTest, OutputSizeAndScaleCaps)
{
    // Sizes are rounded up to a multiple of the alignment, 2 for live and 16 for offline. 1080 /
    // 16 is 67.5, so offline takes 68 * 16 = 1088, which is above the box height of 1080, while
    // live keeps 1080. In the same way a width of 710 becomes 45 * 16 = 720.
    const struct
    {
        int width;
        int height;
        std::int32_t rate;
        bool live;
        int outputWidth;
        int outputHeight;
        // Is "none" in the rows whose output size equals the source size, as there is nothing to
        // scale then.
        const char* scaleCaps;
    } cases[] = {
        // 1080 is no multiple of 16, but even.
        {1920, 1080, -7, false, 1920, 1088, "video/x-raw, width=(int)1920, height=(int)1088"},
        {1920, 1080, -7, true, 1920, 1080, "none"},
        {720, 576, -3, true, 720, 576, "none"},
        {720, 576, -3, false, 720, 576, "none"},
        {710, 400, -3, false, 720, 400, "video/x-raw, width=(int)720, height=(int)400"},
        {1920, 1080, -6, true, 1280, 720, "video/x-raw, width=(int)1280, height=(int)720"},
        // Wider than the box: the width fills it, the height keeps the aspect.
        {1920, 800, -2, true, 640, 268, "video/x-raw, width=(int)640, height=(int)268"},
        // Still too high after that: the height fills the box.
        {720, 576, -1, true, 380, 304, "video/x-raw, width=(int)380, height=(int)304"},
        {1440, 1080, 3000000, false, 960, 720, "video/x-raw, width=(int)960, height=(int)720"},
        {1281, 720, -6, true, 1280, 720, "video/x-raw, width=(int)1280, height=(int)720"},
        {1279, 719, -6, true, 1280, 720, "video/x-raw, width=(int)1280, height=(int)720"},
        {1280, 720, -7, true, 1280, 720, "none"},
    };
    // 1920 x 800 in the 640 x 480 box gives a height of 800 * 640 / 1920 = 266.67, rounded up to
    // 268. For 720 x 576 in 584 x 304 the full width would need a height of 467, so the height
    // becomes 304 and the width 304 * 720 / 576 = 380. A source that fits is not enlarged to the
    // box: 1280 x 720 stays as it is in 1920 x 1080.
    for (const auto& c : cases) {
        const VideoEncoderSettings s = settings(c.width, c.height, c.rate, c.live);
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.rate) +
                                  (c.live ? " live" : " offline");
        EXPECT_EQ(s.getSizeAlignment(), c.live ? 2 : 16);
        EXPECT_EQ(s.getOutputWidth(), c.outputWidth) << label;
        EXPECT_EQ(s.getOutputHeight(), c.outputHeight) << label;
        EXPECT_EQ(text(s.getScaleCaps()), c.scaleCaps) << label;
    }

    // Caps without a readable size count as 0 x 0: nothing to scale.
    const VideoEncoderSettings none(nullptr, profile(-7), false, false);
    // The profile has to be present even here, because the output size cannot be worked out
    // without one; just the caps are null.
    EXPECT_EQ(none.getSourceWidth(), 0);
    EXPECT_EQ(none.getOutputWidth(), 0);
    EXPECT_EQ(none.getOutputHeight(), 0);
    EXPECT_EQ(text(none.getScaleCaps()), "none");
}

TEST_F(VideoEncoderSettingsTest, ForcedFrameRates)
{
    // The forced rate is 2 frames a second at 32000, 8 from 32001 to 64000, 15 at 150000 and 20
    // from 192001 to 256000; 256001 and zero force nothing. A source that already has the forced
    // rate needs no caps, but numerator and denominator are compared, not the value: 30/2 is also
    // 15 frames a second and still gets a 15/1 filter.
    const struct
    {
        std::int32_t rate;
        int numerator;
        int denominator;
        const char* caps;
    } cases[] = {
        {150000, 25, 1, "video/x-raw, framerate=(fraction)15/1"},
        {150000, 15, 1, "none"},
        {150000, 30, 2, "video/x-raw, framerate=(fraction)15/1"},
        {150000, -1, -1, "video/x-raw, framerate=(fraction)15/1"},
        {32000, 25, 1, "video/x-raw, framerate=(fraction)2/1"},
        {32001, 25, 1, "video/x-raw, framerate=(fraction)8/1"},
        {64000, 25, 1, "video/x-raw, framerate=(fraction)8/1"},
        {192001, 25, 1, "video/x-raw, framerate=(fraction)20/1"},
        {256000, 25, 1, "video/x-raw, framerate=(fraction)20/1"},
        {256001, 25, 1, "none"},
        {0, 25, 1, "none"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(settings(640, 360, c.rate, true).getFrameRateCaps(c.numerator, c.denominator)), c.caps)
            << c.rate << " " << c.numerator << "/" << c.denominator;
    // The codes from -8 to -1 leave the source's frame rate alone.
    for (std::int32_t code = -8; code <= -1; ++code)
        EXPECT_EQ(text(settings(640, 360, code, true).getFrameRateCaps(25, 1)), "none") << code;
}

TEST_F(VideoEncoderSettingsTest, BitrateSteps)
{
    // Up to 336000 the rate falls into fixed steps whose upper limit is included; above that it is
    // divided by 1000 and rounded down, so 336001 gives 336 and 1500999 gives 1500. A step can lie
    // above the request: 32001 becomes 110 kbps. Zero lands in the lowest step.
    const std::pair<std::int32_t, int> cases[] = {
        {0, 28},       {32000, 28},   {32001, 110},  {144000, 110},  {144001, 200},          {208000, 200},
        {208001, 320}, {336000, 320}, {336001, 336}, {1500999, 1500}, {100000000, 100000},
    };
    // The conversion is static and depends on the rate alone, so neither a profile nor caps are
    // needed.
    for (const auto& [rate, kbps] : cases)
        EXPECT_EQ(VideoEncoderSettings::bitrateToKbps(rate), kbps) << rate;
}

TEST_F(VideoEncoderSettingsTest, QuickSyncSettings)
{
    // There are two families of rows. Codes -1 and -4 give 2000 kbps and positive rates use the
    // steps of bitrateToKbps, so 150000 becomes 200; the key frame distance is 60 for live and 120
    // for offline. Codes -5 to -8 add a target usage, keep 120 even for live, and take the bitrate
    // from the quality table.
    const struct
    {
        int width;
        int height;
        std::int32_t rate;
        bool live;
        // Holds the whole text, so the field order counts too: the first family starts with the
        // rate control method, the second with the target usage.
        const char* expected;
    } cases[] = {
        {1280, 720, -1, true, "settings, rate-control-method=(string)avbr, key-int=(uint)60, bitrate=(uint)2000;"},
        {1280, 720, -4, false, "settings, rate-control-method=(string)avbr, key-int=(uint)120, bitrate=(uint)2000;"},
        {1280, 720, 3000000, true, "settings, rate-control-method=(string)avbr, key-int=(uint)60, bitrate=(uint)3000;"},
        {1280, 720, 150000, false, "settings, rate-control-method=(string)avbr, key-int=(uint)120, bitrate=(uint)200;"},
        // The quality table: exact rows, beyond the last, and between rows by pixel count.
        {720, 576, -5, true,
         "settings, target-usage=(string)balanced, key-int=(uint)120, rate-control-method=(string)avbr, bitrate=(uint)4500;"},
        {1920, 1080, -8, true,
         "settings, target-usage=(string)best-quality, key-int=(uint)120, rate-control-method=(string)avbr, "
         "bitrate=(uint)10500;"},
        {1280, 720, -7, true,
         "settings, target-usage=(string)balanced, key-int=(uint)120, rate-control-method=(string)avbr, bitrate=(uint)6435;"},
        {1280, 720, -8, true,
         "settings, target-usage=(string)best-quality, key-int=(uint)120, rate-control-method=(string)avbr, "
         "bitrate=(uint)6978;"},
        {320, 240, -6, true,
         "settings, target-usage=(string)balanced, key-int=(uint)120, rate-control-method=(string)avbr, bitrate=(uint)3000;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(settings(c.width, c.height, c.rate, c.live).getQuickSyncSettings()), c.expected)
            << c.width << "x" << c.height << " " << c.rate;
}

TEST_F(VideoEncoderSettingsTest, X264Settings)
{
    // As with Quick Sync, the key frame distance is 60 for live and 120 for offline. The codes
    // carry the bitrate as int after the quantizer; positive rates carry it as uint together with
    // a buffer capacity. The last two rows mark the limit for B frames: 799999 gives 2 and 800000
    // gives 3.
    const struct
    {
        int width;
        int height;
        std::int32_t rate;
        bool live;
        // Either the whole serialized structure or just the fragment that the row is about.
        const char* expected;
    } cases[] = {
        {1920, 1080, -7, true,
         "settings, threads=(uint)4, speed-preset=(uint)2, key-int-max=(uint)60, ref=(uint)1, bframes=(int)3, "
         "rc-lookahead=(int)10, cabac=(boolean)true, trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal\", "
         "pass=(string)qual, quantizer=(uint)19, bitrate=(int)11000;"},
        // Code -8 keeps the slower preset and takes its own columns.
        {1920, 1080, -8, false,
         "settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)120, ref=(uint)1, bframes=(int)3, "
         "rc-lookahead=(int)10, cabac=(boolean)true, trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal\", "
         "pass=(string)qual, quantizer=(uint)17, bitrate=(int)15000;"},
        // 1280 x 720 is exactly 921600 pixels: not more, so the preset stays.
        {1280, 720, -7, true,
         "settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)60, ref=(uint)1, bframes=(int)3, "
         "rc-lookahead=(int)10, cabac=(boolean)true, trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal\", "
         "pass=(string)qual, quantizer=(uint)16, bitrate=(int)10217;"},
        {1280, 720, -1, true,
         "settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)60, ref=(uint)1, bframes=(int)3, "
         "rc-lookahead=(int)10, cabac=(boolean)true, trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal\", "
         "pass=(string)qual, quantizer=(uint)23, bitrate=(int)10000;"},
        {1280, 720, -2, true, "quantizer=(uint)21, bitrate=(int)10000;"},
        {1280, 720, -3, true, "quantizer=(uint)19, bitrate=(int)10000;"},
        {960, 540, -4, true, "quantizer=(uint)14, bitrate=(int)10000;"},
        {1920, 1080, -4, true, "quantizer=(uint)12, bitrate=(int)10000;"},
        {640, 360, -4, true, "quantizer=(uint)18, bitrate=(int)10000;"},
        {1280, 720, -9, true, "quantizer=(uint)23, bitrate=(int)10000;"},
        // Fixed rates: a quantizer from 17 for small pictures to 12 for a full box.
        {1280, 720, 3000000, false,
         "settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)120, ref=(uint)1, bframes=(int)3, "
         "rc-lookahead=(int)10, cabac=(boolean)true, trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal\", "
         "bitrate=(uint)3000, vbv-buf-capacity=(uint)2000, pass=(string)qual, quantizer=(uint)12;"},
        {960, 540, 3000000, false, "bitrate=(uint)3000, vbv-buf-capacity=(uint)2000, pass=(string)qual, quantizer=(uint)14;"},
        {640, 360, 3000000, false, "bitrate=(uint)3000, vbv-buf-capacity=(uint)2000, pass=(string)qual, quantizer=(uint)17;"},
        {1920, 1080, 150000, true, "bitrate=(uint)200, vbv-buf-capacity=(uint)2000, pass=(string)qual, quantizer=(uint)17;"},
        {640, 360, 799999, true, "bframes=(int)2"},
        {640, 360, 800000, true, "bframes=(int)3"},
    };
    for (const auto& c : cases) {
        const std::string settingsText = text(settings(c.width, c.height, c.rate, c.live).getX264Settings());
        const std::string expected = c.expected;
        // A search that may start at position 0 alone can match nowhere else, so this tests for
        // the prefix that marks a whole structure.
        const bool whole = expected.rfind("settings, ", 0) == 0;
        if (whole)
            EXPECT_EQ(settingsText, expected) << c.width << "x" << c.height << " " << c.rate;
        else
            EXPECT_NE(settingsText.find(expected), std::string::npos)
                << c.width << "x" << c.height << " " << c.rate << ": " << settingsText;
    }

    // The user's own x264 options follow ours.
    TranscodingPreferences::instance().setValue(TranscodingPreferences::kAdditionalX264Options, PreferenceValue("aq-mode=2"));
    // The option is set after the loop because the whole rows above expect an option string with
    // b-pyramid alone. A colon joins the two parts, which is how x264 separates its options.
    GstStructure* withOptions = settings(1280, 720, -1, true).getX264Settings();
    // The returned string belongs to the structure, so it has to be compared before the structure
    // is freed.
    EXPECT_STREQ(gst_structure_get_string(withOptions, "option-string"), "b-pyramid=normal:aq-mode=2");
    gst_structure_free(withOptions);
}

// Every field of the x264 settings names a property of Debian's x264enc, with a value that
// property accepts once the encoder program has converted it to the property's type.
TEST_F(VideoEncoderSettingsTest, X264SettingsFitTheX264Element)
{
    GstElement* encoder = gst_element_factory_make("x264enc", nullptr);
    if (!encoder)
        GTEST_SKIP() << "x264enc is missing (gstreamer1.0-plugins-ugly, installed by scripts/install-dependencies.sh)";
    // The property definitions are reached through the class of this instance, so the element is
    // kept until the loops are done. It is never started.
    GObjectClass* encoderClass = G_OBJECT_GET_CLASS(encoder);

    // The rates take in the codes as well as both ends of the scale, where derived values come
    // closest to a property's limits. 13 rates, 4 sizes and both live values make 104 structures.
    const std::int32_t rates[] = {-8, -7, -6, -5, -4, -3, -2, -1, 1000, 150000, 800000, 3000000, 100000000};
    const std::pair<int, int> sizes[] = {{320, 240}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    for (const std::int32_t rate : rates) {
        for (const auto& [width, height] : sizes) {
            for (const bool live : {false, true}) {
                GstStructure* structure = settings(width, height, rate, live).getX264Settings();
                for (int i = 0; i < gst_structure_n_fields(structure); ++i) {
                    const char* name = gst_structure_nth_field_name(structure, i);
                    const GValue* value = gst_structure_get_value(structure, name);
                    const std::string label = std::string(name) + " at " + std::to_string(rate) + " " +
                                              std::to_string(width) + "x" + std::to_string(height);
                    GParamSpec* property = g_object_class_find_property(encoderClass, name);
                    // An unknown name ends the test, as there is no type or range left to check
                    // the value against.
                    ASSERT_NE(property, nullptr) << label;
                    // The number below is 0 for a value that is no integer, and 0 may lie within a
                    // property's range. The flag therefore has to be checked before the number
                    // means anything.
                    const bool integer = G_VALUE_HOLDS_INT(value) || G_VALUE_HOLDS_UINT(value);
                    // 64 bits hold the full range of int and of uint, so the comparison with
                    // either kind of limit is exact.
                    const gint64 number = G_VALUE_HOLDS_INT(value) ? g_value_get_int(value)
                                          : G_VALUE_HOLDS_UINT(value) ? g_value_get_uint(value)
                                                                      : 0;
                    // The branch follows the type of the property, not that of the field: bitrate
                    // is an int in some structures and a uint in others, and both pass if the
                    // value fits the range.
                    if (G_IS_PARAM_SPEC_UINT(property)) {
                        ASSERT_TRUE(integer) << label;
                        EXPECT_GE(number, G_PARAM_SPEC_UINT(property)->minimum) << label;
                        EXPECT_LE(number, G_PARAM_SPEC_UINT(property)->maximum) << label;
                    } else if (G_IS_PARAM_SPEC_INT(property)) {
                        ASSERT_TRUE(integer) << label;
                        EXPECT_GE(number, G_PARAM_SPEC_INT(property)->minimum) << label;
                        EXPECT_LE(number, G_PARAM_SPEC_INT(property)->maximum) << label;
                    } else if (G_IS_PARAM_SPEC_ENUM(property)) {
                        GEnumClass* values = G_PARAM_SPEC_ENUM(property)->enum_class;
                        // An enum value comes as a nick, like pass=qual, or as a number, like
                        // speed-preset=3. Either must exist in the property's own enum.
                        if (G_VALUE_HOLDS_STRING(value))
                            EXPECT_NE(g_enum_get_value_by_nick(values, g_value_get_string(value)), nullptr) << label;
                        else
                            EXPECT_TRUE(integer && g_enum_get_value(values, static_cast<gint>(number))) << label;
                    } else if (G_IS_PARAM_SPEC_BOOLEAN(property)) {
                        EXPECT_TRUE(G_VALUE_HOLDS_BOOLEAN(value)) << label;
                    } else {
                        // Whatever is left must be a string property with a string value, so a
                        // field for a property of another type fails here until it gets a branch
                        // of its own.
                        EXPECT_TRUE(G_IS_PARAM_SPEC_STRING(property) && G_VALUE_HOLDS_STRING(value)) << label;
                    }
                }
                // The field names and values above point into the structure, so it goes after the
                // last of them has been used.
                gst_structure_free(structure);
            }
        }
    }
    gst_object_unref(encoder);
}

// What the codec string names is what the encoder writes: the profile and level that ffprobe
// reads from a stream encoded with the same settings.
TEST_F(VideoEncoderSettingsTest, CodecStringNamesTheProfileAndLevelOfTheEncodedStream)
{
    if (!gst_element_factory_make("x264enc", nullptr))
        GTEST_SKIP() << "x264enc is missing (gstreamer1.0-plugins-ugly, installed by scripts/install-dependencies.sh)";
    // mkdtemp writes the final name into the array, so the pattern must be writable and is the
    // folder's path afterwards.
    char pattern[] = "/tmp/codec-string-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/out.h264";
    struct Case
    {
        int width, height;
        std::int32_t rate;
    };
    // The large source is fitted into different boxes by the codes and rates, and 150000 also
    // lowers the frame rate to 15. Picture size, frame rate and bitrate all bear on the H.264
    // level.
    const Case cases[] = {{1920, 1080, -1}, {1920, 1080, -2}, {1920, 1080, -3}, {1920, 1080, -4}, {1920, 1080, -6},
                          {1920, 1080, -7}, {1920, 1080, -8}, {1920, 1080, 150000}, {1920, 1080, 800000},
                          {1920, 1080, 1500000}, {1920, 1080, 3000000}, {1920, 1080, 8000000}, {320, 240, 600000},
                          {720, 576, -5}};
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.rate);
        const VideoEncoderSettings encoder = settings(c.width, c.height, c.rate, true);
        const std::string codec = encoder.getCodecString(25, 1).str();
        // Hexadecimal 64 is 100, the H.264 number of the High profile, which ffprobe reports by
        // name.
        ASSERT_EQ(codec.substr(0, 7), "avc1.64") << label;
        // Two digits of constraint flags follow the checked prefix, and the level starts at index
        // 9 in hexadecimal. For avc1.640028 this reads 28, which is 40 in decimal, the number that
        // ffprobe prints for level 4.0.
        const int level = std::stoi(codec.substr(9), nullptr, 16);

        // Scales to the output size of the settings first, since the level has to fit the encoded
        // picture and not the source. The source ends by itself after 12 buffers, which leads to
        // the end of stream awaited below.
        std::string chain = "videotestsrc num-buffers=12 ! video/x-raw,format=I420,width=" + std::to_string(c.width) +
                            ",height=" + std::to_string(c.height) + ",framerate=25/1 ! videoscale ! video/x-raw,width=" +
                            std::to_string(encoder.getOutputWidth()) + ",height=" + std::to_string(encoder.getOutputHeight()) +
                            " ! videorate";
        // Null means that the source rate stays, so the filter is added just for forced rates:
        // 150000 adds 15/1, 3000000 adds nothing.
        if (GstCaps* rate = encoder.getFrameRateCaps(25, 1)) {
            gchar* text = gst_caps_to_string(rate);
            chain += std::string(" ! ") + text;
            g_free(text);
            gst_caps_unref(rate);
        }
        // The name lets the code below find the encoder in the parsed pipeline. A byte stream
        // carries its parameter sets inline, so ffprobe can read the file without a container.
        chain += " ! x264enc name=encoder ! video/x-h264,stream-format=byte-stream ! filesink location=" + file;
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(chain.c_str(), &error);
        ASSERT_NE(pipeline, nullptr) << (error ? error->message : chain);
        GstElement* x264 = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
        GstStructure* x264Settings = encoder.getX264Settings();
        // Applied before the pipeline starts, so that the encoder opens with these settings and
        // not with its defaults.
        applyStructureAsProperties(x264Settings, G_OBJECT(x264));
        gst_structure_free(x264Settings);
        gst_object_unref(x264);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Waits at most 60 seconds and returns null on a timeout, which the next check counts as a
        // failure just like an error message.
        GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS) << label;
        if (end)
            gst_message_unref(end);
        gst_object_unref(bus);
        // Stopping closes the output file before ffprobe reads it, and GStreamer wants an element
        // in the NULL state before its last reference goes.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);

        // The options reduce the answer to one line with profile and level, such as High,40.
        const std::string probed = Ombrik::TestSupport::commandOutput(
            "ffprobe -v error -select_streams v:0 -show_entries stream=profile,level -of csv=p=0 " + file);
        EXPECT_EQ(probed, "High," + std::to_string(level) + "\n") << label << " (" << codec << ")";
    }
    // rmdir removes an empty folder only, so the file goes first. There is just one, as each case
    // writes to the same path.
    std::remove(file.c_str());
    ::rmdir(pattern);
}

TEST_F(VideoEncoderSettingsTest, RulesNeedAVideoTranscodingProfile)
{
    // Construction succeeds without caps and profile; the error comes when a getter needs the
    // profile. The alignment depends on the live flag alone and is still available.
    const VideoEncoderSettings s(nullptr, nullptr, true, false);
    EXPECT_EQ(s.getSizeAlignment(), 2);
    // A missing profile is an error, unlike missing caps, which count as a size of 0 x 0.
    EXPECT_THROW(s.getMaxWidth(), Poco::NullPointerException);
    EXPECT_THROW(s.getMaxHeight(), Poco::NullPointerException);
    EXPECT_THROW(s.getOutputWidth(), Poco::NullPointerException);
    EXPECT_THROW(s.getScaleCaps(), Poco::NullPointerException);
    EXPECT_THROW(s.getFrameRateCaps(25, 1), Poco::NullPointerException);
    EXPECT_THROW(s.getQuickSyncSettings(), Poco::NullPointerException);
    EXPECT_THROW(s.getX264Settings(), Poco::NullPointerException);
}
