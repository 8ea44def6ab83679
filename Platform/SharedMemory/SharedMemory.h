#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Ombrik {
namespace Platform {

// One mapped POSIX shared-memory object (shm_open and mmap).
//
// Objects live in /dev/shm, which every account shares and which outlives a crashed process,
// so an object's system name tells whose it is: "/" + prefix + "-" + owner's process id + "-"
// + the name that travels between the processes. A peer derives the system name from that
// name and the owner's process id. The creator unlinks its object when it is destroyed;
// removeObjectsOf and removeStaleObjects take away what an ended process left behind.
class SharedMemory
{
public:
    // Creates a new object exclusively (O_CREAT | O_EXCL, mode 0600), reserves its size at
    // once (posix_fallocate, so a full /dev/shm fails here rather than with SIGBUS on the
    // first write) and maps it read-write. Throws Poco::FileExistsException when the name is
    // taken, Poco::SystemException on any other failure.
    static SharedMemory create(const std::string& systemName, std::size_t size);

    // Opens an existing object read-only and maps its first size bytes. Throws
    // Poco::FileNotFoundException when there is no such object, Poco::DataFormatException
    // when the object is smaller than size (reading past its end would fault), and
    // Poco::SystemException on any other failure.
    static SharedMemory openReadOnly(const std::string& systemName, std::size_t size);

    // The system name of an object of the given owner.
    static std::string systemName(const std::string& prefix, pid_t owner, const std::string& name);

    // Unlinks every object of this prefix that the given process made.
    static void removeObjectsOf(const std::string& prefix, pid_t owner);

    // Unlinks every object of this prefix whose owner no longer runs.
    static void removeStaleObjects(const std::string& prefix);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Unmaps; the creator also unlinks the object.
    ~SharedMemory();

    // The creator's: gives the whole pages inside length bytes at offset back to the system
    // (a hole in the object, for every process that maps it); they read as zeros until
    // written again.
    void releasePages(std::size_t offset, std::size_t length);

    // The creator's: reserves the whole object again after pages were given back, as create
    // does. Throws Poco::SystemException when the system has no room for it.
    void reserve();

    char* begin() const { return _address; }
    char* end() const { return _address + _size; }
    std::size_t size() const { return _size; }
    const std::string& systemName() const { return _systemName; }

private:
    SharedMemory(std::string systemName, char* address, std::size_t size, int fd);
    void release() noexcept;

    std::string _systemName;
    char* _address = nullptr;
    std::size_t _size = 0;
    // The creator's descriptor of the object (it owns the object and unlinks it); -1 for a
    // peer's mapping.
    int _fd = -1;
};

} // namespace Platform
} // namespace Ombrik
