#include "Platform/MountPoints/MountTable.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace Ombrik::Platform {

namespace {

// mountinfo writes space, tab, newline and backslash as three octal digits after a backslash.
std::string unescapeField(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7' && field[i + 2] >= '0' && field[i + 2] <= '7'
            && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// True when folder is path itself or one of its ancestors (both absolute, no trailing '/'
// except for the root itself).
bool isWithin(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The part of path below folder, with its leading '/' ("" when path is folder).
std::string below(const std::string& path, const std::string& folder)
{
    return folder == "/" ? (path == "/" ? std::string() : path) : path.substr(folder.size());
}

std::string join(const std::string& folder, const std::string& rest)
{
    if (rest.empty())
        return folder;
    return folder == "/" ? rest : folder + rest;
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

} // namespace

MountTable MountTable::parse(const std::string& mountInfo)
{
    MountTable table;
    std::istringstream lines(mountInfo);
    std::string line;
    while (std::getline(lines, line)) {
        // mount-id parent-id major:minor root mount-point options ... - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint))
            continue;
        if (device.find(':') == std::string::npos || root.empty() || root[0] != '/' || mountPoint.empty()
            || mountPoint[0] != '/')
            continue;
        table._mounts.push_back(Mount{device, unescapeField(root), unescapeField(mountPoint)});
    }
    return table;
}

MountTable MountTable::current()
{
    std::ifstream file("/proc/self/mountinfo");
    std::ostringstream text;
    text << file.rdbuf();
    return parse(text.str());
}

const MountTable::Mount* MountTable::mountOf(const std::string& path) const
{
    const Mount* best = nullptr;
    for (const Mount& mount : _mounts) {
        if (isWithin(path, mount.mountPoint) && (!best || mount.mountPoint.size() >= best->mountPoint.size()))
            best = &mount;
    }
    return best;
}

std::string MountTable::unbind(const std::string& path) const
{
    const Mount* mount = mountOf(path);
    if (!mount)
        return path;
    // Path inside the mounted file system.
    const std::string inFileSystem = join(mount->root, below(path, mount->mountPoint));
    for (const Mount& original : _mounts) {
        if (&original == mount)
            break; // the first mount of the file system that reaches path is this one
        if (original.device != mount->device || !isWithin(inFileSystem, original.root))
            continue;
        const std::string candidate = join(original.mountPoint, below(inFileSystem, original.root));
        // The original may be hidden by a later mount; use it only when it is the same folder.
        if (sameFile(candidate, path))
            return candidate;
    }
    return path;
}

std::string MountTable::canonicalPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return path;
    return current().unbind(resolved);
}

} // namespace Ombrik::Platform
