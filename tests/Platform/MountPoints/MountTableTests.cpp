/*
 * Checks the parsing of Linux mountinfo text, the search for the mount that holds a path, and the
 * translation of a path back to its place in the original file system. Parsing and searching work
 * on a fixed text, so they give the same result on any machine. The canonicalPath tests use real
 * temporary folders, and the bind mount is made in a child process that reports its answer through
 * a pipe.
 */
#include "Platform/MountPoints/MountTable.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

using Ombrik::Platform::MountTable;

namespace {

// In each line the third field is the device, the fourth the root within that file system and the
// fifth the mount point. The file holds \040, an octal escape for a space.
const char* const kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 8:17 / /data rw,relatime shared:2 - ext4 /dev/sdb1 rw\n"
    "41 22 8:17 /media/films /srv/films rw,relatime shared:2 - ext4 /dev/sdb1 rw\n"
    "42 22 8:1 /home/u/My\\040Music /mnt/music rw - ext4 /dev/sda1 rw\n"
    "garbage line\n"
    "43 22 0:50 / /net/share rw - cifs //server/share rw\n";

} // namespace

TEST(MountTableTest, ParsesMountInfo)
{
    const MountTable table = MountTable::parse(kMountInfo);
    // Six lines give five mounts: the garbage line is dropped without ending the parse.
    ASSERT_EQ(table.mounts().size(), 5u);
    EXPECT_EQ(table.mounts()[3].root, "/home/u/My Music");
    EXPECT_EQ(table.mounts()[3].mountPoint, "/mnt/music");
    EXPECT_EQ(table.mounts()[1].device, "8:17");

    EXPECT_EQ(table.mountOf("/srv/films/x")->mountPoint, "/srv/films");
    // A mount point matches whole path components, so /srv/filmsx is not below /srv/films and
    // falls back to the root mount.
    EXPECT_EQ(table.mountOf("/srv/filmsx")->mountPoint, "/");
    EXPECT_EQ(table.mountOf("/data")->mountPoint, "/data");
    EXPECT_EQ(MountTable().mountOf("/x"), nullptr);
}

// A bind mount made in a private mount namespace of a child process: the folder reached
// through it is named by its place in the original file system.
TEST(MountTableTest, UndoesABindMount)
{
    Poco::TemporaryFile base;
    base.createDirectories();
    const std::string original = base.path() + "/media/films";
    const std::string bound = base.path() + "/bound";
    Poco::File(original).createDirectories();
    Poco::File(bound).createDirectories();

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Stands for "no mount could be made"; the parent turns it into a skipped test.
        std::string result = "skip";
        // The mounts are made private first, so that the bind mount does not spread back to the
        // parent's namespace.
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount((base.path() + "/media").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0)
            result = MountTable::canonicalPath(bound + "/films");
        // The child then leaves through _exit, so no destructor runs there and the temporary
        // folder stays for the parent.
        [[maybe_unused]] auto n = ::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char chunk[512];
    ssize_t n;
    // Reads until end of file, which comes once every write end is closed; that is why the parent
    // closes its own copy first.
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        result.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (result == "skip")
        GTEST_SKIP() << "cannot make a private mount namespace with a bind mount (needs root)";
    // The temporary folder may itself lie behind a symbolic link, so the expected path is resolved
    // as well.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(original.c_str(), real), nullptr);
    EXPECT_EQ(result, real);
}

TEST(MountTableTest, ResolvesSymbolicLinksAndKeepsMissingPaths)
{
    Poco::TemporaryFile base;
    base.createDirectories();
    char real[PATH_MAX];
    ASSERT_NE(::realpath(base.path().c_str(), real), nullptr);
    Poco::File(base.path() + "/target").createDirectories();
    ASSERT_EQ(::symlink((base.path() + "/target").c_str(), (base.path() + "/link").c_str()), 0);

    EXPECT_EQ(MountTable::canonicalPath(base.path() + "/link"), std::string(real) + "/target");
    // A path that does not exist comes back exactly as given, without the resolved prefix.
    EXPECT_EQ(MountTable::canonicalPath(base.path() + "/missing/x"), base.path() + "/missing/x");
}
