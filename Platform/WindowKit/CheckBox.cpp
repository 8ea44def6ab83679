/*
 * Wraps GTK's check and radio buttons, passing their "toggled" signals on to stored handlers while
 * keeping changes from code silent. The two do it differently: a check box blocks its own signal
 * handler, while radio buttons share one counter, since changing one also toggles others in its
 * group.
 */
#include "Platform/WindowKit/CheckBox.h"

#include "Platform/WindowKit/Button.h"

#include <gtk/gtk.h>

namespace Ombrik::Platform::WindowKit {

CheckBox::CheckBox(const std::string& text) : Widget(gtk_check_button_new_with_mnemonic(mnemonicText(text).c_str()))
{
    signal = g_signal_connect(gtk(), "toggled", G_CALLBACK(+[](GtkToggleButton* button, gpointer box) {
                                  auto* self = static_cast<CheckBox*>(box);
                                  if (self->toggled)
                                      self->toggled(gtk_toggle_button_get_active(button));
                              }),
                              this);
}

void CheckBox::setChecked(bool checked)
{
    // GTK emits "toggled" while it sets the state, so the handler is blocked by the id kept at
    // construction.
    g_signal_handler_block(gtk(), signal);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(gtk()), checked);
    g_signal_handler_unblock(gtk(), signal);
}

bool CheckBox::isChecked() const
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(gtk()));
}

namespace {

// Set while code changes a radio group, whose other buttons toggle too.
int silencedRadioChanges = 0;

} // namespace

RadioButton::RadioButton(const std::string& text, RadioButton* groupWith)
    : Widget(groupWith ? gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(groupWith->gtk()),
                                                                        mnemonicText(text).c_str())
                       : gtk_radio_button_new_with_mnemonic(nullptr, mnemonicText(text).c_str()))
{
    g_signal_connect(gtk(), "toggled", G_CALLBACK(+[](GtkToggleButton* button, gpointer radio) {
                         auto* self = static_cast<RadioButton*>(radio);
                         // Selecting a button also toggles the one that loses the selection; the
                         // active test lets only the newly selected one report.
                         if (silencedRadioChanges == 0 && gtk_toggle_button_get_active(button) && self->selected)
                             self->selected();
                     }),
                     this);
}

void RadioButton::setChecked(bool checked)
{
    // The counter stays up for the whole call because the other button's signal arrives inside it.
    ++silencedRadioChanges;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(gtk()), checked);
    --silencedRadioChanges;
}

bool RadioButton::isChecked() const
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(gtk()));
}

} // namespace Ombrik::Platform::WindowKit
