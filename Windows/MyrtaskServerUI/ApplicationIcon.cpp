/*
 * Maps a resource number and pixel size to a PNG file, loads it, and hands the loaded images to a
 * frame as its icon list.
 */
#include "Windows/MyrtaskServerUI/ApplicationIcon.h"

#include "Platform/WindowKit/Frame.h"
#include "Server/Core/Settings/PathManager.h"

#include <gtk/gtk.h>

namespace Ombrik::Talveen::UI {

std::string ApplicationIcon::path(int resource, int size)
{
    // Other pairs, such as resource 1 at 256, give an empty path, which load turns into null
    // without touching the disk.
    const bool exists = (resource == 1 && (size == 16 || size == 32)) || (resource == 2 && size == 256);
    if (!exists)
        return {};
    return PathManager::instance()
        .getFilePath(PathManager::eResourcesFolder, "Icons/MyrtaskServer-" + std::to_string(size) + ".png", false)
        .str();
}

GdkPixbuf* ApplicationIcon::load(int resource, int size)
{
    const std::string file = path(resource, size);
    return file.empty() ? nullptr : gdk_pixbuf_new_from_file(file.c_str(), nullptr);
}

void ApplicationIcon::applyTo(Platform::WindowKit::Frame& frame)
{
    GList* icons = nullptr;
    for (int size : {16, 32})
        if (GdkPixbuf* icon = load(1, size))
            icons = g_list_append(icons, icon);
    gtk_window_set_icon_list(GTK_WINDOW(frame.gtk()), icons);
    // GTK holds its own references to the images, so the ones from load are dropped with the list.
    g_list_free_full(icons, g_object_unref);
}

} // namespace Ombrik::Talveen::UI
