#include "Server/Transcoding/Plugins/VLC/AudioDecoder.h"
#include "Server/Transcoding/Plugins/VLC/CoreApi.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"
#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"
#include "Server/Transcoding/Plugins/VLC/Structures.h"
#include "VLCTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/SharedLibrary.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using VLCTests::LogCapture;
using VLCTests::StandInFolder;

namespace {

class VLCLibraryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    // Runs even when an assertion ends a test early, so a shortened release delay cannot leak into
    // the next test.
    void TearDown() override { VLC::Instance::setReleaseDelayForTesting(600000); }

    VLC::SharedLibraryManager& manager = VLC::SharedLibraryManager::getInstance();
};

TEST_F(VLCLibraryTest, TheSearchTakesOnlyA2xInstallationFromItsFolders)
{
    struct Case
    {
        const char* folder;
        bool found;
        const char* core;
    };
    const Case cases[] = {
        {"empty", true, "libvlccore.so.8"},
        {"rincewind", true, "libvlccore.so.7"},
        // VLC 3.0's libvlccore.so.9 is not one of the three releases.
        {"three", false, ""},
        {"no-such-folder", false, ""},
    };
    for (const Case& c : cases)
    {
        StandInFolder folder(c.folder);
        Ombrik::Foundation::String libvlc;
        Ombrik::Foundation::String libvlccore;
        EXPECT_EQ(c.found, VLC::findLibraries(libvlc, libvlccore)) << c.folder;
        if (c.found)
        {
            EXPECT_EQ(StandInFolder::path(c.folder) + "/libvlc.so.5", libvlc.str());
            EXPECT_EQ(StandInFolder::path(c.folder) + "/" + c.core, libvlccore.str());
        }
    }
}

TEST_F(VLCLibraryTest, RelativeAndEnvironmentFoldersAreNeverSearched)
{
    // A stand-in in the working folder and on LD_LIBRARY_PATH is not taken.
    const std::string standIn = StandInFolder::path("weatherwax");
    ::setenv("LD_LIBRARY_PATH", standIn.c_str(), 1);
    // Only relative folders are listed, so a hit could come only from the working folder or from
    // the environment variable set above.
    VLC::setLibraryFoldersForTesting({"standin/weatherwax", "./"});
    Ombrik::Foundation::String libvlc;
    Ombrik::Foundation::String libvlccore;
    EXPECT_FALSE(VLC::findLibraries(libvlc, libvlccore));
    VLC::setLibraryFoldersForTesting({});
    // A libvlc installed at this place could let the search succeed, so the result is checked only
    // on machines without one.
    if (!Poco::File("/usr/lib/x86_64-linux-gnu/libvlc.so.5").exists())
    {
        EXPECT_FALSE(VLC::findLibraries(libvlc, libvlccore));
    }
    ::unsetenv("LD_LIBRARY_PATH");
    for (const std::string& folder : VLC::libraryFolders())
        EXPECT_EQ('/', folder.front()) << folder;
}

TEST_F(VLCLibraryTest, UseCountWithItsRetainAndReleaseErrors)
{
    StandInFolder folder("empty");
    EXPECT_THROW(manager.release(), Poco::IllegalStateException);
    EXPECT_THROW(manager.getLibrary(), Poco::IllegalStateException);
    EXPECT_THROW(manager.getCoreLibrary(), Poco::IllegalStateException);
    // EXPECT_THROW checks only the type of the exception, so the call is repeated here to compare
    // its text.
    try
    {
        manager.release();
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ("Can't release SharedLibraryManager with usageCount == 0", e.message());
    }

    // The refused releases above must have left the count at zero, or these two retains would not
    // need exactly two releases.
    ASSERT_TRUE(manager.retain());
    ASSERT_TRUE(manager.retain());
    EXPECT_TRUE(manager.getLibrary().isLoaded());
    EXPECT_TRUE(manager.getCoreLibrary().isLoaded());
    EXPECT_FALSE(manager.wrongArchitecture());
    manager.release();
    EXPECT_TRUE(manager.getCoreLibrary().isLoaded()) << "one retain is still out";
    manager.release();
    EXPECT_THROW(manager.getCoreLibrary(), Poco::IllegalStateException);
    EXPECT_THROW(manager.release(), Poco::IllegalStateException);
}

TEST_F(VLCLibraryTest, VersionTexts)
{
    LogCapture log;
    struct Case
    {
        const char* text;
        int version;
    };
    // Versions 2.0, 2.1 and 2.2 map to 1, 2 and 3, everything else to 0. The text 2.10.1 begins
    // with 2.1 but must not pass for it, so the minor number has to be read whole. A bare 2.1 is
    // enough, a bare 2 is not.
    const Case cases[] = {
        {"2.0.8 Twoflower", 1}, {"2.1.5 Rincewind", 2}, {"2.1", 2},       {"2.2.8 Weatherwax", 3},
        {"2.2.0-git Weatherwax", 3}, {"3.0.24 Vetinari", 0}, {"2.10.1", 0}, {"1.1.11 The Luggage", 0},
        {"", 0},                {"2", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.version, VLC::Instance::versionFromText(c.text)) << c.text;
    EXPECT_TRUE(log.contains("Unsupported VLC version 3.0.24 Vetinari"));
    EXPECT_FALSE(log.contains("Unsupported VLC version 2.2.8"));
}

TEST_F(VLCLibraryTest, EmptyStandInsFailCleanly)
{
    LogCapture log;
    StandInFolder folder("empty");
    bool wrongArchitecture = false;
    EXPECT_EQ(nullptr, VLC::Instance::getInstance(&wrongArchitecture));
    EXPECT_FALSE(wrongArchitecture);
    EXPECT_TRUE(log.contains("Error obtaining VLC instance"));
    EXPECT_THROW(manager.release(), Poco::IllegalStateException) << "the failed instance gave its retain back";
}

TEST_F(VLCLibraryTest, AnUnsupportedVersionMakesNoWrapper)
{
    LogCapture log;
    StandInFolder folder("vetinari");
    // An unsupported version still yields an instance, with version number 0. The refusal comes
    // later, when a wrapper is requested.
    VLC::Instance* instance = VLC::Instance::getInstance(nullptr);
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(0, instance->getVersion());
    GstCaps* caps = gst_caps_from_string("audio/mpeg,mpegversion=1,layer=3,parsed=true");
    EXPECT_EQ(nullptr, VLC::AudioDecoder::newForCaps(instance, caps));
    gst_caps_unref(caps);
    EXPECT_TRUE(log.contains("Unsupported VLC version 3.0.24 Vetinari"));
    // Gives back the one use taken above at once, without the delay of scheduleRelease(), so the
    // next line can already expect the libraries to be free.
    EXPECT_EQ(0, VLC::Instance::_release());
    EXPECT_THROW(manager.release(), Poco::IllegalStateException);
}

TEST_F(VLCLibraryTest, AMissingCoreFunctionFailsTheWrapperCleanly)
{
    LogCapture log;
    for (const char* name : {"weatherwax", "nameless"})
    {
        StandInFolder folder(name);
        VLC::Instance* instance = VLC::Instance::getInstance(nullptr);
        ASSERT_NE(nullptr, instance) << name;
        EXPECT_EQ(3, instance->getVersion());
        // Building the table directly shows the cause. Below, newForCaps() meets the same failure
        // but turns it into a null result and a log line. Both ways must give back their retains.
        EXPECT_THROW(VLC::CoreApi<VLC::Structures_2_2>(), Poco::NotFoundException) << name;
        GstCaps* caps = gst_caps_from_string("audio/x-ac3,framed=(boolean)true");
        EXPECT_EQ(nullptr, VLC::AudioDecoder::newForCaps(instance, caps)) << name;
        gst_caps_unref(caps);
        VLC::Instance::_release();
        EXPECT_THROW(manager.release(), Poco::IllegalStateException) << name << ": every retain was given back";
    }
    EXPECT_EQ(2u, log.count("Exception during decoder initialization"));
}

TEST_F(VLCLibraryTest, OneSharedInstanceReleasedAfterItsLastUse)
{
    StandInFolder folder("weatherwax");
    VLC::Instance::setReleaseDelayForTesting(20);
    VLC::Instance* first = VLC::Instance::getInstance(nullptr);
    VLC::Instance* second = VLC::Instance::getInstance(nullptr);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    auto releases = reinterpret_cast<int (*)()>(manager.getLibrary().getSymbol("vlc_standin_release_count"));
    const int before = releases();

    // Two uses were taken, so two releases are scheduled. The instance itself must be released
    // only once, taking the counter from before to before + 1.
    VLC::Instance::scheduleRelease();
    VLC::Instance::scheduleRelease();
    EXPECT_EQ(before, releases()) << "nothing is released before the delay";
    // The libraries unload with the last use, so the count is read while they are retained.
    ASSERT_TRUE(manager.retain());
    EXPECT_TRUE(VLCTests::iterateUntil([&] { return releases() == before + 1; }));
    EXPECT_EQ(before + 1, releases()) << "one libvlc instance, released once";
    manager.release();
    // The test's own retain was the last one out, so a further release has nothing to give back.
    EXPECT_THROW(manager.release(), Poco::IllegalStateException);
    EXPECT_EQ(600000u, [] {
        VLC::Instance::setReleaseDelayForTesting(600000);
        return VLC::Instance::releaseDelayMs();
    }());
}

TEST_F(VLCLibraryTest, CoreFunctionsResolveAgainstDebiansLibvlccore)
{
    const std::string path = "/usr/lib/x86_64-linux-gnu/libvlccore.so.9";
    if (!Poco::File(path).exists())
        GTEST_SKIP() << "libvlccore9 is not installed (" << path << "): the lookup by name is not checked";
    // The library is opened by its path because the search does not accept libvlccore.so.9.
    Poco::SharedLibrary library(path);
    VLC::CoreFunctions functions;
    functions.resolve(library, nullptr, nullptr);
    for (const char* name : VLC::CoreFunctions::names)
        EXPECT_TRUE(library.hasSymbol(name)) << name;
    EXPECT_NE(nullptr, reinterpret_cast<void*>(functions.vlc_object_create));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(functions.picture_Hold)) << "libvlccore's own, not the replacement";
    EXPECT_NE(nullptr, reinterpret_cast<void*>(functions.picture_Release));
    library.unload();
}

TEST_F(VLCLibraryTest, MissingPictureHoldTakesTheLayoutsReplacement)
{
    StandInFolder folder("rincewind");
    {
        // The inner scope destroys the table, and with it the table's retain, before the use count
        // is checked.
        VLC::CoreApi<VLC::Structures_2_1> api;
        EXPECT_EQ(&VLC::CoreApi<VLC::Structures_2_1>::holdReplacement, api.picture_Hold);
        EXPECT_EQ(&VLC::CoreApi<VLC::Structures_2_1>::releaseReplacement, api.picture_Release);
        uint8_t picture[VLC::Structures_2_1::pictureRecordSize] = {};
        // A marker in a record that is otherwise zero: any other value found afterwards would mean
        // that holding or releasing wrote to the picture.
        picture[100] = 7;
        EXPECT_EQ(picture, api.picture_Hold(picture));
        api.picture_Release(picture);
        EXPECT_EQ(7, picture[100]);
        for (uint8_t byte : std::vector<uint8_t>(picture, picture + sizeof picture))
            EXPECT_TRUE(byte == 0 || byte == 7) << "holding and releasing touch nothing";
    }
    EXPECT_THROW(manager.release(), Poco::IllegalStateException) << "the table gave its retain back";

    // 2.0's replacement counts on the picture's own reference count while it has a release function.
    using S = VLC::Structures_2_0;
    // The replacement is a static function working on plain memory, so this part needs neither a
    // library nor a table. The count goes from 1 to 1 to 2.
    uint8_t picture[S::pictureRecordSize] = {};
    VLC::RecordView record(picture, sizeof picture);
    record.set<int32_t>(S::pictureReferenceCount, 1);
    VLC::CoreApi<S>::holdReplacement(picture);
    EXPECT_EQ(1, record.get<int32_t>(S::pictureReferenceCount)) << "no release function: nothing to count";
    // Any non-zero value will do, since holding only checks that a release function is set and
    // does not call it.
    record.set<uint32_t>(S::pictureRelease, 1);
    VLC::CoreApi<S>::holdReplacement(picture);
    EXPECT_EQ(2, record.get<int32_t>(S::pictureReferenceCount));
}

} // namespace
