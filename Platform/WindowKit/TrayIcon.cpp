/*
 * Shows an icon in the desktop's tray through GtkStatusIcon and passes its signals on to the
 * owner's handlers. The callbacks look at activated and menuRequested when the signal arrives, so
 * a handler set later is used, and an empty one means that nothing happens.
 */
#include "Platform/WindowKit/TrayIcon.h"

#include <gtk/gtk.h>

// GtkStatusIcon is deprecated in GTK 3 but is the XEmbed tray icon that GTK 3 still ships.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace Ombrik::Platform::WindowKit {

TrayIcon::TrayIcon() : icon(gtk_status_icon_new())
{
    // A plain square until the owner sets its icon: no icon theme is needed.
    GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
    // The colour is RGBA; its last byte, FF, makes the square opaque.
    gdk_pixbuf_fill(square, 0x2060C0FF);
    gtk_status_icon_set_from_pixbuf(icon, square);
    // The status icon keeps its own reference to the pixbuf.
    g_object_unref(square);
    // Both signals carry a raw pointer to this object, so it must stay at its address while the
    // icon lives.
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer tray) {
                         auto* self = static_cast<TrayIcon*>(tray);
                         if (self->activated)
                             self->activated();
                     }),
                     this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer tray) {
                         auto* self = static_cast<TrayIcon*>(tray);
                         if (self->menuRequested)
                             self->menuRequested();
                     }),
                     this);
}

TrayIcon::~TrayIcon()
{
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

void TrayIcon::setIcon(const std::string& nameOrPath)
{
    // Only an absolute path is loaded as a file; "icon.png" would be looked up as a name in the
    // icon theme.
    if (g_path_is_absolute(nameOrPath.c_str()))
        gtk_status_icon_set_from_file(icon, nameOrPath.c_str());
    else
        gtk_status_icon_set_from_icon_name(icon, nameOrPath.c_str());
}

void TrayIcon::setTooltip(const std::string& text)
{
    gtk_status_icon_set_tooltip_text(icon, text.c_str());
}

void TrayIcon::setVisible(bool visible)
{
    gtk_status_icon_set_visible(icon, visible);
}

// Making the icon visible is not enough: this turns true once a tray has taken it in.
bool TrayIcon::isEmbedded() const
{
    return gtk_status_icon_is_embedded(icon);
}

bool TrayIcon::geometry(int& x, int& y, int& width, int& height) const
{
    // The outputs are written only on success, so the caller's values stay as they were when the
    // position is not known.
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr))
        return false;
    x = area.x;
    y = area.y;
    width = area.width;
    height = area.height;
    return true;
}

} // namespace Ombrik::Platform::WindowKit

G_GNUC_END_IGNORE_DEPRECATIONS
