/*
 * Takes pictures of frames on the test display and sends key presses to widgets. shootWindow pumps
 * the main context until the window has drawn, then copies its pixels from the X server, or draws
 * the widget into an image when that copy cannot be had. windowId names the window for outside
 * tools, and pressKey hands a hand-built event straight to a widget without going through the X
 * server.
 */
#include "tests/support/WindowShots/WindowShots.h"

#include "Platform/WindowKit/Frame.h"
#include "tests/support/WindowShots/VirtualDisplay.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace Ombrik::TestSupport {

std::string shootWindow(Platform::WindowKit::Frame& frame, const std::string& name, const std::string& folder)
{
    GtkWidget* window = frame.gtk();
    bool drawn = false;
    // Connected before the frame is raised, so that a draw during bringToFront counts too, and run
    // after the widget's own draw handler.
    const gulong signal = g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
                                                     *static_cast<bool*>(flag) = true;
                                                     // FALSE lets the signal go on to further handlers.
                                                     return FALSE;
                                                 }),
                                                 &drawn);
    frame.bringToFront();
    const bool shown = pumpUntil([&] { return drawn; });
    // The handler points at drawn on this stack, so it has to go before the function returns, on
    // the time-out path as well.
    g_signal_handler_disconnect(window, signal);
    if (!shown)
        return {};
    // Let the layout settle after the first frame.
    pumpFor(50);
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    const char* shots = std::getenv("OMBRIK_SCREENSHOT_DIR");
    // An empty variable counts as unset.
    const std::string path = (shots && *shots ? std::string(shots) : folder) + "/" + name + ".png";
    // What the X server shows: drawing the widget into an image of our own leaves out parts
    // that GTK paints on windows of their own, such as the header row of a list.
    if (GdkPixbuf* shown = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), 0, 0, width, height))
    {
        const bool saved = gdk_pixbuf_save(shown, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(shown);
        return saved ? path : std::string();
    }
    // Fallback for when GDK returns no pixbuf.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cairo = cairo_create(surface);
    gtk_widget_draw(window, cairo);
    cairo_destroy(cairo);
    const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written ? path : std::string();
}

unsigned long windowId(const Platform::WindowKit::Frame& frame)
{
    GdkWindow* window = gtk_widget_get_window(frame.gtk());
    // A widget has no GdkWindow until it is realised; the id is then 0.
    return window ? GDK_WINDOW_XID(window) : 0;
}

void pressKey(GtkWidget* widget, unsigned keyval)
{
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free releases the event's window, so the event needs a reference of its own. The
    // widget must be realised by now, or there is no window to refer to.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.keyval = keyval;
    event->key.send_event = TRUE;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // GTK's key bindings look at the hardware keycode, not just the keyval. The first key that
    // produces the keyval serves; if the keymap has none, the code stays 0.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count) &&
        count > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

} // namespace Ombrik::TestSupport
