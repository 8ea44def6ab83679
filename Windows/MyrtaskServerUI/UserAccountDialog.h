#pragma once

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/CheckBox.h"
#include "Platform/WindowKit/Dialog.h"
#include "Platform/WindowKit/Label.h"
#include "Platform/WindowKit/ListView.h"
#include "Platform/WindowKit/Panel.h"
#include "Server/Core/Settings/SharingConfiguration.h"

#include <string>

namespace Ombrik::Talveen::UI {

// The "User Accounts" dialog of multi-user mode: logins and passwords edited in place, and the
// shared folders each account may see. It works on its own copy of "Sharing.prefs"; "Save and
// Close" checks the logins, writes the file and asks the server to reload it; "Cancel" drops
// every change. Passwords appear only as stored hashes, masked.
class UserAccountDialog : public Platform::WindowKit::Dialog
{
public:
    static constexpr int kMinimumWidth = 600;
    static constexpr int kMinimumHeight = 300;
    static constexpr int kInitialWidth = 600;
    static constexpr int kInitialHeight = 400;

    explicit UserAccountDialog(Platform::WindowKit::Frame* parent);
    ~UserAccountDialog() override;

    void fillAccounts();
    void showAccountRow(const Model::SharingConfiguration::UserAccount& account, int row);
    // -1: no account selected.
    void showAccount(int row);

    // The handlers of the controls.
    void onAccountSelected();
    void onAddAccount();
    void onRemoveAccount();
    void onClearPassword();
    void onAccessChanged(int index);
    void onFolderChecked(int row, bool checked);
    // True: the cell keeps the committed text.
    bool onAccountEdited(int row, int column, const std::string& text);
    void onSaveAndClose();
    void onCancel();

    const Model::SharingConfiguration& sharing() const { return configuration; }
    Platform::WindowKit::ListView& accountList() { return accounts; }
    Platform::WindowKit::ListView& folderList() { return folders; }
    Platform::WindowKit::Button& addButton() { return add; }
    Platform::WindowKit::Button& removeButton() { return remove; }
    Platform::WindowKit::Button& clearPasswordButton() { return clearPassword; }
    Platform::WindowKit::RadioButton& allFoldersButton() { return allFolders; }
    Platform::WindowKit::RadioButton& selectedFoldersButton() { return selectedFolders; }
    Platform::WindowKit::Panel& rightPanel() { return right; }
    Platform::WindowKit::Button& cancelButton() { return cancelChoice; }
    Platform::WindowKit::Button& saveButton() { return save; }

private:
    Model::SharingConfiguration::UserAccount* selectedAccount();

    Model::SharingConfiguration configuration;
    Platform::WindowKit::Label header;
    Platform::WindowKit::ListView accounts;
    Platform::WindowKit::Button add;
    Platform::WindowKit::Button remove;
    Platform::WindowKit::Label leftGap;
    Platform::WindowKit::Button clearPassword;
    Platform::WindowKit::Label hint;
    Platform::WindowKit::Panel right;
    Platform::WindowKit::Label grantAccess;
    Platform::WindowKit::RadioButton allFolders;
    Platform::WindowKit::RadioButton selectedFolders;
    Platform::WindowKit::ListView folders;
    Platform::WindowKit::Label rightGap;
    Platform::WindowKit::Label bottomGap;
    Platform::WindowKit::Button cancelChoice;
    Platform::WindowKit::Button save;
};

} // namespace Ombrik::Talveen::UI
