#include "SharingPagesTestSupport.h"

#include "Platform/WindowKit/Frame.h"
#include "Server/Foundation/PasswordHash.h"
#include "Windows/MyrtaskServerUI/UserAccountsConfiguration.h"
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
using Ombrik::Platform::WindowKit::MessageBox;
using Model::SharingConfiguration;
using UI::UserAccountsConfiguration;

namespace {

const char kReload[] = "ReloadSharingConfiguration";
const char kInvalidate[] = "InvalidatePasswords";

class UserAccountsPageTest : public SharingPagesTest
{
protected:
    void SetUp() override
    {
        SharingPagesTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be looked for here before any window is made.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The file gets default content before the page exists, so that every test starts in
        // single-user mode with no password set.
        SharingConfiguration initial;
        writePrefs(initial);
        frame = std::make_unique<Frame>("Myrtask Server Preferences");
        page = std::make_unique<UserAccountsConfiguration>(frame.get(), &configuration);
        frame->setLayout("sY[s%]", {page.get()});
        gtk_window_set_default_size(GTK_WINDOW(frame->gtk()), 520, 200);
        frame->bringToFront();
        // The pictures and the allocated width need a window that is really on the display, so the
        // event loop runs until the page is mapped.
        ASSERT_TRUE(Ombrik::TestSupport::pumpUntil([&] { return gtk_widget_get_mapped(page->gtk()); }));
        shots.createDirectories();
    }

    // Which mode the page shows, and the status.
    void expectMode(bool multi, const char* status)
    {
        // Exactly one mode's buttons may be visible at a time. The status text is compared in
        // multi-user mode too, where its label is hidden but keeps its text; the invalidate button
        // belongs to both modes.
        EXPECT_EQ(!multi, page->singleUserButton().isChecked());
        EXPECT_EQ(multi, page->multiUserButton().isChecked());
        EXPECT_EQ(!multi, page->changePasswordButton().isVisible());
        EXPECT_EQ(!multi, page->passwordStatusLabel().isVisible());
        EXPECT_EQ(multi, page->configureAccountsButton().isVisible());
        EXPECT_EQ(status, page->passwordStatusLabel().text());
        EXPECT_TRUE(page->invalidateButton().isVisible());
    }

    void shoot(const std::string& name)
    {
        const std::string picture = Ombrik::TestSupport::shootWindow(*frame, name, shots.path());
        ASSERT_FALSE(picture.empty());
        // ImageMagick prints width, height and the number of distinct colours. The width must
        // equal the frame's allocated width, and more than 16 colours rules out a blank picture.
        const std::string text = Ombrik::TestSupport::commandOutput("identify -format '%w %h %k' '" + picture + "'");
        std::smatch numbers;
        ASSERT_TRUE(std::regex_search(text, numbers, std::regex("^(\\d+) (\\d+) (\\d+)"))) << text;
        EXPECT_EQ(gtk_widget_get_allocated_width(frame->gtk()), std::stoi(numbers[1]));
        EXPECT_GT(std::stoi(numbers[3]), 16) << "not one colour";
    }

    // Fills in the server-password dialog the page opens and ends it with the button.
    void answerPasswordDialog(const std::string& typed, const std::string& button)
    {
        // Must be called before the dialog is opened. The callback answers false while the dialog
        // is not yet mapped and true once it has pressed the button. It holds copies of both
        // strings because it runs after this function has returned.
        whenIdle([typed, button] {
            GtkWidget* dialog = findWindow("");
            if (!dialog || !gtk_widget_get_mapped(dialog))
                return false;
            gtk_entry_set_text(GTK_ENTRY(findEntry(dialog)), typed.c_str());
            gtk_button_clicked(GTK_BUTTON(findButton(dialog, button)));
            return true;
        });
    }

    // Members are destroyed in reverse order: the page goes before the frame and the
    // configuration, to both of which it was given pointers.
    SharingConfiguration configuration;
    std::unique_ptr<Frame> frame;
    std::unique_ptr<UserAccountsConfiguration> page;
    Poco::TemporaryFile shots;
};

// Disabled until connected; the mode switch saves, reloads and shows the other buttons.
TEST_F(UserAccountsPageTest, ModesShowTheirButtons)
{
    // Until the server is connected, the page and each of its controls must be disabled, whichever
    // mode they belong to.
    EXPECT_FALSE(page->isEnabled());
    for (Ombrik::Platform::WindowKit::Widget* control :
         std::initializer_list<Ombrik::Platform::WindowKit::Widget*>{&page->singleUserButton(), &page->multiUserButton(),
                                                                     &page->changePasswordButton(), &page->configureAccountsButton(),
                                                                     &page->passwordStatusLabel(), &page->invalidateButton()})
        EXPECT_FALSE(control->isEnabled());
    page->onServerConnected();
    EXPECT_TRUE(page->isEnabled());
    EXPECT_TRUE(page->invalidateButton().isEnabled());
    expectMode(false, "Server password is not set");
    shoot("UserAccountsConfiguration-single");

    gtk_button_clicked(GTK_BUTTON(page->multiUserButton().gtk()));
    expectMode(true, "Server password is not set");
    EXPECT_TRUE(prefsJson()["multiUserMode"].asBool());
    // One click on the mode button must give exactly one reload request, sent along with the saved
    // file.
    EXPECT_EQ(std::vector<std::string>{kReload}, standIn->waitForMethods(1));
    shoot("UserAccountsConfiguration-multi");

    // The page shows what the file holds when it connects again.
    page->onServerDisconnected();
    EXPECT_FALSE(page->multiUserButton().isEnabled());
    // Changes the file while the page is disconnected. The page must go on showing multi-user mode
    // until onServerConnected reads the file again, which the two expectMode calls on either side
    // of it check.
    SharingConfiguration changed;
    changed.load();
    changed.multiUserMode = false;
    changed.singleUserPassword = hashPassword("x");
    writePrefs(changed);
    expectMode(true, "Server password is not set");
    page->onServerConnected();
    expectMode(false, "Server password is set");
    // Calls the handler directly to go back to multi-user mode. The hash written behind the page
    // must survive this save, and the second reload brings the total to two.
    page->onModeChanged(1);
    EXPECT_EQ(hashPassword("x").str(), prefsJson()["singleUserPassword"].asString()) << "switching keeps the password";
    EXPECT_EQ(2u, standIn->waitForMethods(2).size());
}

// The server password dialog: "Change" is followed by a reload request, "Cancel" by none, and
// the page refreshes either way.
TEST_F(UserAccountsPageTest, ServerPasswordChangesAndCancels)
{
    page->onServerConnected();
    // A single blank counts as a password: its hash is stored and the status changes to set.
    answerPasswordDialog(" ", "Change");
    page->changePasswordButton().click();
    expectMode(false, "Server password is set");
    EXPECT_EQ(hashPassword(" ").str(), prefsJson()["singleUserPassword"].asString());
    EXPECT_EQ(std::vector<std::string>{kReload}, standIn->waitForMethods(1));

    // While the dialog is open the file changes behind it; Cancel still refreshes the page.
    whenIdle([] {
        GtkWidget* dialog = findWindow("");
        if (!dialog || !gtk_widget_get_mapped(dialog))
            return false;
        // Clears the stored password behind the open dialog. If Cancel skipped the refresh, the
        // page would still say that a password is set; if Cancel saved, the file would change and
        // a second reload would follow.
        SharingConfiguration behind;
        behind.load();
        behind.singleUserPassword = "";
        behind.save();
        gtk_button_clicked(GTK_BUTTON(findButton(dialog, "Cancel")));
        return true;
    });
    page->onChangeServerPassword();
    expectMode(false, "Server password is not set");
    expectNoMoreRequests(1);

    // An empty entry is stored as an empty string, not as the hash of one, so the status reads
    // "not set". It is still a change and sends the second reload.
    answerPasswordDialog("", "Change");
    page->onChangeServerPassword();
    expectMode(false, "Server password is not set");
    EXPECT_EQ("", prefsJson()["singleUserPassword"].asString());
    EXPECT_EQ(2u, standIn->waitForMethods(2).size());
}

// The account dialog opened from the page; after it closes the window's configuration is read
// again. A cancelled dialog sends nothing.
TEST_F(UserAccountsPageTest, AccountDialogFromThePage)
{
    page->onServerConnected();
    gtk_button_clicked(GTK_BUTTON(page->multiUserButton().gtk()));
    ASSERT_EQ(1u, standIn->waitForMethods(1).size());
    // Empties the accounts in memory only. The one account found after the dialog closes can
    // therefore only have come from the file.
    configuration.userAccounts->clear();
    keepPrefs();
    whenIdle([] {
        GtkWidget* dialog = findWindow("User Accounts");
        if (!dialog || !gtk_widget_get_mapped(dialog))
            return false;
        // Adds an account and then cancels, so the dialog has an edit to throw away; neither the
        // file nor the request count may change.
        gtk_button_clicked(GTK_BUTTON(findButton(dialog, "Add")));
        gtk_button_clicked(GTK_BUTTON(findButton(dialog, "Cancel")));
        return true;
    });
    page->configureAccountsButton().click();
    expectPrefsUnchanged();
    EXPECT_EQ(1u, configuration.userAccounts->size()) << "read again from the file";
    expectNoMoreRequests(1);
}

// "Invalidate" asks first, No being the default; only Yes sends the request.
TEST_F(UserAccountsPageTest, InvalidateAsksFirst)
{
    page->onServerConnected();
    page->invalidateButton().click();
    // No answer has been queued for this first box, so it is only recorded, and the check for zero
    // requests shows that nothing is sent without a Yes.
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Confirmation", boxes[0].title);
    EXPECT_EQ("This will cause all devices to forget stored passwords. Are you sure?", boxes[0].text);
    EXPECT_EQ(MessageBox::Buttons::YesNo, boxes[0].buttons);
    EXPECT_EQ(MessageBox::Answer::No, boxes[0].defaultAnswer) << "Enter answers No";
    EXPECT_EQ(MessageBox::Icon::Question, boxes[0].icon);
    EXPECT_EQ(frame.get(), boxes[0].owner);
    expectNoMoreRequests(0);

    // Queued before the handler runs, because the box takes its answer while the handler is still
    // busy.
    answers.push_back(MessageBox::Answer::Yes);
    page->onInvalidatePasswords();
    EXPECT_EQ(std::vector<std::string>{kInvalidate}, standIn->waitForMethods(1));
}

} // namespace
