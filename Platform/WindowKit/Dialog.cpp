/*
 * Runs a window modally by nesting a GLib main loop inside the caller. Accepting, cancelling,
 * closing or pressing Escape all end in finish, which stores the result and quits that loop.
 */
#include "Platform/WindowKit/Dialog.h"

#include <gtk/gtk.h>

namespace Ombrik::Platform::WindowKit {

Dialog::Dialog(const std::string& title, Frame* owner) : Frame(title, false)
{
    setCountsAsOpen(false);
    gtk_window_set_modal(GTK_WINDOW(gtk()), TRUE);
    if (owner)
        gtk_window_set_transient_for(GTK_WINDOW(gtk()), GTK_WINDOW(owner->gtk()));
    // Frame's default only hides the window, which would leave runModal's loop running.
    setCloseHandler([this] { cancel(); });
    // After the focused control: Escape in an in-place editor cancels the edit, not the dialog.
    g_signal_connect_after(gtk(), "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer dialog) -> gboolean {
                         if (event->keyval != GDK_KEY_Escape)
                             return FALSE;
                         static_cast<Dialog*>(dialog)->cancel();
                         return TRUE;
                     }),
                     this);
}

bool Dialog::runModal()
{
    result = false;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Set before the loop runs, because finish quits the loop through this pointer; cleared
    // afterwards, so a later finish just hides the window.
    modalLoop = loop;
    bringToFront();
    g_main_loop_run(loop);
    modalLoop = nullptr;
    g_main_loop_unref(loop);
    setVisible(false);
    return result;
}

void Dialog::accept()
{
    finish(true);
}

void Dialog::cancel()
{
    finish(false);
}

void Dialog::finish(bool accepted)
{
    result = accepted;
    if (modalLoop)
        g_main_loop_quit(modalLoop);
    else
        setVisible(false);
}

} // namespace Ombrik::Platform::WindowKit
