/*
 * Checks how the user's folders are derived from HOME, the XDG variables and the user-dirs.dirs
 * file. The fixture points HOME at a fresh temporary folder, so most expected paths are built from
 * root and the real home is left alone. Environment variables belong to the whole process, so each
 * test starts from the values SetUp puts in place and changes them step by step.
 */
#include "Platform/KnownFolders/KnownFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using Ombrik::Platform::KnownFolders;

namespace {

class KnownFoldersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array.
        char pattern[] = "/tmp/knownfolders-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void writeUserDirs(const std::string& configHome, const std::string& content)
    {
        std::filesystem::create_directories(configHome);
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the next lookup. Opening it truncates the file, so a second call replaces
        // the old entry.
        std::ofstream(configHome + "/user-dirs.dirs") << content;
    }

    std::string root;
};

TEST_F(KnownFoldersTest, ExecutableFileIsThisTestProgram)
{
    std::string path = KnownFolders::executableFile();
    // Must match the name the build gives this test executable.
    EXPECT_EQ(std::filesystem::path(path).filename(), "OmbrikPlatformKnownFoldersTests");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(KnownFoldersTest, ProfileAndDataFollowHomeAndXdg)
{
    EXPECT_EQ(KnownFolders::userProfileFolder(), root);
    EXPECT_EQ(KnownFolders::localApplicationDataFolder(), root + "/.local/share");

    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    EXPECT_EQ(KnownFolders::localApplicationDataFolder(), root + "/data");

    // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(KnownFolders::localApplicationDataFolder(), root + "/.local/share");
}

TEST_F(KnownFoldersTest, RuntimeFolderFollowsXdgOrTheUserId)
{
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    EXPECT_EQ(root + "/run", KnownFolders::runtimeFolder());
    // Without it: the user's folder below /run/user where the system made one, else the cache.
    const std::string userRuntime = "/run/user/" + std::to_string(::geteuid());
    // Depends on the machine, so both outcomes are allowed for in the checks below.
    const bool hasUserRuntime = std::filesystem::is_directory(userRuntime);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    // The relative XDG_RUNTIME_DIR is ignored, and the lookup goes on as if it were unset.
    EXPECT_EQ(hasUserRuntime ? userRuntime : root + "/cache", KnownFolders::runtimeFolder());
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(hasUserRuntime ? userRuntime : root + "/.cache", KnownFolders::runtimeFolder());
}

TEST_F(KnownFoldersTest, DesktopComesFromUserDirs)
{
    // No user-dirs.dirs exists yet, so the default below HOME applies.
    EXPECT_EQ(KnownFolders::desktopFolder(), root + "/Desktop");

    writeUserDirs(root + "/.config", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                     "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    EXPECT_EQ(KnownFolders::desktopFolder(), root + "/Bureau");

    // After C++ unescaping the file holds a backslash before the inner quote; the reader must drop
    // the backslash and not end the value there.
    writeUserDirs(root + "/cfg", "XDG_DESKTOP_DIR=\"/srv/desk\\\"top\"\n");
    ::setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    EXPECT_EQ(KnownFolders::desktopFolder(), "/srv/desk\"top");

    // An entry that is neither $HOME-relative nor absolute is ignored.
    writeUserDirs(root + "/cfg", "XDG_DESKTOP_DIR=\"Desktop\"\n");
    // The answer is the default and not Bureau, although .config still names Bureau:
    // XDG_CONFIG_HOME replaces that folder and is not searched in addition to it.
    EXPECT_EQ(KnownFolders::desktopFolder(), root + "/Desktop");
}

} // namespace
