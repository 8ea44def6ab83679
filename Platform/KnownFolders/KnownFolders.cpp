/*
 * Finds the running executable and the user's folders from the environment, with fallbacks to the
 * password database and conventional paths. XDG variables count only when absolute, whereas HOME
 * is taken as it stands unless empty. The data and desktop folders build on userProfileFolder(),
 * as does the last fallback of the runtime folder. Nothing is cached or created, so each call
 * reads the current environment.
 */
#include "Platform/KnownFolders/KnownFolders.h"

#include <cstdlib>
#include <fstream>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Ombrik {
namespace Platform {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    // Unset and empty variables both come back as an empty string, which isAbsolute() rejects.
    return value ? std::string(value) : std::string();
}

bool isAbsolute(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

// Unquotes one value of user-dirs.dirs: "$HOME/Desktop" or "/absolute/path", with
// backslash escapes. Anything else is not a valid entry.
std::string userDirsValue(const std::string& raw, const std::string& home)
{
    std::string text = raw;
    // Trailing blanks or the carriage return of a CRLF line would otherwise hide the closing
    // quote.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return std::string();
    text = text.substr(1, text.size() - 2);

    std::string result;
    std::string::size_type pos = 0;
    // $HOME must be a whole path component: with home /home/a, "$HOME/Desktop" gives
    // /home/a/Desktop, while "$HOMEX/Desktop" is refused as not absolute.
    if (text.compare(0, 5, "$HOME") == 0 && (text.size() == 5 || text[5] == '/'))
    {
        if (home.empty())
            return std::string();
        result = home;
        pos = 5;
    }
    else if (!isAbsolute(text))
        return std::string();

    for (; pos < text.size(); ++pos)
    {
        if (text[pos] == '\\' && pos + 1 < text.size())
            ++pos;
        result += text[pos];
    }
    return result;
}

} // namespace

std::string KnownFolders::executableFile()
{
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return std::string();
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string KnownFolders::userProfileFolder()
{
    std::string home = environment("HOME");
    if (!home.empty())
        return home;

    // sysconf answers -1 when it has no limit to give, hence the fixed size. The entry's strings
    // live in this buffer, so pw_dir is copied before returning.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return std::string(found->pw_dir);
    return std::string();
}

std::string KnownFolders::localApplicationDataFolder()
{
    std::string dataHome = environment("XDG_DATA_HOME");
    if (isAbsolute(dataHome))
        return dataHome;
    std::string home = userProfileFolder();
    if (home.empty())
        return std::string();
    return home + "/.local/share";
}

std::string KnownFolders::runtimeFolder()
{
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (isAbsolute(runtime))
        return runtime;
    const std::string userRuntime = "/run/user/" + std::to_string(::geteuid());
    struct stat status{};
    // The per-user directory counts only if it exists; otherwise the cache folder stands in.
    if (::stat(userRuntime.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return userRuntime;
    const std::string cache = environment("XDG_CACHE_HOME");
    return isAbsolute(cache) ? cache : userProfileFolder() + "/.cache";
}

std::string KnownFolders::desktopFolder()
{
    std::string home = userProfileFolder();
    std::string configHome = environment("XDG_CONFIG_HOME");
    if (!isAbsolute(configHome))
        configHome = home.empty() ? std::string() : home + "/.config";

    if (!configHome.empty())
    {
        std::ifstream file(configHome + "/user-dirs.dirs");
        std::string line;
        // The last valid entry wins, and an invalid later one does not erase it.
        std::string found;
        const std::string key = "XDG_DESKTOP_DIR=";
        while (std::getline(file, line))
        {
            // Indented entries are accepted; comment lines fail the key comparison because they
            // start with #.
            std::string::size_type start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
                continue;
            std::string value = userDirsValue(line.substr(start + key.size()), home);
            if (!value.empty())
                found = value;
        }
        if (!found.empty())
            return found;
    }
    // Home is required only from here on, since an absolute entry found through XDG_CONFIG_HOME
    // works without it.
    if (home.empty())
        return std::string();
    return home + "/Desktop";
}

} // namespace Platform
} // namespace Ombrik
