/*
 * Checks SharingConfiguration, which holds shared folders, user accounts, passwords and the
 * conversion folder. The tests follow it along two paths: save() and load() to and from
 * "Sharing.prefs" in the temporary data folder, and apply(), which hands the settings to
 * ShareManager, ConversionService and AuthenticationManager. Those three are process-wide
 * instances, so a test that calls apply() checks the state the call leaves in them. File checks
 * read the JSON directly, so a mistake shared by save and load cannot hide.
 */
#include "Server/Core/Settings/SharingConfiguration.h"

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/ShareManager.h"
#include "tests/Server/Core/Settings/TemporaryHome.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Bookmark;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::AuthenticationManager;
using Ombrik::Talveen::Model::ConversionService;
using Ombrik::Talveen::Model::Share;
using Ombrik::Talveen::Model::ShareManager;
using Ombrik::Talveen::Model::SharingConfiguration;

namespace {

std::string text(const String& s)
{
    return s.str();
}

// The range is taken from the size of the string, so the terminating zero does not become part of
// the buffer.
Buffer bytesOf(const std::string& s)
{
    return Buffer::fromRange(reinterpret_cast<const unsigned char*>(s.data()),
                             reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}

std::string bytesText(const Buffer& b)
{
    return std::string(b.getBytes().begin(), b.getBytes().end());
}

class SharingConfigurationTest : public ::testing::Test
{
protected:
    // The tests write the file directly, and an output stream does not create missing folders, so
    // the data folder has to exist first.
    void SetUp() override { std::filesystem::create_directories(home.dataFolder()); }

    std::string prefsPath() const { return home.dataFolder() + "Sharing.prefs"; }

    // The unnamed stream closes the file at the end of the statement, before a configuration reads
    // it.
    void writePrefs(const std::string& content) { std::ofstream(prefsPath(), std::ios::binary) << content; }

    std::string readPrefs() const
    {
        std::ifstream in(prefsPath(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    Json::Value prefsJson() const
    {
        Json::Value json;
        Json::Reader reader;
        // The file holds members without outer braces, so they are added here to get one JSON
        // object. A parse failure marks the test as failed but does not stop it.
        EXPECT_TRUE(reader.parse("{\n" + readPrefs() + "\n}", json, false));
        return json;
    }

    SettingsTests::TemporaryHome home;
};

TEST_F(SharingConfigurationTest, NewConfigurationSavesTheDefaults)
{
    // Nothing is loaded before the save, so the file shows what the constructor sets up, including
    // the one master account.
    SharingConfiguration configuration;
    configuration.save();

    Json::Value json = prefsJson();
    EXPECT_TRUE(json["sharedFolders"].isArray());
    EXPECT_EQ(json["sharedFolders"].size(), 0u);
    ASSERT_EQ(json["userAccounts"].size(), 1u);
    const Json::Value& master = json["userAccounts"][0];
    EXPECT_EQ(master["id"].asString(), "master");
    EXPECT_EQ(master["userName"].asString(), "Master");
    EXPECT_EQ(master["password"].asString(), "");
    EXPECT_TRUE(master["accessAllFolders"].asBool());
    EXPECT_TRUE(master["allowedFolders"].isArray());
    EXPECT_EQ(master["allowedFolders"].size(), 0u);
    EXPECT_FALSE(json["multiUserMode"].asBool());
    EXPECT_EQ(json["singleUserPassword"].asString(), "");
    // An unset conversion folder is saved as a typed buffer with empty contents and not as null,
    // so the key is present with its type.
    EXPECT_EQ(json["conversionFolderBookmarkData"]["__type__"].asString(), "buffer");
    EXPECT_EQ(json["conversionFolderBookmarkData"]["mimeType"].asString(), "");
    EXPECT_EQ(json["conversionFolderBookmarkData"]["value"].asString(), "");

    struct stat info;
    ASSERT_EQ(::stat(prefsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds password hashes";
}

TEST_F(SharingConfigurationTest, EverythingSurvivesSaveAndLoadAndUnknownKeysStay)
{
    // The configuration has no member for this key. The save below has to carry it over from the
    // existing file, or settings it does not know would be lost.
    writePrefs("\"futureSetting\" : { \"x\" : [ 1, 2 ] }\n");
    // The text must come back exactly as set, so neither save nor load hashes it again.
    const std::string hash(64, 'A');
    {
        SharingConfiguration configuration;
        SharingConfiguration::SharedFolder movies;
        movies.displayName = "Movies";
        movies.bookmark = Bookmark(bytesOf("/srv/movies;/srv/movies"), String());
        configuration.sharedFolders->push_back(movies);
        SharingConfiguration::UserAccount kid;
        kid.userName = "Kid";
        kid.password = hash;
        kid.accessAllFolders = false;
        // Accounts refer to folders by id and not by name or position. The id already exists
        // before the first save and must be the same after loading, or the account would lose its
        // access.
        kid.allowedFolders.insert(movies.id);
        configuration.userAccounts->push_back(kid);
        configuration.multiUserMode = true;
        configuration.singleUserPassword = hash;
        configuration.conversionFolderBookmarkData = bytesOf("/srv/converted;/srv/converted");
        configuration.save();
    }

    SharingConfiguration loaded;
    loaded.load();
    ASSERT_EQ(loaded.sharedFolders->size(), 1u);
    const SharingConfiguration::SharedFolder& folder = loaded.sharedFolders->front();
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(folder.id.length(), 36u);
    EXPECT_EQ(text(folder.displayName), "Movies");
    EXPECT_EQ(bytesText(folder.bookmark.data()), "/srv/movies;/srv/movies");
    EXPECT_EQ(text(folder.bookmark.rememberedPath()), "");
    // The constructor's master account comes first and the added one last, which is why Kid is
    // read from the back.
    ASSERT_EQ(loaded.userAccounts->size(), 2u);
    const SharingConfiguration::UserAccount& kid = loaded.userAccounts->back();
    EXPECT_EQ(text(kid.userName), "Kid");
    EXPECT_EQ(text(kid.password), hash);
    EXPECT_FALSE(kid.accessAllFolders);
    EXPECT_EQ(kid.allowedFolders->size(), 1u);
    EXPECT_TRUE(kid.allowedFolders.contains(folder.id));
    EXPECT_TRUE(loaded.multiUserMode);
    EXPECT_EQ(text(loaded.singleUserPassword), hash);
    EXPECT_EQ(bytesText(loaded.conversionFolderBookmarkData), "/srv/converted;/srv/converted");

    // Read from the file itself, because the loaded configuration gives no access to the unknown
    // key.
    EXPECT_EQ(prefsJson()["futureSetting"]["x"].size(), 2u);
}

TEST_F(SharingConfigurationTest, AccountsOfTheFile)
{
    struct Case
    {
        // firstName is null for the case without accounts, so it may only be read when accounts is
        // not zero.
        const char* content;
        std::size_t accounts;
        const char* firstName;
        bool firstAccessAll;
    };
    const Case cases[] = {
        {"\"multiUserMode\" : true\n", 1, "Master", true},   // no "userAccounts": the master account stays
        {"\"userAccounts\" : []\n", 0, nullptr, false},      // an empty array leaves no account
        {"\"userAccounts\" : [ { \"id\" : \"u1\", \"userName\" : \"Ann\" } ]\n", 1, "Ann", false},
    };
    for (const Case& c : cases)
    {
        writePrefs(c.content);
        SharingConfiguration configuration;
        configuration.load();
        ASSERT_EQ(configuration.userAccounts->size(), c.accounts) << c.content;
        if (c.accounts)
        {
            // front() of an empty list is undefined, so this check depends on the guard around it.
            // An account in the file without "accessAllFolders" gets false, so a missing key never
            // widens access.
            EXPECT_EQ(text(configuration.userAccounts->front().userName), c.firstName);
            EXPECT_EQ(configuration.userAccounts->front().accessAllFolders, c.firstAccessAll);
        }
    }
}

TEST_F(SharingConfigurationTest, MissingFileGivesDefaults)
{
    SharingConfiguration configuration;
    // These values differ from the defaults, so the checks after load() show that a missing file
    // resets the configuration and does not leave the old settings in place.
    configuration.multiUserMode = true;
    configuration.singleUserPassword = "X";
    configuration.sharedFolders->push_back(SharingConfiguration::SharedFolder());
    configuration.load();
    EXPECT_FALSE(configuration.multiUserMode);
    EXPECT_TRUE(configuration.singleUserPassword.isEmpty());
    EXPECT_TRUE(configuration.sharedFolders->empty());
    // The remaining account is the default one: load() brings it back when there is no file, just
    // as the constructor creates it.
    EXPECT_EQ(configuration.userAccounts->size(), 1u);
    EXPECT_EQ(configuration.conversionFolderBookmarkData.getSize(), 0u);
}

TEST_F(SharingConfigurationTest, EntriesOfUnexpectedFormAreLeftOutAndTheFileKeptAside)
{
    // Each list has one entry of the wrong type: the number 42, the text "bad" and the number 7.
    // Only these are dropped, and their neighbours load as usual.
    const std::string content =
        "\"sharedFolders\" : [ 42, { \"id\" : \"f1\", \"displayName\" : \"Music\" } ],\n"
        "\"userAccounts\" : [ \"bad\", { \"id\" : \"u1\", \"userName\" : \"Ann\", \"accessAllFolders\" : true,"
        " \"allowedFolders\" : [ 7, \"f1\" ] } ],\n"
        "\"multiUserMode\" : true\n";
    writePrefs(content);

    SharingConfiguration configuration;
    configuration.load();
    ASSERT_EQ(configuration.sharedFolders->size(), 1u);
    EXPECT_EQ(text(configuration.sharedFolders->front().id), "f1");
    ASSERT_EQ(configuration.userAccounts->size(), 1u);
    EXPECT_EQ(text(configuration.userAccounts->front().userName), "Ann");
    EXPECT_EQ(configuration.userAccounts->front().allowedFolders->size(), 1u);
    EXPECT_TRUE(configuration.multiUserMode);

    // Saving writes only the entries that were understood, so the file as it was has to be copied
    // aside first.
    configuration.save();
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(home.dataFolder()))
    {
        // rfind with start position 0 accepts only names that begin with this text.
        if (entry.path().filename().string().rfind("Sharing.prefs.unreadable-", 0) == 0)
            copies.push_back(entry.path().string());
    }
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream copy(copies[0], std::ios::binary);
    std::ostringstream copied;
    copied << copy.rdbuf();
    EXPECT_EQ(copied.str(), content);
    // The new file holds the one readable folder, and the entry 42 now exists only in the copy.
    EXPECT_EQ(prefsJson()["sharedFolders"].size(), 1u);
}

TEST_F(SharingConfigurationTest, ApplyPublishesSharesAccountsAndConversionFolder)
{
    SharingConfiguration configuration;
    // Removes the default master account, so that a and b are the only accounts with access.
    configuration.userAccounts->clear();
    SharingConfiguration::SharedFolder first, second;
    first.displayName = "Movies";
    second.displayName = "Music";
    configuration.sharedFolders->push_back(first);
    configuration.sharedFolders->push_back(second);
    // Account a keeps the constructor's access to the full set of folders, so it reaches both
    // shares without listing any. Account b is limited to the second folder below.
    SharingConfiguration::UserAccount a, b;
    a.userName = "A";
    a.password = String(std::string(64, 'A'));
    b.userName = "B";
    b.accessAllFolders = false;
    b.allowedFolders.insert(second.id);
    configuration.userAccounts->push_back(a);
    configuration.userAccounts->push_back(b);
    configuration.multiUserMode = true;
    configuration.apply();

    auto shares = ShareManager::instance().shares();
    // The two configured folders come first, in their order, followed by a share for converted
    // files that apply() adds itself.
    ASSERT_EQ(shares->size(), 3u);
    auto it = shares->begin();
    // Each declarator is evaluated completely before the next, so the increments run in order and
    // the three names match the order of the list.
    AutoPtr<Share> firstShare = *it++, secondShare = *it++, converted = *it;
    // The internal name of a share is the folder's id, and the display name is separate, so
    // renaming a folder does not change how the share is identified.
    EXPECT_EQ(text(firstShare->name()), text(first.id));
    EXPECT_EQ(text(firstShare->displayName()), "Movies");
    EXPECT_TRUE(firstShare->isListed());
    EXPECT_TRUE(firstShare->isAccessibleBy(a.id));
    EXPECT_FALSE(firstShare->isAccessibleBy(b.id));
    EXPECT_TRUE(secondShare->isAccessibleBy(a.id));
    EXPECT_TRUE(secondShare->isAccessibleBy(b.id));
    EXPECT_EQ(text(converted->name()), "ConvertedFilesShare");
    EXPECT_EQ(text(converted->displayName()), "Converted Files");
    // The share for converted files is not listed, yet both accounts can use it, even b with its
    // limited folders. An id without an account is still refused.
    EXPECT_FALSE(converted->isListed());
    EXPECT_TRUE(converted->isAccessibleBy(a.id));
    EXPECT_TRUE(converted->isAccessibleBy(b.id));
    EXPECT_FALSE(converted->isAccessibleBy("stranger"));

    // No conversion folder was set, so a default one below the data folder is used, and apply()
    // creates it. The share and the conversion service must name the same folder.
    std::string convertedFolder = home.dataFolder() + "ConvertedFiles/";
    EXPECT_TRUE(std::filesystem::is_directory(convertedFolder));
    EXPECT_EQ(text(converted->bookmark().resolvedPath(true)), convertedFolder);
    EXPECT_EQ(text(ConversionService::instance().conversionFolder().resolvedPath(true)), convertedFolder);

    AuthenticationManager& store = AuthenticationManager::instance();
    EXPECT_TRUE(store.isMultiUserMode());
    EXPECT_TRUE(store.hasPassword("A"));
    // B was given no password, and an empty one counts as having none.
    EXPECT_FALSE(store.hasPassword("B"));
    EXPECT_EQ(text(store.userNameForUserId(b.id)), "B");
}

TEST_F(SharingConfigurationTest, ApplyWithoutAccountsOpensEveryShare)
{
    // With no accounts there is nobody to limit access to, so an id that is unknown here can open
    // the shares, including the one for converted files.
    SharingConfiguration configuration;
    configuration.userAccounts->clear();
    configuration.sharedFolders->push_back(SharingConfiguration::SharedFolder());
    configuration.apply();
    auto shares = ShareManager::instance().shares();
    // One configured folder plus the share for converted files. The count only holds after other
    // tests in the same process if apply() replaces the earlier list instead of adding to it.
    ASSERT_EQ(shares->size(), 2u);
    for (const AutoPtr<Share>& share : *shares)
        EXPECT_TRUE(share->isAccessibleBy("anyone"));
    EXPECT_FALSE(AuthenticationManager::instance().hasServerPassword());
}

TEST_F(SharingConfigurationTest, ApplyGoesOnWhenTheConversionFolderCannotBeMade)
{
    // A regular file stands where a parent folder would be needed, so creating "blocker/converted"
    // has to fail, whichever user runs the test.
    std::ofstream(home.root + "/blocker") << "a file in the way";
    std::string blocked = home.root + "/blocker/converted";
    SharingConfiguration configuration;
    configuration.conversionFolderBookmarkData = bytesOf(blocked + ";" + blocked);
    configuration.singleUserPassword = String(std::string(64, 'B'));
    configuration.apply();

    auto shares = ShareManager::instance().shares();
    // No folders were configured, so the share for converted files is the only one. It is
    // published with the chosen path even though the folder does not exist.
    ASSERT_EQ(shares->size(), 1u);
    EXPECT_EQ(text(shares->front()->name()), "ConvertedFilesShare");
    EXPECT_EQ(text(shares->front()->bookmark().resolvedPath(true)), blocked);
    // The password reaches the authentication manager as well, so the folder that could not be
    // made does not cut apply() short.
    EXPECT_TRUE(AuthenticationManager::instance().hasServerPassword());
    EXPECT_FALSE(AuthenticationManager::instance().isMultiUserMode());
}

} // namespace
