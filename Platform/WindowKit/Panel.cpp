/*
 * Holds the widget tree that BoxLayout builds in an event box and swaps it for a new one on each
 * setLayout.
 */
#include "Platform/WindowKit/Panel.h"

#include <gtk/gtk.h>

namespace Ombrik::Platform::WindowKit {

namespace {

void replaceChild(GtkWidget* container, GtkWidget* child)
{
    // This list is a copy, so removing children does not disturb the walk.
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* it = children; it; it = it->next)
        gtk_container_remove(GTK_CONTAINER(container), GTK_WIDGET(it->data));
    g_list_free(children);
    gtk_container_add(GTK_CONTAINER(container), child);
}

} // namespace

Panel::Panel() : Widget(gtk_event_box_new())
{
    // Without a visible window the box paints nothing over its parent's background.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(gtk()), FALSE);
}

void Panel::setLayout(const std::string& expression, const std::vector<Widget*>& widgets,
                      const BoxLayout::Spacing& spacing)
{
    replaceChild(gtk(), BoxLayout::build(expression, widgets, spacing));
}

} // namespace Ombrik::Platform::WindowKit
