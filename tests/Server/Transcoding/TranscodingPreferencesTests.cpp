/*
 * Exercises the transcoding preferences through their process-wide instance: defaults, refused
 * writes, decoder ranks that follow a stored choice, and what ends up on disk. A test that needs
 * stored values must write its files before its first call of instance(), because that call reads
 * them and migrates the old keys. A changed value shows at once in the preferences file and in
 * GStreamer's registry, so the tests also look there and not just at the value read back. The
 * integer conversion of a bare value is tested without the fixture.
 */
#include "Server/Transcoding/TranscodingPreferences.h"

#include "Server/Core/Settings/InfoUtil.h"

#include "StartGStreamer.h"
#include "TranscodingHome.h"

#include <Poco/Exception.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::String;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The preferences are created once per process, at their first use: each test starts and
// leaves them as a fresh process has them, in its own HOME.
class TranscodingPreferencesTest : public ::testing::Test
{
protected:
    // The hardware decoders are the QuickSync family of the static plug-in table.
    static void SetUpTestSuite() { TranscodingTests::startGStreamer(); }
    void SetUp() override { forgetPreferences(); }
    void TearDown() override { forgetPreferences(); }
    static void forgetPreferences()
    {
        TranscodingPreferences::resetForTesting();
        // The old keys migrate from "Application.prefs" of the test's own HOME.
        Ombrik::Talveen::Core::InfoUtil::instance().dropPreferencesForTesting();
    }

    // An absent factory gives 0, which differs from both ranks expected below (64 and 257), so a
    // missing plug-in fails the test instead of crashing it. gst_element_factory_find() hands over
    // a reference, hence the unref once the rank has been read.
    static unsigned rank(const char* name)
    {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory)
            return 0;
        const unsigned value = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory));
        gst_object_unref(factory);
        return value;
    }

    std::string transcodingPrefs() const { return home.dataFolder() + "Transcoding.prefs"; }

    // As a member it exists before SetUp() and outlives TearDown(), so both resets run while this
    // HOME is in place.
    TranscodingTests::TranscodingHome home;
};

TEST_F(TranscodingPreferencesTest, DefaultsKeysAndErrors)
{
    TranscodingPreferences& preferences = TranscodingPreferences::instance();
    EXPECT_EQ(&preferences, &TranscodingPreferences::instance());

    // Collected into a set, so the order in which keys() lists them does not matter.
    std::set<std::string> keys;
    for (const String& key : preferences.keys())
        keys.insert(key.c_str());
    EXPECT_EQ((std::set<std::string>{"HardwareAccelerationAvailable", "EnableHardwareAcceleratedDecoding",
                                     "EnableHardwareAcceleratedEncoding", "AdditonalX264Options", "DisableCellularStream"}),
              keys);

    // No hardware here: both hardware choices default to false, and the decoders are avoided.
    EXPECT_EQ(PreferenceValue::eBool, preferences.value("HardwareAccelerationAvailable").type());
    EXPECT_FALSE(preferences.value("HardwareAccelerationAvailable").boolValue());
    EXPECT_FALSE(preferences.value("EnableHardwareAcceleratedDecoding").boolValue());
    EXPECT_FALSE(preferences.value("EnableHardwareAcceleratedEncoding").boolValue());
    // GStreamer prefers the higher rank when it picks a decoder by itself. 64 is the avoided state
    // here, 257 the preferred one in the tests below.
    EXPECT_EQ(64u, rank("qsvdec_h264_avc_hw"));
    EXPECT_EQ(64u, rank("qsvdec_mpeg2_hw"));
    EXPECT_EQ(PreferenceValue::eString, preferences.value("AdditonalX264Options").type());
    EXPECT_EQ("", std::string(preferences.value("AdditonalX264Options").stringValue().c_str()));
    EXPECT_FALSE(preferences.value("DisableCellularStream").boolValue());
    // Reading defaults must not create the file. The same check after the refused writes shows
    // that they stored nothing either.
    EXPECT_FALSE(std::filesystem::exists(transcodingPrefs()));

    EXPECT_TRUE(preferences.isReadOnly("HardwareAccelerationAvailable"));
    EXPECT_FALSE(preferences.isReadOnly("DisableCellularStream"));

    // Each row is refused for one reason: a bool for a string key, a known key in the wrong case
    // (lookup is case-sensitive), and a number for a bool key.
    const struct
    {
        const char* key;
        PreferenceValue value;
        const char* message;
    } failures[] = {
        {"AdditonalX264Options", PreferenceValue(true), "Wrong type for preference AdditonalX264Options"},
        {"disablecellularstream", PreferenceValue(true), "Unknown preference key: disablecellularstream"},
        {"DisableCellularStream", PreferenceValue(1.0), "Wrong type for preference DisableCellularStream"},
    };
    for (const auto& failure : failures)
    {
        try
        {
            preferences.setValue(failure.key, failure.value);
            // Reached only when setValue() did not throw. It is a non-fatal failure, so the
            // remaining rows still run.
            ADD_FAILURE() << failure.key;
        }
        catch (const Poco::InvalidArgumentException& exc)
        {
            EXPECT_EQ(failure.message, exc.message());
        }
    }
    EXPECT_THROW(preferences.value("Unknown"), Poco::InvalidArgumentException);
    EXPECT_THROW(preferences.isReadOnly("Unknown"), Poco::InvalidArgumentException);
    EXPECT_FALSE(std::filesystem::exists(transcodingPrefs()));

    // The read-only setting takes a bool and ignores it.
    preferences.setValue("HardwareAccelerationAvailable", PreferenceValue(true));
    EXPECT_FALSE(preferences.value("HardwareAccelerationAvailable").boolValue());
}

TEST_F(TranscodingPreferencesTest, HardwareDecodingChoiceRanksTheDecoders)
{
    TranscodingPreferences& preferences = TranscodingPreferences::instance();
    // The ranks follow this key: storing true lifts both decoders from 64 to 257 during the call,
    // and the key is in the file right afterwards.
    preferences.setValue("EnableHardwareAcceleratedEncoding", PreferenceValue(true));
    EXPECT_EQ(257u, rank("qsvdec_h264_avc_hw"));
    EXPECT_EQ(257u, rank("qsvdec_mpeg2_hw"));
    EXPECT_NE(std::string::npos, readFile(transcodingPrefs()).find("EnableHardwareAcceleratedEncoding"));

    // The hardware-encoding key leaves the ranks alone.
    preferences.setValue("EnableHardwareAcceleratedDecoding", PreferenceValue(false));
    EXPECT_EQ(257u, rank("qsvdec_h264_avc_hw"));

    // An empty value is stored as such; its bool is false.
    preferences.setValue("EnableHardwareAcceleratedEncoding", PreferenceValue());
    EXPECT_EQ(PreferenceValue::eEmpty, preferences.value("EnableHardwareAcceleratedEncoding").type());
    // The empty value reads as false, so the rank falls back from 257 to 64 just as a stored false
    // would make it.
    EXPECT_EQ(64u, rank("qsvdec_h264_avc_hw"));
}

TEST_F(TranscodingPreferencesTest, StoredValuesKeepTheirKindAndOldKeysMigrate)
{
    // Both files must be there before instance() is called. The first value is the text "true" in
    // quotes, the second a bare bool; the checks below depend on that difference.
    home.write("Transcoding.prefs", "\"DisableCellularStream\": \"true\",\n\"EnableHardwareAcceleratedEncoding\": true\n");
    home.write("Application.prefs", "\"x264SettingsOverride\": \"bframes=3\",\n\"ServerPin\": \"77\"\n");
    TranscodingPreferences& preferences = TranscodingPreferences::instance();

    // No setValue() was called: a true found in the file is applied to the ranks while the
    // preferences are created.
    EXPECT_EQ(257u, rank("qsvdec_h264_avc_hw"));
    const PreferenceValue cellular = preferences.value("DisableCellularStream");
    EXPECT_EQ(PreferenceValue::eString, cellular.type());
    // A string is not parsed for its meaning, so even the text "true" gives false.
    EXPECT_FALSE(cellular.boolValue());
    // The value comes from x264SettingsOverride in the old file, and the next check shows that the
    // migration also wrote it to the new one.
    EXPECT_EQ("bframes=3", std::string(preferences.value("AdditonalX264Options").stringValue().c_str()));
    EXPECT_NE(std::string::npos, readFile(transcodingPrefs()).find("bframes=3"));
    // The old key stays in Application.prefs until that file is saved for another reason.
    EXPECT_NE(std::string::npos, readFile(home.dataFolder() + "Application.prefs").find("x264SettingsOverride"));
}

TEST_F(TranscodingPreferencesTest, OldKeysOfOtherKindsMigrateAsEmptyOrFalse)
{
    // The number 12 is the wrong kind for a string setting and migrates as "", not as "12". The
    // bool under DisableCellularStream has the right kind and keeps its value.
    home.write("Application.prefs", "\"x264SettingsOverride\": 12,\n\"DisableCellularStream\": true\n");
    TranscodingPreferences& preferences = TranscodingPreferences::instance();
    EXPECT_EQ(PreferenceValue::eString, preferences.value("AdditonalX264Options").type());
    EXPECT_EQ("", std::string(preferences.value("AdditonalX264Options").stringValue().c_str()));
    EXPECT_TRUE(preferences.value("DisableCellularStream").boolValue());
    EXPECT_NE(std::string::npos, readFile(transcodingPrefs()).find("DisableCellularStream"));
}

TEST(PreferenceValueTest, IntValueRoundsHalfAwayFromZero)
{
    // Both halves move away from zero. Adding 0.5 and rounding down would turn -2.5 into -2, and
    // rounding half to even would turn 2.5 into 2.
    EXPECT_EQ(3, PreferenceValue(2.5).intValue());
    EXPECT_EQ(-3, PreferenceValue(-2.5).intValue());
    EXPECT_EQ(2, PreferenceValue(2.4).intValue());
    // Numbers whose conversion would be undefined read as 0, like stored settings do.
    EXPECT_EQ(0, PreferenceValue(std::numeric_limits<double>::quiet_NaN()).intValue());
    EXPECT_EQ(0, PreferenceValue(1e300).intValue());
    EXPECT_EQ(0, PreferenceValue(-std::numeric_limits<double>::infinity()).intValue());
    EXPECT_EQ(PreferenceValue::eEmpty, PreferenceValue::empty.type());
}

} // namespace
