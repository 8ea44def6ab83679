#pragma once

#include <string>
#include <vector>

namespace Ombrik::Platform {

// The mounts of this process (/proc/self/mountinfo), used to express a folder without the
// symbolic links and bind mounts through which it was reached.
class MountTable
{
public:
    struct Mount
    {
        std::string device; // "major:minor"
        std::string root;   // folder of the file system that is mounted
        std::string mountPoint;
    };

    // Parses mountinfo text; lines that do not parse are skipped.
    static MountTable parse(const std::string& mountInfo);

    // The table of the calling process; empty when it cannot be read.
    static MountTable current();

    const std::vector<Mount>& mounts() const { return _mounts; }

    // The mount whose mount point holds path (an absolute path without symbolic links): the
    // longest mount point, the latest mount among equal ones. Null when there is none.
    const Mount* mountOf(const std::string& path) const;

    // path expressed through the first mount of its file system that reaches it, so that a
    // folder reached through a bind mount is named by its place in the original mount.
    std::string unbind(const std::string& path) const;

    // path with symbolic links resolved (when it exists) and bind mounts undone.
    static std::string canonicalPath(const std::string& path);

private:
    std::vector<Mount> _mounts;
};

} // namespace Ombrik::Platform
