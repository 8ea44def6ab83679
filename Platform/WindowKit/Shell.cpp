/*
 * Hands URIs to the desktop's default handlers through GIO, turning paths into file URIs first.
 * openUrl, openPath and the folder fallback of selectInFileManager all end in launch, where a
 * replacement launcher takes precedence. selectInFileManager first asks the file manager over
 * D-Bus and waits for the reply, so it can block its caller.
 */
#include "Platform/WindowKit/Shell.h"

#include <gio/gio.h>

#include <mutex>

namespace Ombrik::Platform::WindowKit {

namespace {

std::mutex launcherMutex;
Shell::Launcher launcher;

// The copy is called with the mutex released, so a launcher may open something else or replace
// itself.
bool launch(const std::string& uri)
{
    Shell::Launcher replaced;
    {
        std::lock_guard<std::mutex> lock(launcherMutex);
        replaced = launcher;
    }
    if (replaced)
        return replaced(uri);
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error)
        g_error_free(error);
    return launched;
}

// Empty when the path cannot become a URI; g_filename_to_uri refuses a relative path, for one.
std::string uriOf(const std::string& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

} // namespace

bool Shell::openUrl(const std::string& url)
{
    return launch(url);
}

bool Shell::openPath(const std::string& path)
{
    const std::string uri = uriOf(path);
    return !uri.empty() && launch(uri);
}

bool Shell::selectInFileManager(const std::string& path)
{
    const std::string uri = uriOf(path);
    if (uri.empty())
        return false;
    // True when a launcher is set. The bus is then skipped, and the launcher gets the URI of the
    // folder, not of the file.
    bool shown = false;
    {
        std::lock_guard<std::mutex> lock(launcherMutex);
        shown = static_cast<bool>(launcher);
    }
    if (!shown)
    {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
        {
            const gchar* uris[] = {uri.c_str(), nullptr};
            // Waits at most 5000 ms. With NO_AUTO_START a file manager that is not running is not
            // started for this call: the reply is null and the folder is opened below.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                nullptr);
            if (reply)
            {
                g_variant_unref(reply);
                g_object_unref(bus);
                return true;
            }
            g_object_unref(bus);
        }
    }
    // For /tmp/a.txt this opens /tmp.
    gchar* folder = g_path_get_dirname(path.c_str());
    const bool opened = openPath(folder);
    g_free(folder);
    return opened;
}

void Shell::setLauncherForTesting(Launcher replacement)
{
    std::lock_guard<std::mutex> lock(launcherMutex);
    launcher = std::move(replacement);
}

} // namespace Ombrik::Platform::WindowKit
