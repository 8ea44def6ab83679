#include "SharingPagesTestSupport.h"

#include "Platform/WindowKit/Frame.h"
#include "Server/Foundation/PasswordHash.h"
#include "Windows/MyrtaskServerUI/ChangeServerPassword.h"
#include "Windows/MyrtaskServerUI/UserAccountDialog.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WindowShots/VirtualDisplay.h"
#include "tests/support/WindowShots/WindowShots.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtk/gtk.h>

#include <regex>

using namespace Ombrik::Talveen;
using namespace Ombrik::Talveen::UI::Testing;
using Ombrik::Foundation::hashPassword;
using Ombrik::Platform::WindowKit::Frame;
using Ombrik::Platform::WindowKit::ListView;
using Ombrik::Platform::WindowKit::MessageBox;
using Ombrik::TestSupport::pumpFor;
using Model::SharingConfiguration;
using UI::ChangeServerPassword;
using UI::UserAccountDialog;

namespace {

// The one request expected after the account dialog has saved; cancelling it, or using the
// password dialog, must send none.
const char kReload[] = "ReloadSharingConfiguration";

// The width, height and colour count of a picture, by identify.
std::vector<int> identified(const std::string& picture)
{
    const std::string text = Ombrik::TestSupport::commandOutput("identify -format '%w %h %k' '" + picture + "'");
    std::smatch numbers;
    // Output that doesn't begin with three numbers, such as that of a failed command, gives an
    // empty vector. Callers must check for a size of 3 before they index it.
    if (!std::regex_search(text, numbers, std::regex("^(\\d+) (\\d+) (\\d+)")))
        return {};
    return {std::stoi(numbers[1]), std::stoi(numbers[2]), std::stoi(numbers[3])};
}

// The X server's size of a window, by xwininfo.
std::pair<int, int> xSize(unsigned long id)
{
    const std::string info = Ombrik::TestSupport::commandOutput("xwininfo -id " + std::to_string(id));
    std::smatch width;
    std::smatch height;
    // Both lines must be found, or the result is {0, 0}, which no expected size matches. The
    // capital W keeps the "Border width" line of xwininfo from matching.
    if (!std::regex_search(info, width, std::regex("Width: (\\d+)")) ||
        !std::regex_search(info, height, std::regex("Height: (\\d+)")))
        return {0, 0};
    return {std::stoi(width[1]), std::stoi(height[1])};
}

// Sets the box of a row of a list with check boxes as a click on it does.
void toggle(ListView& list, int row)
{
    // The check box is taken to be the first renderer of column 0. Emitting "toggled" only runs
    // the connected handlers, so the box changes just when the list handles the signal. In a flat
    // list the row number is also the tree path. The returned list belongs to the caller, but the
    // renderers in it don't, so only the list is freed.
    GtkTreeViewColumn* boxes = gtk_tree_view_get_column(list.view(), 0);
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(boxes));
    const std::string path = std::to_string(row);
    g_signal_emit_by_name(cells->data, "toggled", path.c_str());
    g_list_free(cells);
}

// Two shared folders and, beside "master" with a password, an account that sees only the
// second folder.
class AccountDialogsTest : public SharingPagesTest
{
protected:
    void SetUp() override
    {
        SharingPagesTest::SetUp();
        // A skip or a fatal failure in the base SetUp() returns only from that method, so it has
        // to be checked here before the rest of its set-up is relied on.
        if (IsSkipped() || HasFatalFailure())
            return;
        SharingConfiguration initial;
        for (const char* name : {"Movies", "Music"})
        {
            SharingConfiguration::SharedFolder shared;
            shared.displayName = name;
            shared.bookmark = Ombrik::Foundation::Bookmark::fromPath(folder(name), Ombrik::Foundation::String());
            initial.sharedFolders->push_back(shared);
        }
        // The ids are read from the configuration before it is written, so the tests can look up
        // by id the same folders that the dialog loads from the file.
        movies = initial.sharedFolders[0].id.str();
        music = initial.sharedFolders[1].id.str();
        // A new SharingConfiguration already holds an account at index 0, which serves as the
        // master. "kid" is added behind it at index 1 and gets no password, which the red cell
        // test depends on.
        initial.userAccounts[0].password = hashPassword("master secret");
        SharingConfiguration::UserAccount kid;
        kid.userName = "kid";
        kid.accessAllFolders = false;
        kid.allowedFolders.insert(music);
        initial.userAccounts->push_back(kid);
        initial.multiUserMode = true;
        writePrefs(initial);
        // Taken after writePrefs(), so that the bytes describe the file the dialogs will open.
        before = prefsBytes();
        keepPrefs();
        owner = std::make_unique<Frame>("Myrtask Server Preferences");
        gtk_window_set_default_size(GTK_WINDOW(owner->gtk()), 200, 100);
        owner->bringToFront();
        // Poco::TemporaryFile only reserves a name and removes what is there when destroyed, so
        // the directory for the pictures has to be created.
        shots.createDirectories();
    }

    std::vector<bool> checks(UserAccountDialog& dialog)
    {
        // Reads the boxes as the list shows them. With all folders allowed they are all checked,
        // whatever the account's own set of allowed folders holds.
        std::vector<bool> boxes;
        for (int row = 0; row < dialog.folderList().rowCount(); ++row)
            boxes.push_back(dialog.folderList().isChecked(row));
        return boxes;
    }

    std::string movies;
    std::string music;
    std::string before;
    std::unique_ptr<Frame> owner;
    Poco::TemporaryFile shots;
};

// The dialog shows the accounts of the file, keeps each account's allowed folders across the
// radio switches, never removes "master", and writes nothing when cancelled.
TEST_F(AccountDialogsTest, AccountDialogEditsACopyThatCancelDrops)
{
    UserAccountDialog dialog(owner.get());
    ListView& accounts = dialog.accountList();
    ASSERT_EQ(2, accounts.rowCount());
    EXPECT_EQ("Master", accounts.cell(0, 0));
    EXPECT_EQ("kid", accounts.cell(1, 0));
    // Column 1 is the password. Row 0 has one and row 1 has none, and the state of the clear
    // button follows the selected row in the same way.
    EXPECT_FALSE(accounts.isCellRed(0, 1));
    EXPECT_TRUE(accounts.isCellRed(1, 1)) << "no password, in red";
    EXPECT_EQ(0, accounts.selectedRow());
    EXPECT_FALSE(dialog.removeButton().isEnabled()) << "master stays";
    EXPECT_TRUE(dialog.clearPasswordButton().isEnabled());
    EXPECT_TRUE(dialog.allFoldersButton().isChecked());
    EXPECT_FALSE(dialog.folderList().isEnabled());
    // The master may use all folders, so each box is checked but the list is disabled: there is
    // nothing to choose.
    EXPECT_EQ((std::vector<bool>{true, true}), checks(dialog));
    EXPECT_EQ("Movies", dialog.folderList().cell(0, 0));

    accounts.selectRow(1);
    EXPECT_TRUE(dialog.removeButton().isEnabled());
    EXPECT_FALSE(dialog.clearPasswordButton().isEnabled());
    EXPECT_TRUE(dialog.selectedFoldersButton().isChecked());
    EXPECT_TRUE(dialog.folderList().isEnabled());
    EXPECT_EQ((std::vector<bool>{false, true}), checks(dialog));
    // All folders and back: the choice kept in the account shows again.
    gtk_button_clicked(GTK_BUTTON(dialog.allFoldersButton().gtk()));
    EXPECT_EQ((std::vector<bool>{true, true}), checks(dialog));
    EXPECT_FALSE(dialog.folderList().isEnabled());
    gtk_button_clicked(GTK_BUTTON(dialog.selectedFoldersButton().gtk()));
    EXPECT_EQ((std::vector<bool>{false, true}), checks(dialog));
    // The two toggles turn {false, true} into {true, false}. The account in the dialog's working
    // copy must follow at once, with Movies in its set and Music out of it, without waiting for a
    // save.
    toggle(dialog.folderList(), 0);
    toggle(dialog.folderList(), 1);
    EXPECT_EQ((std::vector<bool>{true, false}), checks(dialog));
    // This refers to an element of the dialog's own list, so it must not be used after the account
    // is removed further down.
    const SharingConfiguration::UserAccount& kid = dialog.sharing().userAccounts[1];
    EXPECT_FALSE(kid.accessAllFolders);
    EXPECT_TRUE(kid.allowedFolders.contains(movies));
    EXPECT_FALSE(kid.allowedFolders.contains(music));

    // Nothing selected: the right side and the buttons are off.
    accounts.selectRow(-1);
    EXPECT_FALSE(dialog.rightPanel().isEnabled());
    EXPECT_FALSE(dialog.folderList().isEnabled());
    EXPECT_FALSE(dialog.removeButton().isEnabled());
    EXPECT_FALSE(dialog.clearPasswordButton().isEnabled());
    accounts.selectRow(0);
    // Called directly because the button is disabled for this row. It shows that the handler
    // itself refuses to remove the master and does not rely on the button's state.
    dialog.onRemoveAccount();
    EXPECT_EQ(2, accounts.rowCount()) << "master is never removed";
    dialog.onClearPassword();
    EXPECT_TRUE(accounts.isCellRed(0, 1));
    EXPECT_FALSE(dialog.clearPasswordButton().isEnabled());
    accounts.selectRow(1);
    // With "kid" gone, the selection moves to the one row left instead of becoming empty.
    dialog.removeButton().click();
    EXPECT_EQ(1, accounts.rowCount());
    EXPECT_EQ(0, accounts.selectedRow());

    // Never smaller than 600 x 300, whatever size the window is given.
    dialog.centerOver(owner.get());
    // Has to be registered before runModal(), which doesn't return until the dialog closes.
    // Returning false asks for another try while the window is not mapped yet; true ends the
    // script.
    whenIdle([&] {
        if (!gtk_widget_get_mapped(dialog.gtk()))
            return false;
        const std::string id = std::to_string(Ombrik::TestSupport::windowId(dialog));
        // The command runs while events are pumped, because the dialog has to answer the resize.
        // The pause after it lets the new size settle before it is measured.
        EXPECT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool windowsize " + id + " 300 200"));
        pumpFor(300);
        const auto [width, height] = xSize(Ombrik::TestSupport::windowId(dialog));
        EXPECT_EQ(600, width);
        EXPECT_EQ(300, height);
        // A size above the minimum is taken as given, which shows that 600 x 300 is a lower limit
        // and not a fixed size.
        EXPECT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool windowsize " + id + " 700 450"));
        pumpFor(300);
        EXPECT_EQ(std::make_pair(700, 450), xSize(Ombrik::TestSupport::windowId(dialog)));
        dialog.cancelButton().click();
        return true;
    });
    EXPECT_FALSE(dialog.runModal());
    // The edits above, including the cleared password and the removed account, lived only in the
    // dialog's copy, so cancelling leaves the file as it was.
    expectPrefsUnchanged();
    expectNoMoreRequests(0);
}

// Logins and passwords edited in place: the password editor starts empty and hides what is
// typed, a typed password is stored as its hash, an empty edit keeps the old one; the logins
// are checked before anything is written.
TEST_F(AccountDialogsTest, AccountDialogEditsInPlaceAndValidatesBeforeSaving)
{
    UserAccountDialog dialog(owner.get());
    ListView& accounts = dialog.accountList();
    // The comparisons in this test need hashPassword() to give the same result for the same text
    // each time.
    const std::string masterHash = hashPassword("master secret").str();
    dialog.centerOver(owner.get());
    std::string picture;
    // Set only just before the last save, so a script that gave up early, for example because no
    // editor was found, can't pass for a complete one.
    bool scripted = false;
    whenIdle([&] {
        if (!gtk_widget_get_mapped(dialog.gtk()))
            return false;
        // The kid's password.
        accounts.selectRow(1);
        accounts.editCell(1, 1);
        GtkWidget* editor = editorOf(dialog.gtk());
        EXPECT_NE(nullptr, editor);
        if (!editor)
            return true;
        EXPECT_EQ(std::string(), gtk_entry_get_text(GTK_ENTRY(editor)));
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(editor)));
        gtk_entry_set_text(GTK_ENTRY(editor), "kid secret");
        // Return commits the edit, and the account in the working copy is updated right away, long
        // before the save.
        pressKey(editor, GDK_KEY_Return);
        EXPECT_EQ(hashPassword("kid secret"), dialog.sharing().userAccounts[1].password);
        EXPECT_EQ(hashPassword("kid secret").str(), accounts.cell(1, 1)) << "the cell holds the hash, never the text";
        EXPECT_FALSE(accounts.isCellRed(1, 1));
        EXPECT_TRUE(dialog.clearPasswordButton().isEnabled());
        // An empty edit keeps it.
        accounts.editCell(1, 1);
        editor = editorOf(dialog.gtk());
        pressKey(editor, GDK_KEY_Return);
        EXPECT_EQ(hashPassword("kid secret"), dialog.sharing().userAccounts[1].password);
        // A login edit keeps the password, and the login is taken as typed.
        accounts.editCell(0, 0);
        editor = editorOf(dialog.gtk());
        gtk_entry_set_text(GTK_ENTRY(editor), "Boss ");
        pressKey(editor, GDK_KEY_Return);
        // The trailing space is kept, and the password of the same row must not change with the
        // login.
        EXPECT_EQ("Boss ", dialog.sharing().userAccounts[0].userName.str());
        EXPECT_EQ(masterHash, dialog.sharing().userAccounts[0].password.str());

        // A new account opens its login editor; Escape leaves its login empty.
        dialog.addButton().click();
        EXPECT_EQ(2, accounts.selectedRow());
        EXPECT_TRUE(accounts.isEditing());
        editor = editorOf(dialog.gtk());
        EXPECT_NE(nullptr, editor);
        if (editor)
            pressKey(editor, GDK_KEY_Escape);
        EXPECT_TRUE(dialog.isVisible()) << "Escape ended the edit, not the dialog";
        // A new account starts with access to all folders and without a password, which is why its
        // clear button is off while the remove button is on.
        EXPECT_TRUE(dialog.sharing().userAccounts[2].accessAllFolders);
        EXPECT_TRUE(dialog.sharing().userAccounts[2].userName.isEmpty());
        EXPECT_EQ(2, accounts.selectedRow());
        EXPECT_TRUE(dialog.removeButton().isEnabled());
        EXPECT_FALSE(dialog.clearPasswordButton().isEnabled());
        picture = Ombrik::TestSupport::shootWindow(dialog, "UserAccountDialog", shots.path());

        // The empty login wins over a duplicate before it.
        accounts.editCell(1, 0);
        editor = editorOf(dialog.gtk());
        gtk_entry_set_text(GTK_ENTRY(editor), "Boss ");
        pressKey(editor, GDK_KEY_Return);
        dialog.saveButton().click();
        EXPECT_EQ(1u, boxes.size());
        // Naming the third account "guest" leaves only the duplicate, so the second save reports
        // that one.
        accounts.editCell(2, 0);
        editor = editorOf(dialog.gtk());
        gtk_entry_set_text(GTK_ENTRY(editor), "guest");
        pressKey(editor, GDK_KEY_Return);
        dialog.saveButton().click();
        EXPECT_EQ(2u, boxes.size());
        accounts.editCell(1, 0);
        editor = editorOf(dialog.gtk());
        // "boss " differs from "Boss " only in case and is accepted, so logins are compared with
        // case. The third save then passes and closes the dialog.
        gtk_entry_set_text(GTK_ENTRY(editor), "boss ");
        pressKey(editor, GDK_KEY_Return);
        EXPECT_EQ(before, prefsBytes()) << "nothing written while the logins fail";
        scripted = true;
        dialog.saveButton().click();
        return true;
    });
    EXPECT_TRUE(dialog.runModal());
    ASSERT_TRUE(scripted);
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ("Validation Failed", boxes[0].title);
    EXPECT_EQ("Login field may not be empty.", boxes[0].text);
    EXPECT_EQ(MessageBox::Icon::Error, boxes[0].icon);
    // The message box belongs to the dialog and not to the frame behind it.
    EXPECT_EQ(&dialog, boxes[0].owner);
    EXPECT_EQ("Login field must be unique. Two accounts can't have same login.", boxes[1].text);

    const Json::Value stored = prefsJson();
    ASSERT_EQ(3u, stored["userAccounts"].size());
    // The id stays "master" although the login is now "Boss ", so this account is told apart by
    // its id and not by its login.
    EXPECT_EQ("master", stored["userAccounts"][0]["id"].asString());
    EXPECT_EQ("Boss ", stored["userAccounts"][0]["userName"].asString());
    EXPECT_EQ(masterHash, stored["userAccounts"][0]["password"].asString());
    EXPECT_EQ("boss ", stored["userAccounts"][1]["userName"].asString());
    EXPECT_EQ(hashPassword("kid secret").str(), stored["userAccounts"][1]["password"].asString());
    EXPECT_EQ("guest", stored["userAccounts"][2]["userName"].asString());
    EXPECT_EQ("", stored["userAccounts"][2]["password"].asString());
    EXPECT_TRUE(stored["userAccounts"][2]["accessAllFolders"].asBool());
    EXPECT_EQ(2u, stored["sharedFolders"].size()) << "the rest of the file as read";
    EXPECT_TRUE(stored["multiUserMode"].asBool());
    // The two refused saves must not have sent anything: one reload for the one save that passed.
    EXPECT_EQ(std::vector<std::string>{kReload}, standIn->waitForMethods(1));

    ASSERT_FALSE(picture.empty());
    const std::vector<int> size = identified(picture);
    ASSERT_EQ(3u, size.size());
    // The picture can't be smaller than the dialog's minimum size. More than 16 colours means that
    // controls and text were drawn and not just a flat background.
    EXPECT_GE(size[0], 600);
    EXPECT_GE(size[1], 300);
    EXPECT_GT(size[2], 16);
}

// "Change" stores the hash of the text exactly as typed, or clears the password for an empty
// field; "Cancel" writes nothing. The dialog itself sends no request.
TEST_F(AccountDialogsTest, ServerPasswordDialogSetsOrClears)
{
    // Each row gives the text to type, the button to press and the password expected in the file.
    // For the cancelled row the stored value is not looked at.
    const struct
    {
        const char* name;
        const char* typed;
        bool change;
        std::string stored;
    } rows[] = {
        {"a password", "s3cret", true, hashPassword("s3cret").str()},
        {"one space, not trimmed", " ", true, hashPassword(" ").str()},
        {"an empty field", "", true, ""},
        {"cancelled", "never", false, ""},
    };
    std::string picture;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Repeated in each round because the round before may have changed the file. The cancelled
        // row is thus compared with what the third row left, not with the file from SetUp().
        keepPrefs();
        ChangeServerPassword dialog(owner.get());
        EXPECT_EQ("", dialog.title());
        EXPECT_EQ("", dialog.passwordField().text()) << "the old password is never shown";
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(dialog.passwordField().gtk())));
        EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(dialog.gtk())));
        dialog.centerOver(owner.get());
        whenIdle([&] {
            if (!gtk_widget_get_mapped(dialog.gtk()))
                return false;
            dialog.passwordField().setText(row.typed);
            // Only the first round takes a picture, after its text has been typed into the field.
            if (picture.empty())
                picture = Ombrik::TestSupport::shootWindow(dialog, "ChangeServerPassword", shots.path());
            (row.change ? dialog.changeButton() : dialog.cancelButton()).click();
            return true;
        });
        EXPECT_EQ(row.change, dialog.runModal());
        // This password has its own entry in the file, apart from those of the user accounts,
        // whose number is checked below.
        if (row.change)
            EXPECT_EQ(row.stored, prefsJson()["singleUserPassword"].asString());
        else
            expectPrefsUnchanged();
        EXPECT_EQ(2u, prefsJson()["userAccounts"].size()) << "the rest of the file as read";
    }
    // Checked once after the loop, so it covers the three changes as well as the cancelled round.
    expectNoMoreRequests(0);
    ASSERT_FALSE(picture.empty());
    const std::vector<int> size = identified(picture);
    // identified() may return an empty vector, so the size is asserted before its elements are
    // read.
    ASSERT_EQ(3u, size.size());
    EXPECT_GT(size[0], 200);
    EXPECT_GT(size[2], 16);
}

} // namespace
