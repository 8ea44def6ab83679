/*
 * Turns a folder kind into a native path, taken from an override or from the subclass's
 * computePath, and creates folders on request. File requests resolve a relative name against that
 * folder. Creation goes through ensureFolderExists, which afterwards narrows the modes of folders
 * in the data folder.
 */
#include "Server/Core/Settings/PathManager.h"

#include "Server/Core/Settings/PathManagerLinux.h"
#include "Server/Foundation/SingletonHolder.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace Ombrik {
namespace Talveen {

using Foundation::String;

namespace {
Foundation::SingletonHolder<PathManagerLinux> holder;
}

PathManager& PathManager::instance()
{
    return *holder.get();
}

PathManager::PathManager() = default;

PathManager::~PathManager() = default;

String PathManager::directoryForm(const String& path)
{
    if (path.isEmpty())
        return String();
    Poco::Path parsed(std::string(path.c_str()));
    parsed.makeDirectory();
    return String(parsed.toString());
}

String PathManager::getPath(PathType type, bool createFolders)
{
    String result = _overrides.contains(type) ? _overrides.at(type) : computePath(type);
    if (createFolders)
        ensureFolderExists(result);
    return result;
}

String PathManager::getFilePath(PathType type, const String& relativeName, bool createFolders)
{
    // Passes false because ensureFolderExists below creates the base folder together with the
    // folders under it.
    Poco::Path path(std::string(getPath(type, false).c_str()));
    path.resolve(Poco::Path(std::string(relativeName.c_str()), Poco::Path::PATH_UNIX));
    String result(path.toString());
    if (createFolders)
        ensureFolderExists(result);
    return result;
}

String PathManager::getFilePath(PathType type, const char* relativeName, bool createFolders)
{
    return getFilePath(type, String(relativeName ? relativeName : ""), createFolders);
}

void PathManager::setPath(PathType type, const String& path)
{
    Poco::Path parsed(std::string(path.c_str()));
    parsed.makeDirectory();
    parsed.makeAbsolute();
    (*_overrides)[type] = String(parsed.toString());
}

void PathManager::ensureFolderExists(const String& path)
{
    if (path.isEmpty())
        return;
    Poco::Path folder(std::string(path.c_str()));
    // Leaves the folder part: "/a/b/c.txt" becomes "/a/b/", while "/a/b/" stays whole because its
    // file name is already empty.
    folder.setFileName("");
    if (folder.toString().empty())
        return;
    Poco::File(folder).createDirectories();
    restrictDataFolders(folder.toString());
}

void PathManager::restrictDataFolders(const std::string& folder)
{
    // Has to pass false: with true, getPath would call ensureFolderExists and come back here
    // without end.
    std::string data = getPath(eDataFolder, false).str();
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    // The match must end at a separator: for the data folder "/d/app", "/d/app/x/" is accepted and
    // "/d/app2/" is not. An unknown data folder or "/" ends the work here.
    if (data.size() <= 1 || folder.compare(0, data.size(), data) != 0 ||
        (folder.size() > data.size() && folder[data.size()] != '/'))
        return;
    // The data folder and every folder on the way down to this one, each only when it is a
    // folder of this user (never a link, never a folder of someone else).
    std::string current = data;
    std::size_t next = data.size();
    // For "/d/app" and "/d/app/Logs/" the rounds handle "/d/app" and then "/d/app/Logs"; the
    // trailing separator is skipped and the walk ends.
    for (;;)
    {
        struct stat entry;
        if (::lstat(current.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) && entry.st_uid == ::geteuid() &&
            (entry.st_mode & 07777) != S_IRWXU)
            ::chmod(current.c_str(), S_IRWXU);
        while (next < folder.size() && folder[next] == '/')
            ++next;
        if (next >= folder.size())
            return;
        const std::size_t end = std::min(folder.find('/', next), folder.size());
        current = folder.substr(0, end);
        next = end;
    }
}

} // namespace Talveen
} // namespace Ombrik
