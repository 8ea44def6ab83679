/*
 * Wraps a GTK push button: label text is converted to GTK's mnemonic form at construction and on
 * each later change, and GTK's "clicked" signal is passed on to one stored handler. click() emits
 * that same signal, so code and user reach the handler by one path.
 */
#include "Platform/WindowKit/Button.h"

#include <gtk/gtk.h>

namespace Ombrik::Platform::WindowKit {

std::string mnemonicText(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&')
        {
            out += '&';
            // Skips the second half of the pair, so "&&&Go" gives "&_Go".
            ++i;
        }
        else if (text[i] == '&')
            out += '_';
        else if (text[i] == '_')
            out += "__";
        else
            out += text[i];
    }
    return out;
}

Button::Button(const std::string& text) : Widget(gtk_button_new_with_mnemonic(mnemonicText(text).c_str()))
{
    g_signal_connect(gtk(), "clicked", G_CALLBACK(+[](GtkButton*, gpointer button) {
                         auto* self = static_cast<Button*>(button);
                         if (self->clicked)
                             self->clicked();
                     }),
                     this);
}

void Button::setText(const std::string& text)
{
    gtk_button_set_label(GTK_BUTTON(gtk()), mnemonicText(text).c_str());
}

void Button::click()
{
    gtk_button_clicked(GTK_BUTTON(gtk()));
}

} // namespace Ombrik::Platform::WindowKit
