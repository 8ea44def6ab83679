#pragma once

#include <unistd.h>

namespace Ombrik {
namespace Foundation {

// An open file descriptor (or -1), closed with its owner.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    const int fd;
};

} // namespace Foundation
} // namespace Ombrik
