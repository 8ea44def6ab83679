/*
 * Checks how PathManagerLinux turns a kind of folder and a relative name into an absolute path,
 * and what it creates on disk on the way. Each test works in a temporary home, so expected paths
 * are built from home.root, or from /proc/self/exe for the program's own folder. The last argument
 * of getPath and getFilePath decides whether folders are made. Further tests cover the modes of
 * created folders, overridden kinds and kinds outside the known range.
 */
#include "Server/Core/Settings/PathManagerLinux.h"

#include "tests/Server/Core/Settings/TemporaryHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using Ombrik::Foundation::String;
using Ombrik::Talveen::PathManager;
using Ombrik::Talveen::PathManagerLinux;

namespace {

std::string text(const String& s)
{
    return std::string(s.c_str());
}

// Members are built in declaration order and destroyed in reverse, so the temporary home exists
// before the path manager and outlives it.
class PathManagerTest : public ::testing::Test
{
protected:
    SettingsTests::TemporaryHome home;
    PathManagerLinux paths;
};

TEST_F(PathManagerTest, DataAndLogsFoldersFollowXdgDataHome)
{
    // With false the path is only worked out, which the check two lines down confirms: no folder
    // has appeared.
    EXPECT_EQ(text(paths.getPath(PathManager::eDataFolder, false)), home.root + "/.local/share/MyrtaskServer/");
    EXPECT_EQ(text(paths.getPath(PathManager::eLogsFolder, false)), home.root + "/.local/share/MyrtaskServer/Logs/");
    EXPECT_FALSE(std::filesystem::exists(home.root + "/.local/share/MyrtaskServer"));

    // The same manager object must follow the changed data home, so a path returned earlier may
    // not be kept and reused.
    home.setDataHome(home.root + "/xdg");
    EXPECT_EQ(text(paths.getPath(PathManager::eDataFolder, false)), home.root + "/xdg/MyrtaskServer/");
    EXPECT_EQ(text(paths.getPath(PathManager::eLogsFolder, true)), home.root + "/xdg/MyrtaskServer/Logs/");
    EXPECT_TRUE(std::filesystem::is_directory(home.root + "/xdg/MyrtaskServer/Logs"));
}

TEST_F(PathManagerTest, ProfileDesktopAndProgramFolders)
{
    // Folder paths end in a slash, so a file name can be appended directly, as the Desktop lines
    // show.
    EXPECT_EQ(text(paths.getPath(PathManager::eUserProfileFolder, false)), home.root + "/");
    EXPECT_EQ(text(paths.getPath(PathManager::eDesktopFolder, false)), home.root + "/Desktop/");
    EXPECT_EQ(text(paths.getFilePath(PathManager::eDesktopFolder, "Logs.zip", false)), home.root + "/Desktop/Logs.zip");

    // The link names the running test program, which gives the expected folder wherever the tests
    // were built.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    std::string folder = program.parent_path().string();
    // This kind is a file, so it has no trailing slash. Joined with a name, it stands for the
    // folder holding the program: /x/tests and "Vorkast" give /x/Vorkast.
    EXPECT_EQ(text(paths.getPath(PathManager::eExecutableFile, true)), program.string());
    EXPECT_EQ(text(paths.getPath(PathManager::eResourcesFolder, false)), folder + "/Resources/");
    EXPECT_EQ(text(paths.getFilePath(PathManager::eExecutableFile, "Vorkast", false)), folder + "/Vorkast");
    EXPECT_EQ(text(paths.getFilePath(PathManager::eResourcesFolder, "logging-profiles/", false)),
              folder + "/Resources/logging-profiles/");
    EXPECT_EQ(text(paths.getFilePath(PathManager::eResourcesFolder, "../Vorkast", false)), folder + "/Vorkast");
}

TEST_F(PathManagerTest, FilePathsCreateTheirFolderOnly)
{
    std::string data = home.root + "/.local/share/MyrtaskServer/";
    // A trailing slash makes the whole name a folder, so its last segment is created too. Without
    // the slash the last segment is a file name, and only the folders before it are made.
    EXPECT_EQ(text(paths.getFilePath(PathManager::eDataFolder, "Data/Certificate/", true)), data + "Data/Certificate/");
    EXPECT_TRUE(std::filesystem::is_directory(data + "Data/Certificate"));

    EXPECT_EQ(text(paths.getFilePath(PathManager::eDataFolder, "Cache/QuickSyncCheckInProgress", true)),
              data + "Cache/QuickSyncCheckInProgress");
    EXPECT_TRUE(std::filesystem::is_directory(data + "Cache"));
    EXPECT_FALSE(std::filesystem::exists(data + "Cache/QuickSyncCheckInProgress"));

    // Dot segments are folded away, so "./a/../Sharing.prefs" becomes "Sharing.prefs". An absolute
    // name replaces the base folder altogether.
    EXPECT_EQ(text(paths.getFilePath(PathManager::eDataFolder, "./a/../Sharing.prefs", false)), data + "Sharing.prefs");
    EXPECT_EQ(text(paths.getFilePath(PathManager::eDataFolder, "/etc/hosts", false)), "/etc/hosts");
}

// The permission bits of a folder, -1 when it does not exist.
int modeOf(const std::string& path)
{
    struct stat data;
    // The mask keeps the setuid, setgid and sticky bits as well, so a comparison with 0700 also
    // fails when one of those is set.
    return ::stat(path.c_str(), &data) == 0 ? static_cast<int>(data.st_mode & 07777) : -1;
}

// The data folder and the folders made inside it are the user's alone, also those that an
// earlier version made with wider modes; other folders keep what the umask gives.
TEST_F(PathManagerTest, DataFoldersAreTheUsersAlone)
{
    // A fixed umask makes the expected modes predictable: a folder requested with 0777 ends up as
    // 0755. The old value is put back at the end because the umask belongs to the whole process.
    const mode_t saved = ::umask(022);
    const std::string data = home.root + "/.local/share/MyrtaskServer";
    std::filesystem::create_directories(data + "/Data");
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((data + "/Data").c_str(), 0755), 0);

    // Both folders already exist with mode 0755, so this call has to narrow them, not merely
    // create new ones with the right mode.
    paths.getFilePath(PathManager::eDataFolder, "Data/MediaInfo.db", true);
    EXPECT_EQ(modeOf(data), 0700);
    EXPECT_EQ(modeOf(data + "/Data"), 0700);
    paths.getFilePath(PathManager::eDataFolder, "Cache/Vorkast/", true);
    EXPECT_EQ(modeOf(data + "/Cache"), 0700);
    EXPECT_EQ(modeOf(data + "/Cache/Vorkast"), 0700);
    paths.getPath(PathManager::eLogsFolder, true);
    EXPECT_EQ(modeOf(data + "/Logs"), 0700);

    // Outside the data folder nothing is narrowed.
    EXPECT_EQ(modeOf(home.root + "/.local/share"), 0755);
    paths.getFilePath(PathManager::eDesktopFolder, "Logs.zip", true);
    EXPECT_EQ(modeOf(home.root + "/Desktop"), 0755);
    // A link inside the data folder is not followed to its target.
    std::filesystem::create_directories(home.root + "/elsewhere");
    ::chmod((home.root + "/elsewhere").c_str(), 0755);
    // chmod follows links, so narrowing "Linked" by its path would change the mode of the folder
    // outside.
    std::filesystem::create_directory_symlink(home.root + "/elsewhere", data + "/Linked");
    paths.getFilePath(PathManager::eDataFolder, "Linked/file", true);
    EXPECT_EQ(modeOf(home.root + "/elsewhere"), 0755);
    ::umask(saved);
}

TEST_F(PathManagerTest, UnknownKindIsEmpty)
{
    // The casts give values outside the known kinds. The base path is then empty even when
    // creation is asked for, and a relative name comes back unchanged.
    EXPECT_EQ(text(paths.getPath(static_cast<PathManager::PathType>(6), false)), "");
    EXPECT_EQ(text(paths.getPath(static_cast<PathManager::PathType>(6), true)), "");
    EXPECT_EQ(text(paths.getFilePath(static_cast<PathManager::PathType>(-1), "a/b", false)), "a/b");
}

TEST_F(PathManagerTest, OverrideMovesOnlyItsKind)
{
    // The override has no trailing slash and getPath adds it. The logs path does not move along
    // with the data folder, and computePath still gives the default location.
    paths.setPath(PathManager::eDataFolder, String((home.root + "/D").c_str()));
    EXPECT_EQ(text(paths.getPath(PathManager::eDataFolder, false)), home.root + "/D/");
    EXPECT_EQ(text(paths.getFilePath(PathManager::eDataFolder, "Sharing.prefs", false)), home.root + "/D/Sharing.prefs");
    EXPECT_EQ(text(paths.getPath(PathManager::eLogsFolder, false)), home.root + "/.local/share/MyrtaskServer/Logs/");
    EXPECT_EQ(text(paths.computePath(PathManager::eDataFolder)), home.root + "/.local/share/MyrtaskServer/");

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    // A relative override is resolved against the current working directory.
    paths.setPath(PathManager::eDesktopFolder, "relative");
    EXPECT_EQ(text(paths.getPath(PathManager::eDesktopFolder, false)), std::string(cwd) + "/relative/");
}

TEST_F(PathManagerTest, InstanceIsTheLinuxManager)
{
    PathManager& first = PathManager::instance();
    EXPECT_EQ(&first, &PathManager::instance());
    EXPECT_NE(dynamic_cast<PathManagerLinux*>(&first), nullptr);
    EXPECT_EQ(text(first.getPath(PathManager::eDataFolder, false)), home.root + "/.local/share/MyrtaskServer/");
}

} // namespace
