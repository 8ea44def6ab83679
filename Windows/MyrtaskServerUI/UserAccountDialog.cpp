/*
 * Edits the user accounts and their folder rights in a configuration that the constructor loads,
 * and leaves the stored one alone until "Save and Close". Account row i stands for userAccounts[i]
 * and folder row i for sharedFolders[i]. Selecting an account makes showAccount copy its rights
 * into the right half, and the handlers there write changes back to the selected account.
 * onSaveAndClose checks the logins, saves, tells the server and closes, while onCancel loads the
 * stored settings again.
 */
#include "Windows/MyrtaskServerUI/UserAccountDialog.h"

#include "Platform/WindowKit/MessageBox.h"
#include "Server/Foundation/PasswordHash.h"
#include "Windows/MyrtaskServerUI/ServerRequests.h"
#include "Windows/MyrtaskServerUI/SharingRules.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace Ombrik::Talveen::UI {

using Model::SharingConfiguration;
using Platform::WindowKit::ListView;
using Platform::WindowKit::MessageBox;

namespace {

constexpr int kLoginColumn = 0;
constexpr int kPasswordColumn = 1;
// What the check-box column of the folder list takes.
constexpr int kCheckBoxWidth = 32;

} // namespace

UserAccountDialog::UserAccountDialog(Platform::WindowKit::Frame* parent)
    : Dialog("User Accounts", parent)
    , header("User Accounts", Platform::WindowKit::Label::Bold)
    , accounts(std::vector<ListView::Column>{{"Login", 140, true}, {"Password", 140, true, true, "no password"}})
    , add("Add")
    , remove("Remove")
    , clearPassword("Clear Password")
    , hint("To edit, double click on\nUser Name or Password")
    , grantAccess("Grant Access to")
    , allFolders("All Folders")
    , selectedFolders("Selected Folders", &allFolders)
    , folders(std::vector<ListView::Column>{{"Folder", 260}}, true)
    , cancelChoice("Cancel")
    , save("Save and Close")
{
    right.setLayout("X[%, Y[%, %]]", {&grantAccess, &allFolders, &selectedFolders}, {0, 6, 0});
    // Thirteen % places take the thirteen pointers in order, the gaps included; leaving one out
    // would shift every control after it.
    setLayout("Y[%, sX[sY[s%, X[%, %, s%, %]], sY[%, s%, %]], X[%, s%, %, %]]",
              {&header, &accounts, &add, &remove, &leftGap, &clearPassword, &right, &folders, &rightGap, &hint,
               &bottomGap, &cancelChoice, &save},
              {8, 8, 6});
    gtk_window_set_resizable(GTK_WINDOW(gtk()), TRUE);
    // The window never gets smaller than this, whichever edge is dragged.
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    gtk_window_set_default_size(GTK_WINDOW(gtk()), kInitialWidth, kInitialHeight);

    // "Login" takes half of the account list, "Password" the rest; "Folder" the whole list.
    auto fitColumns = +[](GtkWidget*, GdkRectangle*, gpointer dialog) {
        auto* self = static_cast<UserAccountDialog*>(dialog);
        const int accountsWidth = self->accounts.clientWidth();
        self->accounts.setColumnWidth(kLoginColumn, accountsWidth / 2);
        // Subtracting instead of halving again gives the odd pixel to "Password": a width of 301
        // splits into 150 and 151.
        self->accounts.setColumnWidth(kPasswordColumn, accountsWidth - accountsWidth / 2);
        self->folders.setColumnWidth(0, self->folders.clientWidth() - kCheckBoxWidth);
    };
    g_signal_connect(accounts.view(), "size-allocate", G_CALLBACK(fitColumns), this);
    g_signal_connect(folders.view(), "size-allocate", G_CALLBACK(fitColumns), this);

    add.onClick([this] { onAddAccount(); });
    remove.onClick([this] { onRemoveAccount(); });
    clearPassword.onClick([this] { onClearPassword(); });
    allFolders.onSelect([this] { onAccessChanged(0); });
    selectedFolders.onSelect([this] { onAccessChanged(1); });
    accounts.onSelectionChange([this] { onAccountSelected(); });
    accounts.onEdited([this](int row, int column, const std::string& text) { return onAccountEdited(row, column, text); });
    folders.onCheckToggled([this](int row, bool checked) { onFolderChecked(row, checked); });
    cancelChoice.onClick([this] { onCancel(); });
    save.onClick([this] { onSaveAndClose(); });
    // The close box and Escape drop the changes as "Cancel" does.
    setCloseHandler([this] { onCancel(); });

    configuration.load();
    // The folder rows are filled just once, since nothing in this dialog adds, removes or reorders
    // shared folders.
    for (auto folder = configuration.sharedFolders->begin(); folder != configuration.sharedFolders->end(); ++folder)
        folders.addRow({folder->displayName.str()});
    fillAccounts();
    accounts.selectRow(0);
    showAccount(accounts.selectedRow());
}

UserAccountDialog::~UserAccountDialog() = default;

// Gives null when no valid row is selected. The pointer goes into the vector, so it must not be
// used after an account has been added or removed.
SharingConfiguration::UserAccount* UserAccountDialog::selectedAccount()
{
    const int row = accounts.selectedRow();
    if (row < 0 || row >= static_cast<int>(configuration.userAccounts->size()))
        return nullptr;
    return &configuration.userAccounts[static_cast<std::size_t>(row)];
}

void UserAccountDialog::fillAccounts()
{
    // Clearing the rows loses the selection, so each caller selects a row again afterwards.
    accounts.clear();
    for (std::size_t i = 0; i < configuration.userAccounts->size(); ++i)
        showAccountRow(configuration.userAccounts[i], accounts.addRow({}));
}

void UserAccountDialog::showAccountRow(const SharingConfiguration::UserAccount& account, int row)
{
    accounts.setCell(row, kLoginColumn, account.userName.str());
    // The cell gets the stored value, which for a password typed in this dialog is its hash.
    accounts.setCell(row, kPasswordColumn, account.password.str());
    accounts.setCellRed(row, kPasswordColumn, account.password.isEmpty());
}

// Brings the buttons and the right half in line with the account in this row. A row outside the
// vector, such as -1 for no selection, switches them all off.
void UserAccountDialog::showAccount(int row)
{
    if (row < 0 || row >= static_cast<int>(configuration.userAccounts->size()))
    {
        folders.selectRow(-1);
        folders.setEnabled(false);
        right.setEnabled(false);
        remove.setEnabled(false);
        clearPassword.setEnabled(false);
        return;
    }
    const SharingConfiguration::UserAccount& account = configuration.userAccounts[static_cast<std::size_t>(row)];
    right.setEnabled(true);
    allFolders.setEnabled(true);
    selectedFolders.setEnabled(true);
    // The master account can't be removed, but its password can be cleared like any other.
    remove.setEnabled(account.id != SharingConfiguration::masterAccountId);
    clearPassword.setEnabled(!account.password.isEmpty());
    allFolders.setChecked(account.accessAllFolders);
    selectedFolders.setChecked(!account.accessAllFolders);
    folders.selectRow(-1);
    folders.setEnabled(!account.accessAllFolders);
    // An account with access to everything shows each folder ticked, whatever its allowedFolders
    // hold; otherwise the ticks follow the ids in that set.
    for (std::size_t i = 0; i < configuration.sharedFolders->size(); ++i)
        folders.setChecked(static_cast<int>(i), account.accessAllFolders ||
                                                     account.allowedFolders.contains(configuration.sharedFolders[i].id));
}

void UserAccountDialog::onAccountSelected()
{
    showAccount(accounts.selectedRow());
}

void UserAccountDialog::onAddAccount()
{
    configuration.userAccounts->push_back(SharingConfiguration::UserAccount());
    fillAccounts();
    // The rows follow the vector, so the account just appended is in the last one. Its login cell
    // opens for typing at once.
    const int row = accounts.rowCount() - 1;
    accounts.selectRow(row);
    accounts.scrollToRow(row);
    accounts.editCell(row, kLoginColumn);
}

void UserAccountDialog::onRemoveAccount()
{
    // Read before fillAccounts, which drops the selection.
    const int row = accounts.selectedRow();
    const SharingConfiguration::UserAccount* account = selectedAccount();
    // The built-in account stays, whatever asked for its removal.
    if (!account || account->id == SharingConfiguration::masterAccountId)
        return;
    configuration.userAccounts->erase(configuration.userAccounts->begin() + row);
    fillAccounts();
    // Removing row 1 of three selects row 1 again, now the following account; removing row 2 gives
    // min(2, 1) = 1. With no account left the result is -1 and showAccount disables the controls.
    accounts.selectRow(std::min(row, static_cast<int>(configuration.userAccounts->size()) - 1));
    showAccount(accounts.selectedRow());
}

void UserAccountDialog::onClearPassword()
{
    const int row = accounts.selectedRow();
    SharingConfiguration::UserAccount* account = selectedAccount();
    if (!account)
        return;
    account->password = Foundation::String();
    fillAccounts();
    accounts.selectRow(row);
    // Called with the row kept from before the refill; it also turns "Clear Password" off, as
    // there is nothing left to clear.
    showAccount(row);
}

// Index 0 is "All Folders" and 1 is "Selected Folders", as passed by the constructor's handlers.
void UserAccountDialog::onAccessChanged(int index)
{
    SharingConfiguration::UserAccount* account = selectedAccount();
    if (!account)
        return;
    // The allowed folders stay either way, so "Selected Folders" shows the earlier choice again.
    account->accessAllFolders = index == 0;
    // Redraws the ticks: with one of two folders allowed, "All Folders" shows both ticked and
    // locked, and going back shows just the one.
    showAccount(accounts.selectedRow());
}

void UserAccountDialog::onFolderChecked(int row, bool checked)
{
    SharingConfiguration::UserAccount* account = selectedAccount();
    if (!account || row < 0 || row >= static_cast<int>(configuration.sharedFolders->size()))
        return;
    // Rights are kept by folder id rather than by row or display name, so renaming a folder or
    // changing the order leaves them valid.
    const Foundation::String& id = configuration.sharedFolders[static_cast<std::size_t>(row)].id;
    if (checked)
        account->allowedFolders.insert(id);
    else
        account->allowedFolders.erase(id);
}

// Returns false on every path, so the list does not keep the typed text; showAccountRow fills the
// cells from the account instead. Empty and repeated logins are accepted here and stopped only by
// the check in onSaveAndClose.
bool UserAccountDialog::onAccountEdited(int row, int column, const std::string& text)
{
    if (row < 0 || row >= static_cast<int>(configuration.userAccounts->size()))
        return false;
    SharingConfiguration::UserAccount& account = configuration.userAccounts[static_cast<std::size_t>(row)];
    if (column == kLoginColumn)
        account.userName = text;
    // The typed password never reaches the cell: only its hash, and an empty edit keeps the old one.
    else if (column == kPasswordColumn && !text.empty())
        account.password = Foundation::hashPassword(text);
    // The button belongs to the selected account, so an edit in another row must not change it.
    if (accounts.selectedRow() == row)
        clearPassword.setEnabled(!account.password.isEmpty());
    showAccountRow(account, row);
    return false;
}

// A failed check leaves the dialog open with all edits in place, and nothing is stored or
// announced.
void UserAccountDialog::onSaveAndClose()
{
    const std::string error = loginValidationError(configuration.userAccounts);
    if (!error.empty())
    {
        MessageBox::Request request;
        request.owner = this;
        request.title = "Validation Failed";
        request.text = error;
        request.buttons = MessageBox::Buttons::Ok;
        request.icon = MessageBox::Icon::Error;
        MessageBox::show(request);
        return;
    }
    configuration.save();
    ServerRequests::reloadSharingConfiguration();
    accept();
}

void UserAccountDialog::onCancel()
{
    // Replaces the edited accounts in memory with the stored ones before the dialog closes.
    configuration.load();
    cancel();
}

} // namespace Ombrik::Talveen::UI
