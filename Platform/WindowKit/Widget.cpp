/*
 * Ties one GTK widget to one object, from the sinking of its floating reference to its
 * destruction. A shared cell holds the object's address, and handles watch that cell weakly, so
 * resolving one after destruction gives null and not a dangling pointer. State and size calls go
 * straight to GTK.
 */
#include "Platform/WindowKit/Widget.h"

#include <gtk/gtk.h>

namespace Ombrik::Platform::WindowKit {

Widget* WidgetHandle::get() const
{
    const std::shared_ptr<Widget*> widget = alive.lock();
    return widget ? *widget : nullptr;
}

Widget::Widget(GtkWidget* created) : widget(created), alive(std::make_shared<Widget*>(this))
{
    g_object_ref_sink(widget);
    // Controls are visible from the start; windows start hidden.
    if (!GTK_IS_WINDOW(widget))
        gtk_widget_show(widget);
}

Widget::~Widget()
{
    *alive = nullptr;
    // Destroying detaches the widget from its parent; the reference taken in the constructor keeps
    // its memory valid until the unref.
    gtk_widget_destroy(widget);
    g_object_unref(widget);
}

void Widget::setVisible(bool visible)
{
    gtk_widget_set_visible(widget, visible);
}

bool Widget::isVisible() const
{
    return gtk_widget_get_visible(widget);
}

void Widget::setEnabled(bool enabled)
{
    gtk_widget_set_sensitive(widget, enabled);
}

bool Widget::isEnabled() const
{
    return gtk_widget_get_sensitive(widget);
}

Size Widget::preferredSize() const
{
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(widget, nullptr, &natural);
    return {natural.width, natural.height};
}

void Widget::enlargePreferredSize(int width, int height)
{
    // Dropping the earlier request first keeps repeated calls from adding up: a natural 80x20
    // enlarged by (10, 4) gives 90x24 each time.
    gtk_widget_set_size_request(widget, -1, -1);
    const Size size = preferredSize();
    gtk_widget_set_size_request(widget, size.width + width, size.height + height);
}

void Widget::setPreferredSize(int width, int height)
{
    gtk_widget_set_size_request(widget, width, height);
}

Rect Widget::bounds() const
{
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GtkAllocation allocation{};
    gtk_widget_get_allocation(widget, &allocation);
    int x = 0;
    int y = 0;
    // A toplevel is its own origin and stays at (0, 0); where translation fails, the raw
    // allocation is used.
    if (top != widget && !gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y))
        return {allocation.x, allocation.y, allocation.width, allocation.height};
    return {x, y, allocation.width, allocation.height};
}

bool Widget::deliver(Message& message)
{
    return messageFilter && messageFilter(message);
}

} // namespace Ombrik::Platform::WindowKit
