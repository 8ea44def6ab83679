/*
 * Covers the share registry on local instances and, through SharingConfiguration, on the
 * singleton, together with the access rules of a single file system share. Local registries start
 * empty with a counter of zero; the singleton carries over what earlier tests did.
 */
#include "Server/Core/Network/ShareManager.h"

#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "tests/Server/Core/Settings/TemporaryHome.h"

#include <gtest/gtest.h>

#include <filesystem>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Bookmark;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::FileSystemShare;
using Ombrik::Talveen::Model::Share;
using Ombrik::Talveen::Model::ShareManager;
using Ombrik::Talveen::Model::SharingConfiguration;

namespace {

// The id doubles as the name that ids() reads back. Path, bookmark and user set stay empty because
// these tests look only at names.
AutoPtr<Share> share(const char* id, const char* displayName)
{
    return AutoPtr<Share>(new FileSystemShare(id, displayName, "", Bookmark(Buffer(0), String()), Set<String>(), true));
}

std::vector<std::string> ids(const Ombrik::Foundation::List<AutoPtr<Share>>& shares)
{
    std::vector<std::string> result;
    for (const AutoPtr<Share>& s : *shares)
        result.push_back(s->name().str());
    return result;
}

TEST(ShareManagerTest, FindsSharesAndGroupsEqualDisplayNames)
{
    ShareManager registry;
    registry.addShare(share("a", "Movies"));
    registry.addShare(share("b", " movies\t"));
    registry.addShare(share("c", "Music"));
    // The escapes are the UTF-8 bytes of a capital and a small o with diaeresis, so matching these
    // two needs case folding beyond ASCII.
    registry.addShare(share("d", "M\xC3\x96VIES"));
    registry.addShare(share("e", "m\xC3\xb6vies"));

    EXPECT_EQ(ids(registry.shares()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(registry.findShare("c")->displayName().str(), "Music");
    EXPECT_TRUE(registry.findShare("x").isNull());

    // Case and surrounding white space don't count, so "Movies" and " movies\t" form a group. The
    // share asked about comes first, even when it was added later, as with b.
    EXPECT_EQ(ids(registry.sharesWithSameDisplayName("a")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids(registry.sharesWithSameDisplayName("b")), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ids(registry.sharesWithSameDisplayName("e")), (std::vector<std::string>{"e", "d"}));
    EXPECT_TRUE(registry.sharesWithSameDisplayName("x")->empty());
}

TEST(ShareManagerTest, CounterStepsOnClearAndEveryAddition)
{
    ShareManager registry;
    EXPECT_EQ(registry.changeCounter(), 0u);
    registry.addShare(share("a", "A"));
    registry.clear();
    // One step for the addition and one for the clear; emptying the registry doesn't reset the
    // counter.
    EXPECT_EQ(registry.changeCounter(), 2u);
    EXPECT_TRUE(registry.shares()->empty());
}

TEST(ShareManagerTest, ApplyingTwiceStepsTheCounterForEachShare)
{
    SettingsTests::TemporaryHome home;
    std::filesystem::create_directories(home.dataFolder());
    SharingConfiguration configuration;
    configuration.sharedFolders->push_back(SharingConfiguration::SharedFolder());
    configuration.sharedFolders->push_back(SharingConfiguration::SharedFolder());

    // The singleton's counter may already have moved, so only the difference is compared: 2 clears
    // and 6 additions make 8.
    Poco::UInt64 before = ShareManager::instance().changeCounter();
    configuration.apply();
    configuration.apply();
    // Each apply: one clear and three shares (two folders and the converted files).
    EXPECT_EQ(ShareManager::instance().changeCounter() - before, 2u + 2u * 3u);
}

TEST(ShareManagerTest, FileSystemShareAccess)
{
    Set<String> users;
    users.insert("u1");
    FileSystemShare restricted("id", "Name", "/srv", Bookmark(Buffer(0), "/srv"), users, false);
    EXPECT_TRUE(restricted.isAccessibleBy("u1"));
    EXPECT_FALSE(restricted.isAccessibleBy("u2"));
    // An empty user id is refused like an unknown one; it doesn't count as everybody.
    EXPECT_FALSE(restricted.isAccessibleBy(""));
    EXPECT_FALSE(restricted.isListed());
    ASSERT_EQ(restricted.paths()->size(), 1u);
    EXPECT_EQ(restricted.paths()->begin()->str(), "/srv");
    // The bookmark holds no data, so the path given beside it is what comes back.
    EXPECT_EQ(restricted.bookmark().resolvedPath(true).str(), "/srv");
}

} // namespace
