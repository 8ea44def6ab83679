/*
 * Keeps the page, the preferences file and the server in step. A mode change is written into the
 * shared configuration, saved and then announced, while the two dialogs get only the parent
 * window, so what they change comes back here through load(). refresh() derives which controls
 * show from the loaded configuration and not from the click that led to it. Connection events only
 * switch whether the controls can be used.
 */
#include "Windows/MyrtaskServerUI/UserAccountsConfiguration.h"

#include "Platform/WindowKit/MessageBox.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Windows/MyrtaskServerUI/ChangeServerPassword.h"
#include "Windows/MyrtaskServerUI/ServerRequests.h"
#include "Windows/MyrtaskServerUI/UserAccountDialog.h"

#include <gtk/gtk.h>

namespace Ombrik::Talveen::UI {

using Platform::WindowKit::MessageBox;

// multiUser is built from singleUser's address, so singleUser has to stay declared first: members
// are constructed in declaration order, whatever the order of this list.
UserAccountsConfiguration::UserAccountsConfiguration(Platform::WindowKit::Frame* parentWindow,
                                                     Model::SharingConfiguration* sharing)
    : CustomGroupBox("User Accounts")
    , singleUser("Single User Mode")
    , multiUser("Multi User Mode", &singleUser)
    , changePassword("Change Server Password")
    , configureAccounts("Configure User Accounts")
    , passwordStatus("Server password is not set")
    , invalidate("Invalidate passwords saved on devices")
    , configuration(sharing)
    , parent(parentWindow)
{
    // Both radio buttons as wide as the wider, so the buttons beside them line up.
    GtkSizeGroup* radios = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    gtk_size_group_add_widget(radios, singleUser.gtk());
    gtk_size_group_add_widget(radios, multiUser.gtk());
    // The widgets in a size group hold references to it, so it lives on after this one is dropped.
    g_object_unref(radios);
    // Three rows, filled in list order: single-user mode with its button and status, multi-user
    // mode with its button, then the invalidate button alone.
    contentArea().setLayout("Y[X[%, %, %], X[%, %], X[%]]",
                            {&singleUser, &changePassword, &passwordStatus, &multiUser, &configureAccounts, &invalidate},
                            {0, 8, 6});
    singleUser.onSelect([this] { onModeChanged(0); });
    multiUser.onSelect([this] { onModeChanged(1); });
    changePassword.onClick([this] { onChangeServerPassword(); });
    configureAccounts.onClick([this] { onConfigureUserAccounts(); });
    invalidate.onClick([this] { onInvalidatePasswords(); });
    // The saved mode is shown at once, but the controls stay disabled until onServerConnected().
    refresh();
    setControlsEnabled(false);
}

UserAccountsConfiguration::~UserAccountsConfiguration() = default;

void UserAccountsConfiguration::setControlsEnabled(bool enabled)
{
    singleUser.setEnabled(enabled);
    multiUser.setEnabled(enabled);
    changePassword.setEnabled(enabled);
    configureAccounts.setEnabled(enabled);
    passwordStatus.setEnabled(enabled);
    invalidate.setEnabled(enabled);
    setEnabled(enabled);
}

void UserAccountsConfiguration::onServerConnected()
{
    setControlsEnabled(true);
    refresh();
}

void UserAccountsConfiguration::onServerDisconnected()
{
    setControlsEnabled(false);
}

void UserAccountsConfiguration::refresh()
{
    configuration->load();
    const bool multi = configuration->multiUserMode;
    multiUser.setChecked(multi);
    singleUser.setChecked(!multi);
    // Hidden controls give up the focus themselves.
    changePassword.setVisible(!multi);
    passwordStatus.setVisible(!multi);
    configureAccounts.setVisible(multi);
    // Set in multi-user mode too, so the hidden label is already right when the mode changes back.
    passwordStatus.setText(configuration->singleUserPassword.isEmpty() ? "Server password is not set"
                                                                        : "Server password is set");
    gtk_widget_queue_resize(gtk());
}

void UserAccountsConfiguration::onModeChanged(int index)
{
    // Any other index leaves the mode as it was, yet still saves and reloads.
    if (index == 0)
        configuration->multiUserMode = false;
    else if (index == 1)
        configuration->multiUserMode = true;
    // The save comes before the request, so that the reload finds the new mode in the file.
    configuration->save();
    ServerRequests::reloadSharingConfiguration();
    refresh();
}

void UserAccountsConfiguration::onChangeServerPassword()
{
    bool changed = false;
    {
        // The inner scope destroys the dialog before the server is asked to reload.
        ChangeServerPassword dialog(parent);
        dialog.centerOver(parent);
        changed = dialog.runModal();
    }
    if (changed)
        ServerRequests::reloadSharingConfiguration();
    refresh();
}

void UserAccountsConfiguration::onConfigureUserAccounts()
{
    {
        UserAccountDialog dialog(parent);
        dialog.centerOver(parent);
        dialog.runModal();
    }
    // The dialog edits its own copy and announces its own save. Without this load, the next mode
    // change would save the accounts as they were before the dialog.
    configuration->load();
}

void UserAccountsConfiguration::onInvalidatePasswords()
{
    MessageBox::Request request;
    request.owner = parent;
    request.title = "Confirmation";
    request.text = "This will cause all devices to forget stored passwords. Are you sure?";
    request.buttons = MessageBox::Buttons::YesNo;
    request.icon = MessageBox::Icon::Question;
    request.defaultAnswer = MessageBox::Answer::No;
    // Only an explicit Yes goes on; every other answer leaves the stored passwords alone.
    if (MessageBox::show(request) == MessageBox::Answer::Yes)
        ServerRequests::invalidatePasswords();
}

} // namespace Ombrik::Talveen::UI
