#pragma once

#include <functional>
#include <string>

namespace Ombrik::Platform::WindowKit {

// Hands URLs, files and folders to the desktop (GIO's default handlers).
class Shell
{
public:
    // False when nothing could open it.
    static bool openUrl(const std::string& url);
    // A file or folder by its path.
    static bool openPath(const std::string& path);
    // Shows the file selected in the file manager (org.freedesktop.FileManager1 on the session
    // bus); without one, opens the folder that holds it.
    static bool selectInFileManager(const std::string& path);

    // For tests: every URI handed to the desktop goes to launcher instead; empty restores.
    using Launcher = std::function<bool(const std::string& uri)>;
    static void setLauncherForTesting(Launcher launcher);
};

} // namespace Ombrik::Platform::WindowKit
