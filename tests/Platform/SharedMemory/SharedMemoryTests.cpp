/*
 * Checks named shared memory objects against the system itself, by looking at their files under
 * /dev/shm rather than trusting the class. Names are built from a prefix, a process id and a
 * label, and that id later decides which objects a cleanup removes. One test follows an object
 * from creation to destruction, one sets an object of an ended process beside one of the running
 * process, and one counts the pages held while they are released and reserved again.
 */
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
    // The name is appended without a separator, so it has to begin with its own slash.
    struct stat status{};
    return stat(("/dev/shm" + systemName).c_str(), &status) == 0;
}

// The bytes the system holds for an object.
long long allocatedBytes(const std::string& systemName)
{
    struct stat status{};
    // st_blocks counts units of 512 bytes whatever the page size is, so one page of 4096 bytes
    // shows as 8 blocks. A missing object gives -1, which cannot be mistaken for an object holding
    // nothing.
    return stat(("/dev/shm" + systemName).c_str(), &status) == 0 ? static_cast<long long>(status.st_blocks) * 512 : -1;
}

pid_t endedProcess()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Until it is reaped, an ended child still occupies its process id and would look like an
    // existing process.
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
        // The first object still holds the name, so a second creation fails instead of sharing or
        // emptying it.
        EXPECT_THROW(SharedMemory::create(name, 4096), Poco::FileExistsException);

        std::memcpy(object.begin(), "data", 4);
        SharedMemory view = SharedMemory::openReadOnly(name, 4096);
        EXPECT_EQ(std::string(view.begin(), 4), "data");
        // The size asked for must fit the object: 8192 bytes are refused for one of 4096.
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

    // This removal goes by the process id in the name, even though that process is running and
    // still has the object mapped.
    SharedMemory::removeObjectsOf(Prefix, getpid());
    EXPECT_FALSE(exists(live));
}

// Only the creator gives pages back, only whole pages inside the range, for every mapping;
// they read as zeros and are held again after reserve.
TEST(SharedMemoryTest, TheCreatorGivesWholePagesBackAndReservesThemAgain)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::string name = SharedMemory::systemName(Prefix, getpid(), "pages");
    SharedMemory object = SharedMemory::create(name, 4 * page);
    std::memset(object.begin(), 'x', 4 * page);
    SharedMemory view = SharedMemory::openReadOnly(name, 4 * page);
    ASSERT_EQ(allocatedBytes(name), static_cast<long long>(4 * page));

    view.releasePages(0, 4 * page);
    EXPECT_EQ(allocatedBytes(name), static_cast<long long>(4 * page));
    // The arguments are offset and length. The range runs from half a page to the end of page 2,
    // so page 0 is covered only in part and stays; pages 1 and 2 go, leaving two of four.
    object.releasePages(page / 2, 5 * page / 2);
    EXPECT_EQ(allocatedBytes(name), static_cast<long long>(2 * page));
    // Past the end is cut to the object.
    object.releasePages(3 * page, 100 * page);
    EXPECT_EQ(allocatedBytes(name), static_cast<long long>(page));
    // Reading a hole brings a page in again.
    EXPECT_EQ(view.begin()[page - 1], 'x');
    EXPECT_EQ(view.begin()[page], 0);
    EXPECT_EQ(view.begin()[3 * page], 0);

    object.reserve();
    EXPECT_EQ(allocatedBytes(name), static_cast<long long>(4 * page));
    // Page 2 was released and not touched since, so it shows that reserve brings back zeros and
    // not the old 'x'.
    EXPECT_EQ(view.begin()[2 * page], 0);
    object.begin()[2 * page] = 'y';
    EXPECT_EQ(view.begin()[2 * page], 'y');
}
