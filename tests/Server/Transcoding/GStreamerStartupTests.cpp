/*
 * Tests what has to happen around the start of GStreamer: clearing stale registry caches, setting
 * its environment variables, registering the static plug-in table, and running pipelines with the
 * separate launch program. The table can be registered only once in a process, so the tests that
 * need to see the first registration run themselves again in a child process when it has already
 * happened. The others change process-wide state, such as variables and paths, and work in
 * temporary folders. External tools (gst-inspect-1.0, ffprobe) confirm results from outside the
 * process.
 */
#include "Server/Transcoding/GStreamerStartup.h"

#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Settings/PathManager.h"
#include "ChildRun.h"
#include "StartGStreamer.h"
#include "TranscodingHome.h"
#include "tests/support/CommandOutput.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using Ombrik::Talveen::PathManager;
using Ombrik::Talveen::Transcoding::checkRegistryCache;
using Ombrik::Talveen::Transcoding::registerStaticPluginTable;
using Ombrik::Talveen::Transcoding::setGStreamerEnvironment;

namespace {

// Every static plug-in of the server in its registration order.
const std::vector<std::string> pluginOrder = {
    "vorkast", "ac3_stream_transform", "bufferskip", "mpegtsmux2", "caaac", "dshowdecwrapper", "quicksyncplugins",
    "fdkaac", "h264postprocessor", "assrenderer", "subtitletransformer", "subtitlesource", "buffermerge",
    "aactransform", "mpegtimestampparser", "mpeg4postprocessor", "mpeg4timestampparser", "mpegtsdemux2",
    "vlccomponents", "cachedfilesrc", "H264Processor", "yv12converter", "vc1parse2", "mlpparse",
    "audiotimestampcorrector"};

// What registerOnce saw: whether it registered the table itself, and the names it added then.
struct Registration
{
    bool here = false;
    std::vector<std::string> added;
};
// Filled by onPluginAdded while registerOnce is registering, and handed out by registerOnce as a
// constant reference.
Registration registration;

// Keeps only names from the table, because the signal reports any plug-in the registry gains.
// Repeated names are kept too, so that the order test can notice them.
void onPluginAdded(GstRegistry*, GstPlugin* plugin, gpointer)
{
    const std::string name = gst_plugin_get_name(plugin);
    if (std::find(pluginOrder.begin(), pluginOrder.end(), name) != pluginOrder.end())
        registration.added.push_back(name);
}

// The table is registered once per process: registering it again replaces the features under
// elements that earlier fixtures made. Unless an earlier fixture registered it already, this
// registers it and keeps the names it added.
const Registration& registerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Leaves here false and the list empty. The once flag counts as used all the same, so
        // later callers get this same answer.
        if (TranscodingTests::staticPluginTableRegistered())
            return;
        // Connected just before the registration and disconnected just after it, so plug-ins added
        // at other times are not recorded.
        gulong handler = g_signal_connect(gst_registry_get(), "plugin-added", G_CALLBACK(onPluginAdded), nullptr);
        registerStaticPluginTable();
        g_signal_handler_disconnect(gst_registry_get(), handler);
        registration.here = true;
    });
    return registration;
}

// Given to runChild when the child is started and to inChild to find out whether this process is
// that child.
const char* const kChildMarker = "OMBRIK_STATIC_PLUGIN_TABLE_CHILD";

// For a test that needs the first registration of its process where that has already happened
// (the whole program in one process): runs the test again alone in a child with a fresh
// registry, and checks that it passed there.
void runAloneInAChild()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite and test name joined by a dot, for example
    // "StaticPluginTable.RegistersInTheTableOrder", selects this one test in the child.
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Stops a child from starting a further child, which would go on without end if the table were
    // already registered there too.
    ASSERT_FALSE(TranscodingTests::inChild(kChildMarker)) << "the table is registered already in the child of " << name;
    const std::string output = TranscodingTests::runChild(kChildMarker, "", name);
    // Looks for exactly one passed test: a name that matched nothing, or a test that was skipped,
    // would be reported as 0 tests.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Makes a real element to learn its type, and returns G_TYPE_INVALID when that is not possible.
// Two missing elements therefore compare equal, so a caller has to check at least one result
// against G_TYPE_INVALID.
GType typeOf(const char* factoryName)
{
    GstElement* element = gst_element_factory_make(factoryName, nullptr);
    if (!element)
        return G_TYPE_INVALID;
    // The type must be read before the unref, which frees the element; the type itself stays
    // registered.
    GType type = G_OBJECT_TYPE(element);
    gst_object_unref(element);
    return type;
}

// A file that cannot be opened reads as an empty string. Binary mode keeps a line end visible to
// the comparison.
std::string readAll(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Relative to the data folder, whose path already ends in a slash.
const char* const registryCaches[] = {"Cache/GStreamerCache32.bin", "Cache/GStreamerCache64.bin",
                                      "Cache/Vorkast/GStreamerCache32.bin", "Cache/Vorkast/GStreamerCache64.bin"};

TEST(RegistryCache, DeletesTheCachesWhenTheProgramChanged)
{
    // The running test program stands for the server here: /proc/self/exe is this executable, so
    // its hash is the value that counts as unchanged.
    const std::string fingerprint = Ombrik::Talveen::Model::fileResourceHash("/proc/self/exe").str();
    ASSERT_EQ(fingerprint.size(), 40u);
    struct Case
    {
        const char* what;
        bool storeVersion;
        std::string stored;
        std::vector<const char*> present;
        bool deleted;
    };
    // The stored text must match byte for byte. Forty zeros have the right length but the wrong
    // content, and the right fingerprint followed by a line end is 41 bytes, so both count as a
    // changed program.
    const Case cases[] = {
        {"fresh data folder", false, "", {}, true},
        {"first start", false, "", {"Cache/GStreamerCache32.bin", "Cache/Vorkast/GStreamerCache64.bin"}, true},
        {"unchanged program", true, fingerprint, {registryCaches[0], registryCaches[1], registryCaches[2], registryCaches[3]}, false},
        {"changed program", true, std::string(40, '0'), {registryCaches[0], registryCaches[1], registryCaches[2], registryCaches[3]}, true},
        {"fingerprint and a line end", true, fingerprint + "\n", {registryCaches[0], registryCaches[2]}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TranscodingTests::TranscodingHome home;
        const std::string data = home.dataFolder();
        // The folder is made here only for rows that list a cache, so a row that stores a version
        // has to list one as well.
        if (!c.present.empty())
            std::filesystem::create_directories(data + "Cache/Vorkast");
        for (const char* cache : c.present)
            std::ofstream(data + cache) << "registry";
        if (c.storeVersion)
            std::ofstream(data + "Cache/cacheVersion", std::ios::binary) << c.stored;
        // Taken before the call, to show afterwards that an unchanged program leaves the version
        // file unwritten and not merely equal.
        const auto versionTime = c.storeVersion ? std::filesystem::last_write_time(data + "Cache/cacheVersion")
                                                : std::filesystem::file_time_type();

        checkRegistryCache();

        for (const char* cache : c.present)
            EXPECT_EQ(std::filesystem::exists(data + cache), !c.deleted) << cache;
        // Holds for every row: after the check the file contains the bare fingerprint, even where
        // there was none before.
        EXPECT_EQ(readAll(data + "Cache/cacheVersion"), fingerprint);
        if (!c.deleted)
        {
            EXPECT_EQ(std::filesystem::last_write_time(data + "Cache/cacheVersion"), versionTime);
        }
    }
}

// Restores the GStreamer variables and the Resources folder after a test.
class GStreamerEnvironment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Copies each value into a string before unsetenv, since the pointer from getenv may not
        // outlive the change. An empty optional records that the variable was unset, which differs
        // from being set to an empty text.
        for (const char* name : names)
        {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        resources = PathManager::instance().getPath(PathManager::eResourcesFolder, false).str();
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved)
        {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        PathManager::instance().setPath(PathManager::eResourcesFolder, resources);
    }
    // Gives unset variables a visible text, so that an expectation can tell them from empty ones.
    static std::string variable(const char* name)
    {
        const char* value = std::getenv(name);
        return value ? value : "(unset)";
    }

    static constexpr const char* names[] = {"GST_REGISTRY", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_PATH"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::string resources;
    // A member, so it is built before SetUp and destroyed only after TearDown has put the
    // variables and the Resources path back.
    TranscodingTests::TranscodingHome home;
};

TEST_F(GStreamerEnvironment, RegistryInTheDataFolderAndPluginsOnlyWithAResourcesFolder)
{
    const std::string fakeResources = home.root + "/Resources/";
    std::filesystem::create_directories(fakeResources);
    PathManager::instance().setPath(PathManager::eResourcesFolder, fakeResources);

    // The Resources folder exists but has no plugins folder yet: the registry path is set
    // regardless, while both plug-in paths stay unset.
    setGStreamerEnvironment();
    EXPECT_EQ(variable("GST_REGISTRY"), home.dataFolder() + "Cache/GStreamerCache32.bin");
    EXPECT_TRUE(std::filesystem::is_directory(home.dataFolder() + "Cache"));
    EXPECT_EQ(variable("GST_PLUGIN_SYSTEM_PATH"), "(unset)");
    EXPECT_EQ(variable("GST_PLUGIN_PATH"), "(unset)");

    // The plugins folder alone is enough; a gst folder inside it must not change the resulting
    // paths.
    for (const char* folder : {"plugins/", "plugins/gst/"})
    {
        SCOPED_TRACE(folder);
        // Removing the folder and unsetting the system path keeps the second pass from succeeding
        // on what the first one left.
        std::filesystem::remove_all(fakeResources + "plugins");
        std::filesystem::create_directories(fakeResources + folder);
        ::unsetenv("GST_PLUGIN_SYSTEM_PATH");
        setGStreamerEnvironment();
        // Ours first, the installed folder after it.
        EXPECT_EQ(variable("GST_PLUGIN_SYSTEM_PATH"), fakeResources + "plugins/:" + OMBRIK_GST_PLUGIN_SYSTEM_FOLDER);
        EXPECT_EQ(variable("GST_PLUGIN_PATH"), home.dataFolder() + "Plugins/");
        EXPECT_TRUE(std::filesystem::is_directory(home.dataFolder() + "Plugins"));
    }

    // A fresh GStreamer with these variables still finds Debian's plug-ins and writes its
    // registry where we said.
    const std::string found = Ombrik::TestSupport::commandOutput("gst-inspect-1.0 videotestsrc 2>&1 | grep -c 'Factory Details'");
    // grep -c prints the number of matching lines, so one described factory gives "1". The command
    // inherits the variables set above in this process.
    EXPECT_EQ(found, "1\n");
    EXPECT_TRUE(std::filesystem::exists(home.dataFolder() + "Cache/GStreamerCache32.bin"));
}

TEST(StaticPluginTable, RegistersInTheTableOrder)
{
    const Registration& registered = registerOnce();
    // Without the first registration there are no recorded names to check, so the child does the
    // work and this process judges only its outcome.
    if (!registered.here)
        return runAloneInAChild();
    const std::vector<std::string>& names = registered.added;
    // Each row at most once, in table order.
    std::vector<std::size_t> positions;
    // Turns names into table indexes, so order becomes a numeric test: 3, 17 passes, 17, 3 is not
    // sorted, and 3, 3 is caught as equal neighbours. Gaps are allowed, because a row may be
    // absent.
    for (const auto& name : names)
        positions.push_back(std::find(pluginOrder.begin(), pluginOrder.end(), name) - pluginOrder.begin());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end());
    // These two are required by name; without them an empty list would pass the checks above.
    EXPECT_NE(std::find(names.begin(), names.end(), "mpegtsmux2"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "mpegtsdemux2"), names.end());
}

TEST(StaticPluginTable, ServerRegistrationOpensTheEncoderLogFirst)
{
    // Asks directly instead of calling registerOnce, which would register the table itself and use
    // up the first registration that this test needs.
    if (TranscodingTests::staticPluginTableRegistered())
        return runAloneInAChild();
    // Must exist before the registration, because the log is expected in this home's data folder.
    TranscodingTests::TranscodingHome home;
    Ombrik::Talveen::Transcoding::registerStaticPlugins(0, nullptr);
    EXPECT_TRUE(std::filesystem::exists(home.dataFolder() + "Logs/encoding-client.log"));
    GstElement* muxer = gst_element_factory_make("mpegtsmux2", nullptr);
    EXPECT_NE(muxer, nullptr);
    // A new element carries a floating reference. Sinking it makes that reference an ordinary one,
    // and the unref then frees the element.
    if (muxer)
        gst_object_unref(gst_object_ref_sink(muxer));
}

TEST(StaticPluginTable, MpegTsSecondNamesAreTheInstalledTypes)
{
    // Only the presence of the table matters here, so the result is ignored and no child is
    // needed.
    registerOnce();
    // Checked first because typeOf gives the same invalid value for each missing element, which
    // would let the next comparison succeed.
    ASSERT_NE(typeOf("mpegtsmux"), G_TYPE_INVALID);
    EXPECT_EQ(typeOf("mpegtsmux2"), typeOf("mpegtsmux"));
    EXPECT_EQ(typeOf("mpegtsdemux2"), typeOf("tsdemux"));

    // decodebin ranks its candidates; the second demuxer name stays out of it.
    GstElementFactory* demuxer = gst_element_factory_find("mpegtsdemux2");
    ASSERT_NE(demuxer, nullptr);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(demuxer)), static_cast<guint>(GST_RANK_NONE));
    // gst_element_factory_find returns a reference that the caller owns, for this factory and the
    // muxer's below.
    gst_object_unref(demuxer);
    GstElementFactory* muxer = gst_element_factory_find("mpegtsmux2");
    ASSERT_NE(muxer, nullptr);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(muxer)), static_cast<guint>(GST_RANK_PRIMARY));
    gst_object_unref(muxer);
}

class OmbrikLaunch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/ombrik-launch-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    // Runs even if SetUp failed; folder is then still empty and the command has nothing to remove.
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    // Exit status and standard error of ombrik-launch with the given arguments.
    std::pair<int, std::string> launch(const std::string& arguments) const
    {
        const std::string errors = folder + "/errors";
        // The arguments go to the shell as they are, so callers must quote paths themselves.
        // Standard output is dropped and standard error goes to a file in the test's folder.
        int status = std::system((std::string(OMBRIK_LAUNCH) + " " + arguments + " 2>'" + errors + "' >/dev/null").c_str());
        // -1 stands for an end without an exit status, such as a crash by signal, so it matches
        // neither the 0 nor the 1 that the tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Ombrik::TestSupport::commandOutput("cat '" + errors + "'")};
    }

    std::string folder;
};

TEST_F(OmbrikLaunch, RunsOurElementsToTheEndOfTheStream)
{
    const std::string ts = folder + "/out.ts";
    // num-buffers makes the source finite; without it the end of the stream would never come and
    // the program would not return.
    auto [status, errors] = launch("videotestsrc num-buffers=30 ! openh264enc ! h264parse ! mpegtsmux2 ! filesink location='" + ts + "'");
    EXPECT_EQ(status, 0) << errors;
    // grep drops blank lines and sort -u merges repeats, so the answer does not depend on how
    // often or in what order ffprobe lists the stream.
    EXPECT_EQ(Ombrik::TestSupport::commandOutput("ffprobe -v error -show_entries format=format_name:stream=codec_name -of csv=p=0 '" + ts + "' | grep . | sort -u"),
              "h264\nmpegts\n");
    // Reads back the file that the first pipeline wrote, so the second demuxer name is tried on
    // the output of the second muxer name.
    std::tie(status, errors) = launch("filesrc location='" + ts + "' ! mpegtsdemux2 ! fakesink");
    EXPECT_EQ(status, 0) << errors;
}

TEST_F(OmbrikLaunch, FailsWithTheErrorPrinted)
{
    struct Case { const char* arguments; const char* printed; };
    // Three different stages of failure: an error from a running element, a description that
    // cannot be parsed, and no description at all. Each must exit with 1 and name its cause on
    // standard error.
    const Case cases[] = {
        {"filesrc location=/nonexistent/file ! fakesink", "/nonexistent/file"},
        {"nosuchelement ! fakesink", "nosuchelement"},
        {"", "Usage"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        auto [status, errors] = launch(c.arguments);
        EXPECT_EQ(status, 1);
        EXPECT_NE(errors.find(c.printed), std::string::npos) << errors;
    }
}

} // namespace
