/*
 * Wraps a top-level GTK window and keeps the application's count of open frames in step with its
 * lifetime. The constructor counts the frame in and the destructor counts it out, both through
 * setCountsAsOpen. Closing by the user never destroys the window; it goes to the close handler or
 * hides the frame.
 */
#include "Platform/WindowKit/Frame.h"

#include "Platform/WindowKit/Application.h"
#include "Platform/WindowKit/Button.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace Ombrik::Platform::WindowKit {

Frame::Frame(const std::string& title, bool resizable) : Widget(gtk_window_new(GTK_WINDOW_TOPLEVEL))
{
    gtk_window_set_title(GTK_WINDOW(gtk()), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(gtk()), resizable);
    g_signal_connect(gtk(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer frame) -> gboolean {
                         static_cast<Frame*>(frame)->onCloseRequest();
                         // TRUE stops GTK from destroying the window, so the frame can be shown
                         // again.
                         return TRUE;
                     }),
                     this);
    setCountsAsOpen(true);
}

Frame::~Frame()
{
    setCountsAsOpen(false);
}

void Frame::onCloseRequest()
{
    if (closeHandler)
        closeHandler();
    else
        setVisible(false);
}

void Frame::setTitle(const std::string& text)
{
    gtk_window_set_title(GTK_WINDOW(gtk()), text.c_str());
}

std::string Frame::title() const
{
    const char* text = gtk_window_get_title(GTK_WINDOW(gtk()));
    return text ? text : "";
}

void Frame::setLayout(const std::string& expression, const std::vector<Widget*>& widgets,
                      const BoxLayout::Spacing& spacing)
{
    // A GtkBin holds one child, so the old layout must leave before the new one is added.
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(gtk())))
        gtk_container_remove(GTK_CONTAINER(gtk()), old);
    gtk_container_add(GTK_CONTAINER(gtk()), BoxLayout::build(expression, widgets, spacing));
}

void Frame::setMinimumSize(int width, int height)
{
    gtk_widget_set_size_request(gtk(), width, height);
}

void Frame::setMaximumSize(int width, int height)
{
    GdkGeometry geometry{};
    geometry.max_width = width;
    geometry.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(gtk()), nullptr, &geometry, GDK_HINT_MAX_SIZE);
}

void Frame::fitToContent()
{
    const Size size = preferredSize();
    // GTK accepts only sizes above zero here.
    gtk_window_resize(GTK_WINDOW(gtk()), std::max(1, size.width), std::max(1, size.height));
}

// With a work area of 1920x1080 at 0,0, a 400x300 frame over a 200x200 one at 1700,100 first gets
// x = 1700 - 100 = 1600, which is limited to 1920 - 400 = 1520, and y = 100 - 50 = 50.
void Frame::centerOver(const Frame* other)
{
    const Rect area = Application::workArea();
    Rect over = area;
    if (other && other->isVisible())
    {
        gtk_window_get_position(GTK_WINDOW(other->gtk()), &over.x, &over.y);
        gtk_window_get_size(GTK_WINDOW(other->gtk()), &over.width, &over.height);
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(gtk()), &width, &height);
    const Size preferred = preferredSize();
    width = std::max(width, preferred.width);
    height = std::max(height, preferred.height);
    int x = over.x + (over.width - width) / 2;
    int y = over.y + (over.height - height) / 2;
    // The lower bound is applied last, so a frame larger than the work area keeps its top left
    // corner visible.
    x = std::max(area.x, std::min(x, area.x + area.width - width));
    y = std::max(area.y, std::min(y, area.y + area.height - height));
    gtk_window_move(GTK_WINDOW(gtk()), x, y);
}

void Frame::bringToFront()
{
    gtk_window_present(GTK_WINDOW(gtk()));
}

void Frame::setDefaultButton(Button& button)
{
    // GTK requires a widget to be able to be the default before it is made so.
    gtk_widget_set_can_default(button.gtk(), TRUE);
    gtk_window_set_default(GTK_WINDOW(gtk()), button.gtk());
}

void Frame::setCountsAsOpen(bool counts)
{
    // Repeated calls with the same value change nothing, so each frameClosed matches an earlier
    // frameOpened.
    if (counts == counting)
        return;
    counting = counts;
    if (counts)
        Application::frameOpened();
    else
        Application::frameClosed();
}

} // namespace Ombrik::Platform::WindowKit
