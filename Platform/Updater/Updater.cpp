/*
 * Writes and reads a one-character run flag below the user's configuration folder and hands the
 * stored download page to the desktop. The flag's methods all rest on configFolder: without a
 * folder there is no path, nothing is written and the flag reads as empty. setDownloadPage has to
 * come before checkForUpdatesWithUi, which returns false while the page is empty.
 */
#include "Platform/Updater/Updater.h"

#include "Platform/KnownFolders/KnownFolders.h"
#include "Platform/WindowKit/Shell.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Ombrik::Platform {

namespace {

// Guards the two addresses below; the flag file is handled without it.
std::mutex mutex;
std::string feedUrl;
std::string downloadPage;

std::string configFolder()
{
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as if the variable were not set.
    if (configHome && configHome[0] == '/')
        return configHome;
    const std::string home = KnownFolders::userProfileFolder();
    return home.empty() ? std::string() : home + "/.config";
}

} // namespace

void Updater::setFeedUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(mutex);
    feedUrl = url;
}

void Updater::setDownloadPage(const std::string& url)
{
    std::lock_guard<std::mutex> lock(mutex);
    downloadPage = url;
}

std::string Updater::didRunOnceFile()
{
    const std::string folder = configFolder();
    return folder.empty() ? std::string() : folder + "/MyrtaskServer/DidRunOnce";
}

std::string Updater::didRunOnce()
{
    const std::string path = didRunOnceFile();
    if (path.empty())
        return {};
    std::ifstream file(path, std::ios::binary);
    char text[16] = {};
    file.read(text, sizeof text - 1);
    // A flag shorter than the buffer ends the read in a failed state, so the length comes from
    // gcount: 1 for the text "1", 0 for a missing file.
    return std::string(text, static_cast<std::size_t>(std::max<std::streamsize>(0, file.gcount())));
}

void Updater::initialize()
{
    const std::string path = didRunOnceFile();
    if (path.empty())
        return;
    const std::string folder = path.substr(0, path.rfind('/'));
    ::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    // Written beside the target, so that rename replaces the flag in one step within the same file
    // system.
    const std::string temporary = path + ".tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return;
    const bool written = ::write(descriptor, "1", 1) == 1;
    // close comes first in the condition, so the descriptor is closed even when the write failed.
    if (::close(descriptor) == 0 && written)
        std::rename(temporary.c_str(), path.c_str());
    else
        ::unlink(temporary.c_str());
}

void Updater::setApplicationDetails(const std::string&, const std::string&, const std::string&)
{
}

void Updater::setBuildVersion(const std::string&)
{
}

bool Updater::checkForUpdatesWithUi()
{
    std::string page;
    {
        // Copied under the lock, so that the mutex is not held while the desktop opens the page.
        std::lock_guard<std::mutex> lock(mutex);
        page = downloadPage;
    }
    return !page.empty() && WindowKit::Shell::openUrl(page);
}

void Updater::cleanup()
{
}

} // namespace Ombrik::Platform
