#include "Server/Core/Settings/PathManager.h"

#include "Server/Core/Settings/PathManagerLinux.h"
#include "Server/Foundation/SingletonHolder.h"

#include <Poco/File.h>
#include <Poco/Path.h>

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
    folder.setFileName("");
    if (folder.toString().empty())
        return;
    Poco::File(folder).createDirectories();
}

} // namespace Talveen
} // namespace Ombrik
