/*
 * Keeps a GTK menu and addresses its entries by their position among the menu's children. addItem
 * returns that position, and setItemEnabled and activate look the widget up again by it. A
 * separator is a child too and takes a position: after one entry and a separator, the next addItem
 * returns 2.
 */
#include "Platform/WindowKit/Menu.h"

#include "Platform/WindowKit/Button.h"

#include <gtk/gtk.h>

namespace Ombrik::Platform::WindowKit {

namespace {

using Action = std::function<void()>;

// Null for an index past the end, and for a negative one too: the cast turns -1 into a huge
// position that the list does not reach.
GtkWidget* itemAt(GtkWidget* menu, int index)
{
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget* item = static_cast<GtkWidget*>(g_list_nth_data(children, static_cast<guint>(index)));
    // Frees only the list; the items in it belong to the menu.
    g_list_free(children);
    return item;
}

} // namespace

Menu::Menu() : menu(gtk_menu_new())
{
    // Takes a reference of its own, which keeps the pointer valid until the destructor's unref,
    // even after gtk_widget_destroy.
    g_object_ref_sink(menu);
}

Menu::~Menu()
{
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

int Menu::addItem(const std::string& text, std::function<void()> action, bool isDefault)
{
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(mnemonicText(text).c_str());
    if (isDefault)
    {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        gtk_label_set_attributes(GTK_LABEL(label), attributes);
        pango_attr_list_unref(attributes);
    }
    // The action moves to the heap and the signal closure owns it: GLib deletes it when the
    // handler is disconnected, at the latest with the item.
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              auto* run = static_cast<Action*>(data);
                              if (*run)
                                  (*run)();
                          }),
                          new Action(std::move(action)), [](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    const int index = static_cast<int>(g_list_length(children)) - 1;
    g_list_free(children);
    return index;
}

void Menu::addSeparator()
{
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_widget_show(separator);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
}

void Menu::setItemEnabled(int index, bool enabled)
{
    if (GtkWidget* item = itemAt(menu, index))
        gtk_widget_set_sensitive(item, enabled);
}

void Menu::popup()
{
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

void Menu::activate(int index)
{
    if (GtkWidget* item = itemAt(menu, index))
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
}

} // namespace Ombrik::Platform::WindowKit
