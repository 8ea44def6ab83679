#pragma once

#include <string>

namespace Ombrik::Platform {

// Stands in for the desktop updater, which Linux does not have: distributions update the
// program. It keeps the updater's run flag, the file "DidRunOnce" (text "1") in
// $XDG_CONFIG_HOME/MyrtaskServer, written when it starts, and a check for updates opens the
// download page instead of fetching the feed.
class Updater
{
public:
    // The feed the updater would read and the page a check opens.
    static void setFeedUrl(const std::string& url);
    static void setDownloadPage(const std::string& url);
    // Starts the updater: writes the run flag (mode 0600, whole or not at all).
    static void initialize();
    static void setApplicationDetails(const std::string& company, const std::string& application,
                                      const std::string& version);
    static void setBuildVersion(const std::string& build);
    // Opens the download page through the desktop; false when nothing could open it.
    static bool checkForUpdatesWithUi();
    static void cleanup();

    // The run flag's file; empty without a home folder.
    static std::string didRunOnceFile();
    // The flag's text, empty when the file is missing or unreadable.
    static std::string didRunOnce();
};

} // namespace Ombrik::Platform
