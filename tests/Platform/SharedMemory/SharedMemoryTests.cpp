#include "Platform/SharedMemory/SharedMemory.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Ombrik::Platform::SharedMemory;

namespace {

const std::string Prefix = "ombrik-shm-test";

bool exists(const std::string& systemName)
{
    struct stat status{};
    return stat(("/dev/shm" + systemName).c_str(), &status) == 0;
}

pid_t endedProcess()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

} // namespace

TEST(SharedMemoryTest, ObjectsAreExclusivePrivateAndUnlinkedByTheirCreator)
{
    const std::string name = SharedMemory::systemName(Prefix, getpid(), "exclusive");
    {
        SharedMemory object = SharedMemory::create(name, 4096);
        struct stat status{};
        ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(status.st_size, 4096);
        EXPECT_THROW(SharedMemory::create(name, 4096), Poco::FileExistsException);

        std::memcpy(object.begin(), "data", 4);
        SharedMemory view = SharedMemory::openReadOnly(name, 4096);
        EXPECT_EQ(std::string(view.begin(), 4), "data");
        EXPECT_THROW(SharedMemory::openReadOnly(name, 8192), Poco::DataFormatException);
    }
    EXPECT_FALSE(exists(name));
    EXPECT_THROW(SharedMemory::openReadOnly(name, 4096), Poco::FileNotFoundException);
}

TEST(SharedMemoryTest, ObjectsOfEndedProcessesAreRemoved)
{
    const pid_t ended = endedProcess();
    const std::string stale = SharedMemory::systemName(Prefix, ended, "stale");
    const std::string live = SharedMemory::systemName(Prefix, getpid(), "live");
    SharedMemory own = SharedMemory::create(live, 4096);
    // An object the ended process left behind.
    int fd = shm_open(stale.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(exists(stale));
    SharedMemory::removeStaleObjects(Prefix);
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(live));

    SharedMemory::removeObjectsOf(Prefix, getpid());
    EXPECT_FALSE(exists(live));
}
