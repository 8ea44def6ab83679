#include "Server/Foundation/FileInfoProviderLinux.h"

#include <Poco/File.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Ombrik::Foundation {

namespace {

[[noreturn]] void throwLastError(const String& path)
{
    Poco::File::handleLastError(path.str());
    throw Poco::FileException(path.str());  // not reached: handleLastError always throws
}

Poco::Timestamp timeOf(const struct statx_timestamp& time)
{
    return Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(time.tv_sec) * 1000000 + time.tv_nsec / 1000);
}

// The target text of the link; throws the file error of the path.
String readLinkTarget(int dirFd, const char* statName, const String& path)
{
    std::string target(256, '\0');
    for (;;) {
        ssize_t length = readlinkat(dirFd, statName, target.data(), target.size());
        if (length < 0) {
            throwLastError(path);
        }
        if (static_cast<size_t>(length) < target.size()) {
            target.resize(static_cast<size_t>(length));
            return String(std::move(target));
        }
        target.resize(target.size() * 2);
    }
}

// The extension as Poco::Path gives it: what follows the last '.' of the name.
String extensionOf(const String& name)
{
    String::size_type dot = name.rfind('.');
    return dot == String::npos ? String() : name.substr(dot + 1);
}

// Fills everything but name and path from the entry statName relative to dirFd. False when
// the entry is gone and missingIsError is false.
bool fillInfo(FileInfo& info, int dirFd, const char* statName, const String& path, int options,
              bool missingIsError)
{
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    struct statx own;
    if (statx(dirFd, statName, AT_SYMLINK_NOFOLLOW, mask, &own) != 0) {
        if (errno == ENOENT && !missingIsError) {
            return false;
        }
        throwLastError(path);
    }
    const bool isLink = S_ISLNK(own.stx_mode);
    struct statx target;
    // A link describes its target unless it dangles.
    const struct statx& data = (isLink && statx(dirFd, statName, 0, mask, &target) == 0) ? target : own;

    info.setModified(timeOf(data.stx_mtime));
    info.setAccessed(timeOf(data.stx_atime));
    info.setCreated((data.stx_mask & STATX_BTIME) ? timeOf(data.stx_btime) : timeOf(data.stx_mtime));
    // A folder's st_size follows its entries on several file systems; folders have size 0,
    // so that a folder's description changes only with its own modification time.
    info.setSize(S_ISDIR(data.stx_mode) ? 0 : static_cast<Poco::Int64>(data.stx_size));
    info.setIsDirectory(S_ISDIR(data.stx_mode));
    // Pipes and sockets count as devices too: opening one can block or fail, so nothing
    // may treat them as a file's content.
    info.setIsDevice(S_ISCHR(data.stx_mode) || S_ISBLK(data.stx_mode) || S_ISFIFO(data.stx_mode) ||
                     S_ISSOCK(data.stx_mode));
    info.setIsHidden(info.name().startsWith("."));
    info.setIsWritable((data.stx_mode & S_IWUSR) != 0);
    info.setIsReadable(true);

    const String extension = extensionOf(info.name()).toLowerCase();
    info.setIsExecutable(extension == "exe");
    info.setIsShortcut(extension == "lnk");
    info.setIsLink(isLink);
    if (isLink && (options & FileInfoProvider::ResolveLinks)) {
        info.setLinkTarget(readLinkTarget(dirFd, statName, path));
    }
    // Only a symbolic link can be read as a shortcut here; another ".lnk" has no target.
    if (info.isShortcut() && isLink && (options & FileInfoProvider::ResolveShortcuts)) {
        info.setShortcutTarget(readLinkTarget(dirFd, statName, path));
    }
    return true;
}

} // namespace

FileInfo FileInfoProviderLinux::getFileInfo(const String& path, int options)
{
    FileInfo info;
    info.setPath(path);
    String::size_type slash = path.rfind('/');
    info.setName(slash == String::npos ? path : path.substr(slash + 1));
    fillInfo(info, AT_FDCWD, path.c_str(), path, options, true);
    return info;
}

Pick<List<FileInfo>> FileInfoProviderLinux::listDirectory(const String& path, int options)
{
    const String folder = path.endsWith("/") ? path : path + "/";
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        throwLastError(folder);
    }
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        int error = errno;
        close(dirFd);
        errno = error;
        throwLastError(folder);
    }
    List<FileInfo> entries;
    try {
        for (;;) {
            errno = 0;
            struct dirent* entry = readdir(dir);
            if (!entry) {
                if (errno != 0) {
                    throwLastError(folder);
                }
                break;
            }
            const char* name = entry->d_name;
            if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0')) {
                continue;
            }
            FileInfo info;
            info.setName(name);
            info.setPath(folder + name);
            // An entry removed since the folder was read is left out.
            if (fillInfo(info, dirfd(dir), name, info.path(), options, false)) {
                entries.append(std::move(info));
            }
        }
    } catch (...) {
        closedir(dir);
        throw;
    }
    closedir(dir);
    return Pick<List<FileInfo>>(entries);
}

} // namespace Ombrik::Foundation
