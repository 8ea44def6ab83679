/*
 * Wraps GTK's single-line entry and turns its signals into optional handlers. Each callback looks
 * its handler up when the signal arrives, so handlers can be set or replaced at any time after
 * construction. The return values of the key and focus callbacks decide whether GTK goes on to
 * process the event itself.
 */
#include "Platform/WindowKit/Entry.h"

#include <gtk/gtk.h>

namespace Ombrik::Platform::WindowKit {

Entry::Entry() : Widget(gtk_entry_new())
{
    // The id is kept so that setText can block this one handler.
    changeSignal = g_signal_connect(gtk(), "changed", G_CALLBACK(+[](GtkEditable*, gpointer entry) {
                                        auto* self = static_cast<Entry*>(entry);
                                        if (self->changed)
                                            self->changed();
                                    }),
                                    this);
    g_signal_connect(gtk(), "activate", G_CALLBACK(+[](GtkEntry*, gpointer entry) {
                         auto* self = static_cast<Entry*>(entry);
                         if (self->enter)
                             self->enter();
                     }),
                     this);
    g_signal_connect(gtk(), "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer entry) -> gboolean {
                         auto* self = static_cast<Entry*>(entry);
                         if (event->keyval == GDK_KEY_Escape && self->escape)
                         {
                             // Consuming the key keeps it from the surrounding window, where a
                             // Dialog would cancel; without a handler Escape passes on.
                             self->escape();
                             return TRUE;
                         }
                         // Shift+Tab usually arrives as ISO_Left_Tab, and the handler is not told
                         // which direction it was.
                         if ((event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab) && self->tab)
                             self->tab();
                         return FALSE;
                     }),
                     this);
    g_signal_connect(gtk(), "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer entry) -> gboolean {
                         auto* self = static_cast<Entry*>(entry);
                         if (self->focusLeft)
                             self->focusLeft();
                         // FALSE lets the entry do its own focus-out work.
                         return FALSE;
                     }),
                     this);
}

void Entry::setText(const std::string& text)
{
    // Like the check boxes, a change from code does not reach the handler.
    g_signal_handler_block(gtk(), changeSignal);
    gtk_entry_set_text(GTK_ENTRY(gtk()), text.c_str());
    g_signal_handler_unblock(gtk(), changeSignal);
}

std::string Entry::text() const
{
    const char* text = gtk_entry_get_text(GTK_ENTRY(gtk()));
    return text ? text : "";
}

void Entry::setMaxLength(int characters)
{
    // Counts characters, not bytes; text already longer is cut to fit.
    gtk_entry_set_max_length(GTK_ENTRY(gtk()), characters);
}

void Entry::setRightAligned(bool right)
{
    gtk_entry_set_alignment(GTK_ENTRY(gtk()), right ? 1.0f : 0.0f);
}

void Entry::setPassword(bool password)
{
    // Only the display is hidden: text() still returns what was typed.
    gtk_entry_set_visibility(GTK_ENTRY(gtk()), !password);
}

} // namespace Ombrik::Platform::WindowKit
