/*
 * Works out each folder kind from the folders the platform layer reports, with resources beside
 * the program and logs inside the data folder. An unknown base folder gives an empty path, which
 * passes through to the caller.
 */
#include "Server/Core/Settings/PathManagerLinux.h"

#include "Platform/KnownFolders/KnownFolders.h"
#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/Path.h>

namespace Ombrik {
namespace Talveen {

using Foundation::String;
using Platform::KnownFolders;

namespace {

// The folder named child inside folder, in directory form; empty when folder is unknown.
String subfolder(const std::string& folder, const std::string& child)
{
    // Without this test an unknown folder would yield the relative path "child/", which lies in
    // the working folder.
    if (folder.empty())
        return String();
    Poco::Path path(folder);
    path.makeDirectory();
    path.pushDirectory(child);
    return String(path.toString());
}

} // namespace

String PathManagerLinux::computePath(PathType type)
{
    switch (type)
    {
    case eExecutableFile:
        return String(KnownFolders::executableFile());
    case eResourcesFolder:
    {
        std::string program = KnownFolders::executableFile();
        if (program.empty())
            return String();
        // For the program "/opt/x/server" this gives "/opt/x/Resources/".
        return subfolder(Poco::Path(program).parent().toString(), "Resources");
    }
    case eUserProfileFolder:
        return directoryForm(String(KnownFolders::userProfileFolder()));
    case eDataFolder:
        return subfolder(KnownFolders::localApplicationDataFolder(),
                         std::string(Core::InfoUtil::instance().productName().c_str()));
    case eLogsFolder:
    {
        // Asks computePath and not getPath, so an override of the data folder doesn't move the
        // logs.
        String data = computePath(eDataFolder);
        return data.isEmpty() ? String() : subfolder(std::string(data.c_str()), "Logs");
    }
    case eDesktopFolder:
        return directoryForm(String(KnownFolders::desktopFolder()));
    }
    return String();
}

} // namespace Talveen
} // namespace Ombrik
