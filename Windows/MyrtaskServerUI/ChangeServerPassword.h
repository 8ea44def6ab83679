#pragma once

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/Dialog.h"
#include "Platform/WindowKit/Entry.h"
#include "Platform/WindowKit/Label.h"
#include "Server/Core/Settings/SharingConfiguration.h"

namespace Ombrik::Talveen::UI {

// Sets or clears the server password of single-user mode: "Change" stores the hash of the
// typed text (exactly as typed) in "Sharing.prefs", or no password for an empty field, and
// accepts; "Cancel" writes nothing. The old password is never shown.
class ChangeServerPassword : public Platform::WindowKit::Dialog
{
public:
    explicit ChangeServerPassword(Platform::WindowKit::Frame* parent);
    ~ChangeServerPassword() override;

    void onChange();

    Platform::WindowKit::Entry& passwordField() { return password; }
    Platform::WindowKit::Button& cancelButton() { return cancelChoice; }
    Platform::WindowKit::Button& changeButton() { return change; }

private:
    Model::SharingConfiguration configuration;
    Platform::WindowKit::Label label;
    Platform::WindowKit::Entry password;
    Platform::WindowKit::Button cancelChoice;
    Platform::WindowKit::Button change;
};

} // namespace Ombrik::Talveen::UI
