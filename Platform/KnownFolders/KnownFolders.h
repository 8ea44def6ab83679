#pragma once

#include <string>

namespace Ombrik {
namespace Platform {

// The per-user folders and the program file, as the XDG base-directory and user-dirs
// conventions place them. Every call asks the environment again; nothing is cached.
// A folder that cannot be found is the empty text.
class KnownFolders
{
public:
    // The running program file (/proc/self/exe).
    static std::string executableFile();

    // $HOME, or the password database's home folder when HOME is unset.
    static std::string userProfileFolder();

    // $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    static std::string localApplicationDataFolder();

    // Where the user's sockets and lock files go: $XDG_RUNTIME_DIR when it is an absolute path,
    // else /run/user/ and the user id when that folder exists, else the cache folder
    // ($XDG_CACHE_HOME when absolute, else ~/.cache) as GLib does; it may not exist yet.
    static std::string runtimeFolder();

    // XDG_DESKTOP_DIR of user-dirs.dirs in $XDG_CONFIG_HOME (or ~/.config), else ~/Desktop.
    static std::string desktopFolder();
};

} // namespace Platform
} // namespace Ombrik
