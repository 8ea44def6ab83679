/*
 * Wraps C library and POSIX calls for the time zone, stdio files and descriptor writes; failed
 * file calls are reported by return value, not by exception.
 */
#include "Server/Foundation/FileUtil.h"

#include <cerrno>
#include <ctime>
#include <sys/types.h>
#include <unistd.h>

namespace Ombrik::Foundation {

int timeZoneOffset()
{
    // Sets timezone from the current zone rules before it is read; UTC+1 gives -3600.
    tzset();
    return static_cast<int>(timezone);
}

FILE* openFile(const String& path, const String& mode)
{
    return std::fopen(path.c_str(), mode.c_str());
}

namespace File {

int seek64(FILE* file, Poco::Int64 offset, int origin)
{
    return fseeko(file, static_cast<off_t>(offset), origin);
}

Poco::Int64 tell64(FILE* file)
{
    return static_cast<Poco::Int64>(ftello(file));
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, next, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // After 60 of 100 bytes, the next round writes 40 from offset 60.
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace File

} // namespace Ombrik::Foundation
