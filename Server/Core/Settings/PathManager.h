#pragma once

#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <string>

namespace Ombrik {
namespace Talveen {

// Where the program, its resources and the per-user folders lie. Callers ask for a folder
// kind, or for a file under one given with "/" separators, and get a native path; folder
// paths end with a separator. One process-wide instance.
class PathManager
{
public:
    // Stored as a 32-bit integer: any value is accepted, those outside 0 to 5 give no path.
    enum PathType : int
    {
        eExecutableFile = 0,
        eResourcesFolder = 1,
        eUserProfileFolder = 2,
        eDataFolder = 3,
        eLogsFolder = 4,
        eDesktopFolder = 5
    };

    static PathManager& instance();

    virtual Foundation::String computePath(PathType type) = 0;
    virtual ~PathManager();

    // The override of the kind if one is set, else computePath. With createFolders the
    // folder (for eExecutableFile: the program's folder) is created first; the data folder
    // and the folders inside it are the user's alone (mode 0700).
    Foundation::String getPath(PathType type, bool createFolders);

    // The native path of relativeName ("/" separators; a trailing "/" names a folder) under
    // the folder of the kind. With createFolders the folder that holds the result is created.
    Foundation::String getFilePath(PathType type, const Foundation::String& relativeName, bool createFolders);
    Foundation::String getFilePath(PathType type, const char* relativeName, bool createFolders);

    // Replaces the folder of a kind by path, made absolute against the working folder.
    // Not thread-safe against readers.
    void setPath(PathType type, const Foundation::String& path);

protected:
    PathManager();

    // The directory form of a native path: its last component taken as a folder.
    static Foundation::String directoryForm(const Foundation::String& path);

private:
    void ensureFolderExists(const Foundation::String& path);
    // Gives the data folder and the folders below it down to folder mode 0700, also when they
    // were made earlier with wider modes; a folder outside the data folder is left alone.
    void restrictDataFolders(const std::string& folder);

    Foundation::Map<PathType, Foundation::String> _overrides;
};

} // namespace Talveen
} // namespace Ombrik
