/*
 * Checks a lock file that lets one instance run at a time, with rivals both in the same process
 * and in a forked one. Each test works on its own path below the test home, and the lock creates
 * missing folders on the way. A lock is taken in the constructor, asked about with isHeld and
 * given up on destruction or when its process dies.
 */
#include "Platform/SingleInstance/SingleInstanceLock.h"
#include "tests/support/ProcessHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

using Ombrik::Platform::SingleInstanceLock;

namespace {

class SingleInstanceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        // The running test's name goes into the folder, so the tests cannot meet each other's
        // locks.
        folder = Ombrik::TestSupport::processHome() + "/run-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path = folder + "/MyrtaskServer/MyrtaskServerUI";
    }

    std::string folder;
    std::string path;
};

TEST_F(SingleInstanceLockTest, OneHolderAtATime)
{
    auto first = std::make_unique<SingleInstanceLock>(path);
    EXPECT_TRUE(first->isHeld());
    struct stat status{};
    for (const std::string& made : {folder, folder + "/MyrtaskServer"})
    {
        ASSERT_EQ(0, ::stat(made.c_str(), &status)) << made;
        EXPECT_EQ(0700u, status.st_mode & 0777u) << made;
    }
    // This temporary fails and is destroyed at once, which must not disturb the first holder.
    EXPECT_FALSE(SingleInstanceLock(path).isHeld());
    first.reset();
    EXPECT_TRUE(SingleInstanceLock(path).isHeld());
}

// Travels through a pipe as raw bytes, so it must stay trivially copyable, without strings or
// other owning members.
struct Report
{
    bool held;
    pid_t program;
};

TEST_F(SingleInstanceLockTest, TheLockGoesWithAKilledProcessAndNotToItsPrograms)
{
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        SingleInstanceLock lock(path);
        // A program the holder starts must not keep the lock once the holder has gone.
        // The program has replaced the forked copy once the copy's end of this pipe is closed.
        int started[2];
        if (::pipe2(started, O_CLOEXEC) != 0)
            ::_exit(1);
        // Braced initialisers run from left to right, so the lock is asked about before the fork.
        Report report{lock.isHeld(), ::fork()};
        if (report.program == 0)
        {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(started[1]);
        // Nothing is written to this pipe. The read returns at end of file, which also needs the
        // holder's own write end closed first.
        char ignored;
        (void)!::read(started[0], &ignored, 1);
        (void)!::write(ready[1], &report, sizeof report);
        ::pause();
        ::_exit(0);
    }
    Report report{};
    ASSERT_EQ(static_cast<ssize_t>(sizeof report), ::read(ready[0], &report, sizeof report));
    EXPECT_TRUE(report.held);
    EXPECT_FALSE(SingleInstanceLock(path).isHeld());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The started program is still running here and is killed only afterwards; otherwise this
    // would not show that it did not inherit the lock.
    EXPECT_TRUE(SingleInstanceLock(path).isHeld());
    ::kill(report.program, SIGKILL);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(SingleInstanceLockTest, AFileThatCannotBeOpenedCountsAsAnotherInstance)
{
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((folder + "/MyrtaskServer").c_str(), 0700));
    // The folders exist, so only the file itself can fail: the link points into a folder that does
    // not exist, and opening it cannot create the target either.
    ASSERT_EQ(0, ::symlink("/nonexistent/lock", path.c_str()));
    EXPECT_FALSE(SingleInstanceLock(path).isHeld());
}

} // namespace
