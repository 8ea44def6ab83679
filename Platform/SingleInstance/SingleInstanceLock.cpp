#include "Platform/SingleInstance/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ombrik {
namespace Platform {

namespace {

// Makes the folder and its missing parents, each with mode 0700.
void makeFolders(const std::string& folder)
{
    for (std::string::size_type slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
        ::mkdir(folder.substr(0, slash).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
}

} // namespace

SingleInstanceLock::SingleInstanceLock(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makeFolders(path.substr(0, slash));
    // Not followed through a link, and closed in the programs this process starts, which would
    // otherwise keep the lock after it has ended.
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0)
        return;
    if (::flock(file, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(file);
        return;
    }
    descriptor = file;
}

SingleInstanceLock::~SingleInstanceLock()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

} // namespace Platform
} // namespace Ombrik
