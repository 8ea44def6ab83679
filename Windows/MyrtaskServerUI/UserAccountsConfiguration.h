#pragma once

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/CheckBox.h"
#include "Platform/WindowKit/Label.h"
#include "Windows/MyrtaskServerUI/CustomGroupBox.h"

namespace Ombrik::Platform::WindowKit {
class Frame;
}

namespace Ombrik::Talveen::Model {
class SharingConfiguration;
}

namespace Ombrik::Talveen::UI {

// The "User Accounts" page: single-user mode with one server password, or multi-user mode with
// the accounts of the account dialog, and a button that makes every device forget its stored
// passwords. Works on the preferences window's sharing configuration; each change is saved to
// "Sharing.prefs" and announced to the server. Usable only while the state feed is connected.
class UserAccountsConfiguration : public CustomGroupBox
{
public:
    // Neither pointer is owned; both outlive the page.
    UserAccountsConfiguration(Platform::WindowKit::Frame* parent, Model::SharingConfiguration* configuration);
    ~UserAccountsConfiguration() override;

    void setControlsEnabled(bool enabled);
    void onServerConnected();
    void onServerDisconnected();
    // Shows what "Sharing.prefs" holds.
    void refresh();

    // The handlers of the controls; index 0 single-user, 1 multi-user mode.
    void onModeChanged(int index);
    void onChangeServerPassword();
    void onConfigureUserAccounts();
    void onInvalidatePasswords();

    Platform::WindowKit::RadioButton& singleUserButton() { return singleUser; }
    Platform::WindowKit::RadioButton& multiUserButton() { return multiUser; }
    Platform::WindowKit::Button& changePasswordButton() { return changePassword; }
    Platform::WindowKit::Button& configureAccountsButton() { return configureAccounts; }
    Platform::WindowKit::Label& passwordStatusLabel() { return passwordStatus; }
    Platform::WindowKit::Button& invalidateButton() { return invalidate; }

private:
    Platform::WindowKit::RadioButton singleUser;
    Platform::WindowKit::RadioButton multiUser;
    Platform::WindowKit::Button changePassword;
    Platform::WindowKit::Button configureAccounts;
    Platform::WindowKit::Label passwordStatus;
    Platform::WindowKit::Button invalidate;
    Model::SharingConfiguration* configuration;
    Platform::WindowKit::Frame* parent;
};

} // namespace Ombrik::Talveen::UI
