/*
 * Exercises the sink that turns a folder of profile files into logging profiles: which files it
 * takes, how file names and keys shape a profile, and which messages and thresholds are passed on.
 * The tests write files into a temporary profiles folder, call load() and then log through the
 * sink, counting what the memory profiles kept. Profiles are listed by file path, so the index
 * given to memory() depends on the file names a test picks.
 */
#include "LoggingOutputTestSupport.h"

#include "Server/Core/LoggingOutput/MemoryLoggingProfile.h"
#include "Server/Core/LoggingOutput/PocoLoggingProfile.h"
#include "Server/Core/LoggingOutput/PocoLoggingProfilesSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

using namespace LoggingOutputTest;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Logging::LoggingProfile;
using Ombrik::Talveen::Logging::LoggingProfileSinkListener;
using Ombrik::Talveen::Logging::MemoryLoggingProfile;
using Ombrik::Talveen::Logging::PocoLoggingProfile;
using Ombrik::Talveen::Logging::PocoLoggingProfilesSink;

namespace {

class RecordingListener : public LoggingProfileSinkListener
{
public:
    std::vector<std::string> calls;
    void resetThresholds() override { calls.push_back("reset"); }
    void addThreshold(const String& category, int priority) override
    {
        calls.push_back(category.str() + "=" + std::to_string(priority));
    }
    void applyThresholds() override { calls.push_back("apply"); }
};

class ProfilesSinkTest : public ::testing::Test
{
protected:
    std::string profilePath(const std::string& name) const { return m_folders.path("profiles/" + name); }

    // The folder has to be there before addProfile, since writeFile does not create it.
    void SetUp() override { Poco::File(m_folders.path("profiles")).createDirectories(); }

    void addProfile(const std::string& file, const std::string& content) { writeFile(profilePath(file), content); }

    // Each load replaces the previous list: the console test reloads for every case and expects
    // nothing from the case before. The names come back in the sink's order.
    std::vector<std::string> load(bool consoleOnly = false)
    {
        m_sink->loadProfiles(String(m_folders.path("profiles")), consoleOnly);
        std::vector<std::string> names;
        for (const auto& profile : m_sink->profiles()) {
            names.push_back(profile->name().str());
        }
        return names;
    }

    // Gives null if the profile at this index is of another kind; the index must lie within the
    // loaded list. The pointer is borrowed, so fetch it again after another load.
    MemoryLoggingProfile* memory(std::size_t index)
    {
        return dynamic_cast<MemoryLoggingProfile*>(m_sink->profiles()[index].get());
    }

    // Ids count from 0, so asking for messages since 0 returns all that the profile still holds.
    static std::size_t kept(MemoryLoggingProfile* profile)
    {
        Ombrik::Foundation::List<Ombrik::Talveen::Logging::MemoryLog::MessageItem> items(profile->messagesSince(0));
        return items.size();
    }

    // Declared before the sink, so the path manager is redirected before the sink is built and the
    // folders outlive it.
    Folders m_folders;
    AutoPtr<PocoLoggingProfilesSink> m_sink{new PocoLoggingProfilesSink()};
};

} // namespace

TEST_F(ProfilesSinkTest, ConsoleFileIsChosenByUserName)
{
    // The file suffix is compared with the lower-cased user name, so the test file is named that
    // way too.
    const std::string user = PocoLoggingProfilesSink::currentUserName().toLowerCase().str();
    ASSERT_FALSE(user.empty());
    // The user's own console file replaces the plain one, another user's is ignored, and
    // console.txt does not count as a console file. With consoleOnly the other profiles are left
    // out, even if that leaves none.
    struct Case
    {
        std::vector<std::string> files;
        bool consoleOnly;
        std::vector<std::string> loaded;
    } cases[] = {
        {{"console", "console." + user}, false, {"console." + user}},
        {{"console", "console.somebodyelse"}, false, {"console"}},
        {{"console.txt", "memory.ui"}, false, {"memory.ui"}},
        {{"console", "memory.ui"}, true, {"console"}},
        {{"memory.ui"}, true, {}},
    };
    for (const Case& c : cases) {
        // Clears the files of the case before, which would otherwise be loaded again.
        Poco::File(m_folders.path("profiles")).remove(true);
        Poco::File(m_folders.path("profiles")).createDirectories();
        for (const auto& file : c.files) {
            addProfile(file, "threshold = 4\n");
        }
        EXPECT_EQ(load(c.consoleOnly), c.loaded) << ::testing::PrintToString(c.files) << " consoleOnly=" << c.consoleOnly;
    }
}

TEST_F(ProfilesSinkTest, FileNameChoosesKindAndDefaultName)
{
    addProfile("memory.ui", "threshold = 7\n");
    // The capital M makes this an ordinary Poco profile: the memory prefix is matched by case. It
    // also sorts the file ahead of memory.ui.
    addProfile("Memory.other", "threshold = 7\n");
    addProfile("named", "name = Renamed\nthreshold = 7\nenabled = true\n");
    EXPECT_EQ(load(), (std::vector<std::string>{"Memory.other", "memory.ui", "Renamed"})) << "sorted by file path";
    auto profiles = m_sink->profiles();
    EXPECT_EQ(dynamic_cast<MemoryLoggingProfile*>(profiles[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<PocoLoggingProfile*>(profiles[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<MemoryLoggingProfile*>(profiles[1].get()), nullptr);
    EXPECT_TRUE(m_sink->isProfileEnabled("Renamed"));
    // Without an enabled key the profile starts disabled. The threshold tests below still expect
    // such profiles to keep messages, so the flag alone does not stop logging through the sink.
    EXPECT_FALSE(m_sink->isProfileEnabled("memory.ui"));
    m_sink->setProfileEnabled("memory.ui", true);
    EXPECT_TRUE(m_sink->isProfileEnabled("memory.ui"));
}

TEST_F(ProfilesSinkTest, ThresholdsApplyByNearestCategory)
{
    addProfile("memory.a", "threshold = 4\nthreshold.Core = 7\n");
    load();
    MemoryLoggingProfile* profile = memory(0);
    // A message passes if its priority number is at most the threshold of the nearest named
    // category, whatever the letter case. core.server has none of its own and takes 7 from Core,
    // so 6 passes; net falls back to the default 4, so 6 is dropped and 4 is kept.
    struct Case
    {
        const char* category;
        int priority;
        bool passes;
    } cases[] = {
        {"core.server", 6, true}, {"net", 6, false}, {"net", 4, true}, {"core", 7, true}, {"CORE.x", 7, true},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        // The text differs from case to case because a memory profile folds equal messages in a
        // row, which would upset the count.
        m_sink->log(category(c.category), message(c.priority, (std::string(c.category) + std::to_string(c.priority)).c_str()));
        expected += c.passes ? 1 : 0;
        EXPECT_EQ(kept(profile), expected) << c.category << " at " << c.priority;
    }
}

TEST_F(ProfilesSinkTest, TagFilters)
{
    // Blanks around the entries are trimmed and the trailing comma is accepted.
    addProfile("memory.allowed", "threshold = 7\nallowedTags = a, b,\n");
    addProfile("memory.forbidden", "threshold = 7\nallowedTags = a\nforbiddenTags = a\n");
    load();
    for (const char* tag : {"a", "b", "", "c"}) {
        m_sink->log(category("core"), message(4, tag, 1, LoggingContext(String(tag))));
    }
    EXPECT_EQ(kept(memory(0)), 2u) << "only a and b pass";
    EXPECT_EQ(kept(memory(1)), 0u) << "a tag both allowed and forbidden does not pass";
}

TEST_F(ProfilesSinkTest, EveryMessageReachesEveryProfileAndProfilesWithoutThresholdGetNothing)
{
    addProfile("memory.one", "threshold = 7\n");
    addProfile("memory.two", "threshold = 7\n");
    // With no threshold key even an ERROR, priority 1, is dropped.
    addProfile("memory.zero", "description = nothing\n");
    load();
    m_sink->log(category("x"), message(1, "hello"));
    EXPECT_EQ(kept(memory(0)), 1u);
    EXPECT_EQ(kept(memory(1)), 1u);
    EXPECT_EQ(kept(memory(2)), 0u);
}

TEST_F(ProfilesSinkTest, BadFileIsReportedAndSkippedListenersHearThresholds)
{
    AutoPtr<RecordingListener> listener(new RecordingListener());
    m_sink->addListener(listener);
    // Gives core.server a threshold but its parent core none, whereas memory.good sets both gst
    // and gst.x.
    addProfile("memory.bad", "threshold = 3\nthreshold.core.server = 5\n");
    addProfile("memory.good", "threshold = 2\nthreshold.gst = 5\nthreshold.gst.x = 6\n");
    addProfile("memory.nonint", "threshold = many\n");
    Poco::File(profilePath("memory.dir")).createDirectories();

    testing::internal::CaptureStderr();
    EXPECT_EQ(load(), std::vector<std::string>{"memory.good"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("Error reading logging profile: "));
    // One line each for memory.bad and memory.nonint; the folder memory.dir is passed over without
    // a report.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    // Thresholds are announced while a file is being read, so the 3 from memory.bad is heard
    // although that profile is then dropped. An empty category stands for the file's default, and
    // one reset and one apply enclose the whole load.
    EXPECT_EQ(listener->calls,
              (std::vector<std::string>{"reset", "=3", "=2", "gst=5", "gst.x=6", "apply"}));

    listener->calls.clear();
    // A missing folder still counts as a load: the old profiles go, and listeners get reset and
    // apply so that they can drop old thresholds.
    m_sink->loadProfiles(String(m_folders.path("missing")), false);
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"reset", "apply"}));
    EXPECT_TRUE(m_sink->profiles().isEmpty());
}

TEST_F(ProfilesSinkTest, ShippedProfilesLoad)
{
    testing::internal::CaptureStderr();
    m_sink->loadProfiles(String(OMBRIK_SHIPPED_PROFILES), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> names;
    for (const auto& profile : m_sink->profiles()) {
        names.push_back(profile->name().str());
        EXPECT_TRUE(profile->isEnabled()) << profile->name().str();
    }
    // Server comes last because the order follows the file path, not the name; as a file name its
    // capital S would sort first.
    EXPECT_EQ(names, (std::vector<std::string>{"console", "memory.ui", "Server"}));
}
