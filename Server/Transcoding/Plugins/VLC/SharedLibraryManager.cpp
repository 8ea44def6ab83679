/*
 * Locates a libvlc and libvlccore pair in absolute folders and keeps it loaded while anyone holds
 * it. The first retain searches and loads, later ones only count, and the release that brings the
 * count to zero unloads; the library getters work only in between. One mutex guards the manager's
 * state and another the replaceable folder list.
 */
#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gst/gst.h>

namespace VLC {

namespace {

// The dynamic loader's own folders; libraries are opened by their full path there, so that
// LD_LIBRARY_PATH and the working folder play no part.
const std::vector<std::string> kSystemLibraryFolders = {"/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/",
                                                        "/usr/lib64/", "/usr/lib/", "/usr/local/lib/"};
const char kLibvlc[] = "libvlc.so.5";
// libvlccore sonames of VLC 2.0, 2.1 and 2.2.
const char* const kSupportedCoreLibraries[] = {"libvlccore.so.5", "libvlccore.so.7", "libvlccore.so.8"};

Poco::FastMutex foldersMutex;
std::vector<std::string> testFolders;

bool exists(const std::string& path)
{
    // Poco throws when a path cannot be examined; that counts as absent here, so the search goes
    // on with the next candidate.
    try
    {
        return Poco::File(path).exists();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

std::vector<std::string> libraryFolders()
{
    Poco::FastMutex::ScopedLock lock(foldersMutex);
    return testFolders.empty() ? kSystemLibraryFolders : testFolders;
}

void setLibraryFoldersForTesting(const std::vector<std::string>& folders)
{
    Poco::FastMutex::ScopedLock lock(foldersMutex);
    testFolders.clear();
    // Paths are built by plain concatenation, so the slash is added here: "/opt/x" becomes
    // "/opt/x/". An empty entry stays empty and the search skips it.
    for (const std::string& folder : folders)
        testFolders.push_back(folder.empty() || folder.back() == '/' ? folder : folder + "/");
}

bool findLibraries(Ombrik::Foundation::String& libvlcPath, Ombrik::Foundation::String& libvlccorePath)
{
    const std::vector<std::string> folders = libraryFolders();
    for (const std::string& folder : folders)
    {
        if (folder.empty() || folder.front() != '/')
            continue;
        if (!exists(std::string(folder) + kLibvlc))
            continue;
        // Both files must share a folder: a libvlc with no supported core beside it moves the
        // search to the next folder. The outputs are written only on success.
        for (const char* core : kSupportedCoreLibraries)
        {
            if (exists(std::string(folder) + core))
            {
                libvlcPath = Ombrik::Foundation::String(std::string(folder) + kLibvlc);
                libvlccorePath = Ombrik::Foundation::String(std::string(folder) + core);
                return true;
            }
        }
    }
    return false;
}

SharedLibraryManager& SharedLibraryManager::getInstance()
{
    // Never deleted, so the reference stays valid until the process ends and no destructor unloads
    // the libraries at exit.
    static SharedLibraryManager* manager = new SharedLibraryManager;
    return *manager;
}

bool SharedLibraryManager::retain()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (usageCount > 0)
    {
        ++usageCount;
        return true;
    }
    // Cleared first, so that a search that finds nothing does not repeat the verdict of an earlier
    // attempt.
    isWrongArchitecture = false;
    Ombrik::Foundation::String libvlcPath;
    Ombrik::Foundation::String libvlccorePath;
    if (!findLibraries(libvlcPath, libvlccorePath))
        return false;
    try
    {
        // libvlc depends on the core, so the core found beside it is loaded first.
        libvlccore.load(libvlccorePath.c_str());
        libvlc.load(libvlcPath.c_str());
        ++usageCount;
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        // If libvlc fails after the core was loaded, the core must go too: a count of zero means
        // nothing is loaded, and Poco refuses to load into an object that already holds a library.
        if (libvlccore.isLoaded())
            libvlccore.unload();
        const std::string text = exc.displayText();
        if (text.find("wrong architecture") != std::string::npos || text.find("wrong ELF class") != std::string::npos)
        {
            GST_ERROR("Could not load VLC libraries - wrong architecture detected. Please install universal build of VLC");
            isWrongArchitecture = true;
        }
        else
        {
            GST_ERROR("Error while trying to load VLC libraries: %s", text.c_str());
        }
    }
    return false;
}

void SharedLibraryManager::release()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (usageCount == 0)
        throw Poco::IllegalStateException("Can't release SharedLibraryManager with usageCount == 0");
    if (--usageCount == 0)
    {
        libvlc.unload();
        libvlccore.unload();
    }
}

Poco::SharedLibrary& SharedLibraryManager::getLibrary()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (usageCount == 0)
        throw Poco::IllegalStateException("Can't get library with usageCount == 0");
    // The lock covers only the check and not the use of the reference, so the caller must keep its
    // own retain while it works with the library.
    return libvlc;
}

Poco::SharedLibrary& SharedLibraryManager::getCoreLibrary()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (usageCount == 0)
        throw Poco::IllegalStateException("Can't get library with usageCount == 0");
    return libvlccore;
}

bool SharedLibraryManager::wrongArchitecture()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return isWrongArchitecture;
}

} // namespace VLC
