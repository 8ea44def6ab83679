/*
 * Shares one counted libvlc instance across the process. getInstance creates it when there is none
 * and adds a use; scheduleRelease starts a timeout whose callback, _release, takes one use off and
 * deletes the instance at zero. The holder's mutex guards both the pointer and the count, so
 * creation and deletion cannot overlap. Version texts are also mapped here to the small numbers
 * that select a libvlccore layout.
 */
#include "Server/Transcoding/Plugins/VLC/Instance.h"
#include "Server/Foundation/ServerMainContext.h"

#include "Server/Transcoding/Plugins/VLC/Debug.h"
#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"

#include <Poco/Exception.h>

#include <gst/gst.h>

#include <atomic>
#include <string>

#define GST_CAT_DEFAULT (VLC::debugCategory())

namespace VLC {

namespace {

// Whenever the mutex is free, instance is non-null exactly when useCount is above zero. The mutex
// is not recursive, so code run under it must not call getInstance or _release.
struct SharedHolder
{
    Poco::FastMutex mutex;
    Instance* instance = nullptr;
    int useCount = 0;
};

std::atomic<guint> releaseDelay{600000};

SharedHolder& sharedHolder()
{
    // Never deleted, so a release that runs during process exit still finds a live mutex.
    static SharedHolder* holder = new SharedHolder;
    return *holder;
}

template <class Function>
void resolve(Poco::SharedLibrary& library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(library.getSymbol(name));
}

} // namespace

Instance::Instance()
{
    SharedLibraryManager& manager = SharedLibraryManager::getInstance();
    if (manager.retain())
    {
        try
        {
            Poco::SharedLibrary& library = manager.getLibrary();
            resolve(library, "libvlc_new", api.libvlc_new);
            resolve(library, "libvlc_release", api.libvlc_release);
            resolve(library, "libvlc_get_version", api.libvlc_get_version);
        }
        catch (...)
        {
            // A throwing constructor skips the destructor, so the retain is undone here.
            manager.release();
            throw;
        }
        api.loaded = true;
    }
    if (api.loaded)
    {
        const char* const arguments[] = {"-v", "--ignore-config"};
        handle = api.libvlc_new(2, arguments);
    }
}

Instance::~Instance()
{
    // The instance goes before the library, since libvlc_release is code inside that library.
    if (handle && api.libvlc_release)
        api.libvlc_release(handle);
    handle = nullptr;
    if (api.loaded)
        SharedLibraryManager::getInstance().release();
}

Instance* Instance::getInstance(bool* wrongArchitecture)
{
    SharedHolder& holder = sharedHolder();
    Poco::FastMutex::ScopedLock lock(holder.mutex);
    try
    {
        if (!holder.instance)
        {
            Instance* created = new Instance;
            // Written only when this call tried to make an instance; on reuse the caller's value
            // stays as it was, so it needs initialising beforehand.
            if (wrongArchitecture)
                *wrongArchitecture = SharedLibraryManager::getInstance().wrongArchitecture();
            if (!created->api.loaded || !created->handle)
                delete created;
            else
                holder.instance = created;
        }
        if (!holder.instance)
            return nullptr;
        ++holder.useCount;
        return holder.instance;
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("Error obtaining VLC instance: %s", exc.displayText().c_str());
    }
    return nullptr;
}

gboolean Instance::_release(gpointer)
{
    SharedHolder& holder = sharedHolder();
    Poco::FastMutex::ScopedLock lock(holder.mutex);
    try
    {
        // The test for a positive count makes a surplus release harmless: the count cannot go
        // below zero.
        if (holder.useCount > 0 && --holder.useCount == 0)
        {
            delete holder.instance;
            holder.instance = nullptr;
        }
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("Error releasing VLC instance: %s", exc.displayText().c_str());
    }
    return 0;
}

void Instance::scheduleRelease()
{
    // Each call adds its own timeout, one per use. If a user leaves at minute 0 and another
    // arrives at minute 5, the count is 2 until minute 10, then 1, and the instance survives.
    GSource* timeout = g_timeout_source_new(releaseDelay.load());
    g_source_set_callback(timeout, &Instance::_release, nullptr, nullptr);
    Ombrik::Foundation::ServerMainContext::attach(timeout);
}

guint Instance::releaseDelayMs()
{
    return releaseDelay.load();
}

void Instance::setReleaseDelayForTesting(guint milliseconds)
{
    releaseDelay.store(milliseconds);
}

int Instance::getVersion()
{
    const char* version = api.libvlc_get_version ? api.libvlc_get_version() : nullptr;
    return versionFromText(version ? version : "");
}

int Instance::versionFromText(const std::string& version)
{
    // "2.2.8 Weatherwax" splits into major "2" and minor "2", giving 3. Without a second dot the
    // whole rest is the minor, and without any dot it stays empty, giving 0.
    const std::size_t firstDot = version.find('.');
    const std::string major = version.substr(0, firstDot);
    std::string minor;
    if (firstDot != std::string::npos)
    {
        const std::string rest = version.substr(firstDot + 1);
        minor = rest.substr(0, rest.find('.'));
    }
    if (major == "2" && minor == "0")
        return 1;
    if (major == "2" && minor == "1")
        return 2;
    if (major == "2" && minor == "2")
        return 3;
    GST_WARNING("Unsupported VLC version %s", version.c_str());
    return 0;
}

} // namespace VLC
