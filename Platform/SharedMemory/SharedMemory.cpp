/*
 * Creates, maps and removes named POSIX shared memory. A creator keeps its descriptor, and a
 * descriptor of 0 or more is what marks an object as owner: only an owner unlinks the name on
 * release and can give back or reserve pages. A reader closes its descriptor after mapping and
 * merely unmaps. Names carry the creator's process id, so that leftovers of a dead process can be
 * recognised in /dev/shm and removed.
 */
#include "Platform/SharedMemory/SharedMemory.h"

#include <Poco/Exception.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace Ombrik {
namespace Platform {

namespace {

[[noreturn]] void throwSystem(const std::string& what, const std::string& name, int error)
{
    throw Poco::SystemException(what + " " + name + ": " + std::strerror(error), error);
}

// Closes a descriptor when the scope ends; the mapping stays valid without it.
struct Descriptor
{
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The owner's process id of "<prefix>-<pid>-<name>", or 0 when the entry is not of that form.
pid_t ownerOf(const std::string& entry, const std::string& prefix)
{
    // The dash right after the prefix keeps "app" from matching the entries of "app2".
    if (entry.size() <= prefix.size() + 1 || entry.compare(0, prefix.size(), prefix) != 0
        || entry[prefix.size()] != '-')
        return 0;
    std::size_t pos = prefix.size() + 1;
    long long pid = 0;
    std::size_t digits = 0;
    // Ten digits are enough for the largest process id and cannot overflow long long. With an
    // eleventh digit the loop stops on a digit instead of the dash, and the entry is refused.
    while (pos < entry.size() && entry[pos] >= '0' && entry[pos] <= '9' && digits < 10)
    {
        pid = pid * 10 + (entry[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || pos >= entry.size() || entry[pos] != '-' || pid <= 0 || pid > 0x7fffffff)
        return 0;
    return static_cast<pid_t>(pid);
}

template <typename Predicate>
void removeMatching(const std::string& prefix, Predicate remove)
{
    DIR* dir = ::opendir("/dev/shm");
    if (!dir)
        return;
    // Names are collected first and unlinked after the directory is closed, so the listing does
    // not change while it is being read.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
    {
        pid_t owner = ownerOf(entry->d_name, prefix);
        if (owner != 0 && remove(owner))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names)
        ::shm_unlink(("/" + name).c_str());
}

} // namespace

SharedMemory::SharedMemory(std::string systemName, char* address, std::size_t size, int fd)
    : _systemName(std::move(systemName))
    , _address(address)
    , _size(size)
    , _fd(fd)
{
}

// The source is left without mapping and descriptor, so its destructor neither unmaps nor unlinks
// what has moved here.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : _systemName(std::move(other._systemName))
    , _address(std::exchange(other._address, nullptr))
    , _size(std::exchange(other._size, 0))
    , _fd(std::exchange(other._fd, -1))
{
}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept
{
    // Without this test a self-assignment would release the very memory it is to keep.
    if (this != &other)
    {
        release();
        _systemName = std::move(other._systemName);
        _address = std::exchange(other._address, nullptr);
        _size = std::exchange(other._size, 0);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

SharedMemory::~SharedMemory()
{
    release();
}

void SharedMemory::release() noexcept
{
    // Unlinking below removes only the name; processes that have the object mapped keep their
    // memory until they unmap it.
    if (_address)
        ::munmap(_address, _size);
    if (_fd >= 0)
    {
        ::shm_unlink(_systemName.c_str());
        ::close(_fd);
    }
    _address = nullptr;
    _fd = -1;
}

// Gives the memory of whole pages back to the system while size and mapping stay; those pages read
// as zeros afterwards. The start is rounded up and the end down, so bytes outside the range are
// untouched. With 4096-byte pages, offset 100 and length 10000 give first 4096 and last 8192: one
// page is freed.
void SharedMemory::releasePages(std::size_t offset, std::size_t length)
{
    if (_fd < 0 || offset >= _size)
        return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t first = (offset + page - 1) / page * page;
    // length is cut to what remains before it is added, so a huge value cannot overflow the sum.
    const std::size_t last = std::min(offset + std::min(length, _size - offset), _size) / page * page;
    if (first < last)
        ::fallocate(_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first),
                    static_cast<off_t>(last - first));
}

// Backs the whole object with memory again, including pages given up by releasePages, and keeps
// existing contents. A shortage shows up here as an exception instead of a SIGBUS at a later
// write.
void SharedMemory::reserve()
{
    if (_fd < 0)
        return;
    if (int error = ::posix_fallocate(_fd, 0, static_cast<off_t>(_size)))
        throwSystem("Cannot reserve shared memory", _systemName, error);
}

SharedMemory SharedMemory::create(const std::string& systemName, std::size_t size)
{
    if (size == 0)
        throw Poco::InvalidArgumentException("Shared memory of size 0", systemName);
    Descriptor fd{::shm_open(systemName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (fd.fd < 0)
    {
        if (errno == EEXIST)
            throw Poco::FileExistsException(systemName);
        throwSystem("Cannot create shared memory", systemName, errno);
    }
    // From here on the object is ours: unlink it again on every failure.
    int error = ::posix_fallocate(fd.fd, 0, static_cast<off_t>(size));
    // posix_fallocate returns its error instead of setting errno. It also grows the new, empty
    // object to size, so no ftruncate is needed.
    if (error != 0)
    {
        ::shm_unlink(systemName.c_str());
        throwSystem("Cannot reserve shared memory", systemName, error);
    }
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (address == MAP_FAILED)
    {
        // Saved before shm_unlink, which may overwrite errno.
        error = errno;
        ::shm_unlink(systemName.c_str());
        throwSystem("Cannot map shared memory", systemName, error);
    }
    // Taking the descriptor out of the guard keeps the guard from closing it; the returned object
    // is now the owner.
    return SharedMemory(systemName, static_cast<char*>(address), size, std::exchange(fd.fd, -1));
}

SharedMemory SharedMemory::openReadOnly(const std::string& systemName, std::size_t size)
{
    if (size == 0)
        throw Poco::InvalidArgumentException("Shared memory of size 0", systemName);
    Descriptor fd{::shm_open(systemName.c_str(), O_RDONLY | O_CLOEXEC, 0)};
    if (fd.fd < 0)
    {
        if (errno == ENOENT)
            throw Poco::FileNotFoundException(systemName);
        throwSystem("Cannot open shared memory", systemName, errno);
    }
    struct stat status{};
    if (::fstat(fd.fd, &status) != 0)
        throwSystem("Cannot inspect shared memory", systemName, errno);
    // Touching mapped pages beyond the end of the object raises SIGBUS, so a short object is
    // refused before mapping. A larger one is accepted, and only size bytes are mapped.
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) < size)
        throw Poco::DataFormatException("Shared memory smaller than announced", systemName);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.fd, 0);
    if (address == MAP_FAILED)
        throwSystem("Cannot map shared memory", systemName, errno);
    // The -1 makes this a reader. The pointer type allows writing, but the pages are mapped
    // PROT_READ and a write would fault.
    return SharedMemory(systemName, static_cast<char*>(address), size, -1);
}

std::string SharedMemory::systemName(const std::string& prefix, pid_t owner, const std::string& name)
{
    // ownerOf reads this form back, without the slash: prefix "app", owner 42 and name "ring" give
    // "/app-42-ring".
    return "/" + prefix + "-" + std::to_string(owner) + "-" + name;
}

void SharedMemory::removeObjectsOf(const std::string& prefix, pid_t owner)
{
    removeMatching(prefix, [owner](pid_t pid) { return pid == owner; });
}

void SharedMemory::removeStaleObjects(const std::string& prefix)
{
    // Signal 0 only tests whether the process exists. Only ESRCH counts as gone: EPERM means it
    // runs under another user, and its objects stay.
    removeMatching(prefix, [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

} // namespace Platform
} // namespace Ombrik
