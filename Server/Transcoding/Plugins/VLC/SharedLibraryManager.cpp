#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gst/gst.h>

namespace VLC {

namespace {

const char* const kLibraryFolders[] = {"/usr/lib/x86_64-linux-gnu/", "/usr/lib64/", "/usr/lib/", "/usr/local/lib/"};
const char kLibvlc[] = "libvlc.so.5";
// libvlccore sonames of VLC 2.0, 2.1 and 2.2.
const char* const kSupportedCoreLibraries[] = {"libvlccore.so.5", "libvlccore.so.7", "libvlccore.so.8"};

bool exists(const std::string& path)
{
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

bool findLibraries(Ombrik::Foundation::String& libvlcPath, Ombrik::Foundation::String& libvlccorePath)
{
    for (const char* folder : kLibraryFolders)
    {
        if (!exists(std::string(folder) + kLibvlc))
            continue;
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
    isWrongArchitecture = false;
    Ombrik::Foundation::String libvlcPath;
    Ombrik::Foundation::String libvlccorePath;
    if (!findLibraries(libvlcPath, libvlccorePath))
        return false;
    try
    {
        libvlccore.load(libvlccorePath.c_str());
        libvlc.load(libvlcPath.c_str());
        ++usageCount;
        return true;
    }
    catch (const Poco::Exception& exc)
    {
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
    return libvlc;
}

bool SharedLibraryManager::wrongArchitecture()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return isWrongArchitecture;
}

} // namespace VLC
