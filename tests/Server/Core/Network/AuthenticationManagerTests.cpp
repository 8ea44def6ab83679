/*
 * Tests user login and the user list against a temporary home folder. Two derivations are in play:
 * the typed password with a fixed salt gives the stored hash, and the stored hash with the
 * server's salt gives the answer that a login must present. The fixture prepares the folder, the
 * salt and two stored hashes before each test. The tests then cover single-user mode, multi-user
 * mode and the bookkeeping of entries.
 */
#include "Server/Core/Network/AuthenticationManager.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "tests/Server/Core/Settings/TemporaryHome.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <filesystem>

using Ombrik::Foundation::String;
using Ombrik::Foundation::Vector;
using Ombrik::Talveen::Core::InfoUtil;
using Ombrik::Talveen::Model::AuthenticationManager;

namespace {

// PBKDF2-HMAC-SHA256 through OpenSSL, as 64 upper-case hexadecimal digits: the answer a
// client computes from a stored hash and the server's salt, made independently of the code
// under test.
std::string answer(const std::string& storedHash, const std::string& salt, int iterations = 10)
{
    // SHA-256 yields 32 bytes, hence the 64 digits of the result.
    unsigned char key[32];
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(storedHash.data(), static_cast<int>(storedHash.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                iterations, EVP_sha256(), sizeof(key), key),
              1);
    std::string hex;
    // Room for two digits and the terminating zero that snprintf writes.
    char digits[3];
    for (unsigned char byte : key)
    {
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        hex += digits;
    }
    return hex;
}

// The inner cast is needed because tolower is undefined for negative arguments, which a plain char
// can be.
std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class AuthenticationManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder has to exist before the salt is first requested, since the salt is expected
        // in a file inside it.
        std::filesystem::create_directories(home.dataFolder());
        salt = InfoUtil::instance().serverPasswordSalt().str();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an
        // unusable salt.
        ASSERT_EQ(salt.size(), 36u);
        // Stored hashes as the tray application writes them: PBKDF2 of the typed password.
        annHash = answer("ann's secret", "k3yyqlpm1bzac6cb7jqgmz0josyzpn9vyiz5qffof7s", 10000);
        bobHash = answer("bob", "k3yyqlpm1bzac6cb7jqgmz0josyzpn9vyiz5qffof7s", 10000);
    }

    // Passes the caller's id in and copies it back whatever the result, which lets a test see
    // whether a refused login touched it.
    bool login(const std::string& name, const std::string& password, std::string& userId)
    {
        String id(userId);
        bool ok = store.authenticate(String(name), String(password), id);
        userId = id.str();
        return ok;
    }

    // Members are built in declaration order and destroyed in reverse, so the temporary home
    // exists before the store and outlasts it.
    SettingsTests::TemporaryHome home;
    AuthenticationManager store;
    std::string salt;
    std::string annHash;
    std::string bobHash;
};

TEST_F(AuthenticationManagerTest, SaltIsStoredInApplicationPrefs)
{
    std::ifstream in(home.dataFolder() + "Application.prefs");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The searched text includes the blanks around the colon, so the check depends on the file's
    // layout as well as on the value.
    EXPECT_NE(content.find("\"ServerPasswordSalt\" : \"" + salt + "\""), std::string::npos) << content;
    EXPECT_EQ(InfoUtil::instance().serverPasswordSalt().str(), salt);
}

TEST_F(AuthenticationManagerTest, SingleUserWithoutPasswordLetsAnyoneIn)
{
    // An empty server password turns the check off: name and password are both ignored, and the
    // login gets the server user's id.
    store.setServerPassword("master", "");
    std::string id = "unchanged";
    EXPECT_TRUE(login("anyone", "anything", id));
    EXPECT_EQ(id, "master");
}

TEST_F(AuthenticationManagerTest, SingleUserChecksTheAnswer)
{
    store.setServerPassword("master", String(annHash));
    // Gives the name "Master" an entry, so its refusal below comes from the mode and not from an
    // unknown user.
    store.addEntry("master", "Master", "");
    const std::string right = answer(annHash, salt);
    struct Case
    {
        std::string name;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"", right, true},
        {"Master", right, false},              // a user name is refused in single-user mode
        {"", lower(right), false},             // the digits must be upper case
        {"", answer(annHash, salt + "x"), false},
        {"", annHash, false},                  // the stored hash itself is not the answer
        {"", "", false},
    };
    for (const Case& c : cases)
    {
        std::string id = "unchanged";
        EXPECT_EQ(login(c.name, c.password, id), c.accepted) << c.name << " " << c.password;
        // A refused login must leave the id untouched; callers may pass in a value that they still
        // need.
        EXPECT_EQ(id, c.accepted ? "master" : "unchanged");
    }
}

TEST_F(AuthenticationManagerTest, MultiUserMatchesNamesIgnoringCase)
{
    store.setMultiUserMode(true);
    store.setServerPassword("master", String(annHash));
    store.addEntry("id-ann", "Ann", String(annHash));
    store.addEntry("id-guest", "Gäst", "");
    store.addEntry("id-bob1", "Bob", String(annHash));
    // Two entries differ only in the case of their names and have different hashes, so a login
    // must try each matching entry instead of stopping at the first.
    store.addEntry("id-bob2", "bob", String(bobHash));

    std::string id;
    EXPECT_TRUE(login("ANN", answer(annHash, salt), id));
    EXPECT_EQ(id, "id-ann");
    EXPECT_FALSE(login("Ann", answer(bobHash, salt), id));
    EXPECT_FALSE(login("", answer(annHash, salt), id)) << "the server password plays no part";
    // Matching "GÄST" with "Gäst" takes case folding beyond ASCII. The entry has no password, so
    // whatever is sent is accepted.
    EXPECT_TRUE(login("GÄST", "whatever", id));
    EXPECT_EQ(id, "id-guest");
    // The first Bob does not fit; the second one does.
    EXPECT_TRUE(login("BOB", answer(bobHash, salt), id));
    EXPECT_EQ(id, "id-bob2");
    // The name is spelled exactly like the second entry, but the answer fits the first. Exact
    // spelling gets no preference; the password picks the user.
    EXPECT_TRUE(login("bob", answer(annHash, salt), id));
    EXPECT_EQ(id, "id-bob1");
    id = "unchanged";
    EXPECT_FALSE(login("Carol", "", id));
    EXPECT_EQ(id, "unchanged");
}

TEST_F(AuthenticationManagerTest, QueriesAndEntries)
{
    // This runs before multi-user mode is switched on: hasPassword looks at the entries in either
    // mode, unlike userNameForUserId.
    store.addEntry("1", "Ann", String(annHash));
    store.addEntry("2", "Bob", "");
    EXPECT_TRUE(store.hasPassword("Ann"));
    EXPECT_FALSE(store.hasPassword("ann")) << "hasPassword compares byte for byte";
    EXPECT_FALSE(store.hasPassword("Bob"));
    EXPECT_FALSE(store.hasPassword("Nobody"));
    EXPECT_EQ(store.userNameForUserId("1").str(), "") << "single-user mode names nobody";
    store.setMultiUserMode(true);
    EXPECT_EQ(store.userNameForUserId("1").str(), "Ann");
    EXPECT_EQ(store.userNameForUserId("3").str(), "");

    // Reusing id "1" replaces the old entry, name and password included, so the count stays at 2.
    store.addEntry("1", "Anna", "");
    Vector<String> names(store.userNames());
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].str(), "Bob");
    EXPECT_EQ((*names)[1].str(), "Anna") << "a replaced entry moves to the end";
    store.removeEntry("2");
    // Removing an unknown id is harmless and leaves the other entry in place.
    store.removeEntry("none");
    EXPECT_EQ(Vector<String>(store.userNames())->size(), 1u);

    EXPECT_FALSE(store.hasServerPassword());
    store.setServerPassword("master", String(annHash));
    EXPECT_TRUE(store.hasServerPassword());
    // Clearing returns the store to its starting state: single-user mode, no server password and
    // no users.
    store.clear();
    EXPECT_FALSE(store.isMultiUserMode());
    EXPECT_FALSE(store.hasServerPassword());
    EXPECT_TRUE(Vector<String>(store.userNames())->empty());
}

} // namespace
