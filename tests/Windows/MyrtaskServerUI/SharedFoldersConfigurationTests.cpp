#include "SharingPagesTestSupport.h"

#include "Platform/WindowKit/Frame.h"
#include "Windows/MyrtaskServerUI/SharedFoldersConfiguration.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WindowShots/VirtualDisplay.h"
#include "tests/support/WindowShots/WindowShots.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtk/gtk.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace Ombrik::Talveen;
using namespace Ombrik::Talveen::UI::Testing;
using Ombrik::Platform::WindowKit::Frame;
using Ombrik::Platform::WindowKit::MessageBox;
using Ombrik::TestSupport::pumpFor;
using UI::SharedFoldersConfiguration;

namespace {

// The second test compares the whole call list with copies of this name, so a call of another
// method fails it as well as a missing one.
const char kReload[] = "ReloadSharingConfiguration";

class SharedFoldersPageTest : public SharingPagesTest
{
protected:
    void SetUp() override
    {
        SharingPagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Model::SharingConfiguration initial;
        Model::SharingConfiguration::SharedFolder series;
        series.displayName = "Series";
        series.bookmark = Ombrik::Foundation::Bookmark::fromPath(folder("Series"), Ombrik::Foundation::String());
        initial.sharedFolders->push_back(series);
        // Saved from an object that the page never sees, so the "Series" row can reach the page
        // only through the file.
        writePrefs(initial);

        frame = std::make_unique<Frame>("Myrtask Server Preferences");
        page = std::make_unique<SharedFoldersConfiguration>(frame.get(), &configuration);
        frame->setLayout("sY[s%]", {page.get()});
        gtk_window_set_default_size(GTK_WINDOW(frame->gtk()), 600, 320);
        frame->bringToFront();
        // GTK gives a widget a width of 1 until its first allocation, so a larger one shows that
        // the layout has run before the list is initialized.
        ASSERT_TRUE(Ombrik::TestSupport::pumpUntil([&] { return page->folderList().clientWidth() > 1; }));
        page->initializeList();
    }

    // Column 0 holds the display name and column 1 the path, both from the top row down; a list
    // without rows gives an empty vector.
    std::vector<std::string> column(int index)
    {
        std::vector<std::string> cells;
        for (int row = 0; row < page->folderList().rowCount(); ++row)
            cells.push_back(page->folderList().cell(row, index));
        return cells;
    }

    // Reads the file anew on each call, not the page's configuration, so it proves what was saved.
    // A missing or null "sharedFolders" gives no names.
    std::vector<std::string> storedNames()
    {
        std::vector<std::string> names;
        const Json::Value stored = prefsJson();
        for (const Json::Value& entry : stored["sharedFolders"])
            names.push_back(entry["displayName"].asString());
        return names;
    }

    // The page gets raw pointers to the configuration and the frame. Members are destroyed in
    // reverse order, so the page goes first; keep it declared last.
    Model::SharingConfiguration configuration;
    std::unique_ptr<Frame> frame;
    std::unique_ptr<SharedFoldersConfiguration> page;
};

// Disabled until the state feed connects; then the rows come from the file, and a
// disconnection disables the page again without refreshing it.
TEST_F(SharedFoldersPageTest, EnabledOnlyWhileConnected)
{
    EXPECT_FALSE(page->isEnabled());
    EXPECT_FALSE(page->folderList().isEnabled());
    EXPECT_FALSE(page->addButton().isEnabled());
    EXPECT_FALSE(page->removeButton().isEnabled());
    EXPECT_EQ(0, page->folderList().rowCount());
    EXPECT_EQ("* Folders with same Display Name will be merged together.\nYou can double click on Display Name to edit it.",
              page->footnoteLabel().text());

    page->onServerConnected();
    EXPECT_TRUE(page->isEnabled());
    EXPECT_TRUE(page->addButton().isEnabled());
    EXPECT_FALSE(page->removeButton().isEnabled()) << "nothing selected after a reload";
    EXPECT_EQ(std::vector<std::string>{"Series"}, column(0));
    EXPECT_EQ(std::vector<std::string>{folder("Series")}, column(1));

    page->onServerDisconnected();
    // Loading first keeps the other settings, and only the folder list is emptied. Rows read again
    // from this file would be gone, so "Series" in the list shows that they were not.
    Model::SharingConfiguration changed;
    changed.load();
    changed.sharedFolders->clear();
    writePrefs(changed);
    EXPECT_FALSE(page->isEnabled());
    EXPECT_FALSE(page->folderList().isEnabled());
    EXPECT_FALSE(page->addButton().isEnabled());
    EXPECT_FALSE(page->removeButton().isEnabled());
    EXPECT_EQ(std::vector<std::string>{"Series"}, column(0)) << "the rows stay as they were";
    expectNoMoreRequests(0);
}

// Every change writes "Sharing.prefs" and then asks the server to reload it.
TEST_F(SharedFoldersPageTest, AddDropRemoveAndRenameEachSaveAndReload)
{
    page->onServerConnected();
    // The number of reloads expected since SetUp, raised by one in each call of the lambda below.
    std::size_t requests = 0;
    auto expectSavedAndReloaded = [&](const std::vector<std::string>& names) {
        EXPECT_EQ(names, storedNames());
        EXPECT_EQ(names, column(0));
        // The names are compared before this wait, so the page must have saved by the time its
        // handler returns. The full list comes back: after the third change it must be exactly
        // three reloads.
        const std::vector<std::string> methods = standIn->waitForMethods(++requests);
        EXPECT_EQ(std::vector<std::string>(requests, kReload), methods);
    };

    // Add through the chooser: the folder's last component names it, and it is selected.
    chosenFolders.push_back(folder("Movies"));
    page->addButton().click();
    EXPECT_EQ(std::vector<std::string>{"Select Directory"}, chooserTitles);
    expectSavedAndReloaded({"Series", "Movies"});
    EXPECT_EQ(folder("Movies"), page->folderList().cell(1, 1));
    EXPECT_EQ(1, page->folderList().selectedRow());
    struct stat info{};
    ASSERT_EQ(0, ::stat(prefsPath().c_str(), &info));
    // The mask drops the file type bits of st_mode; 0600 leaves reading and writing to the owner
    // alone.
    EXPECT_EQ(0600u, info.st_mode & 0777) << "the file holds password hashes";
    EXPECT_TRUE(page->removeButton().isEnabled());
    // The same folder again gives a second entry with an id of its own.
    chosenFolders.push_back(folder("Movies"));
    page->onAdd();
    expectSavedAndReloaded({"Series", "Movies", "Movies"});
    const Json::Value stored = prefsJson()["sharedFolders"];
    EXPECT_NE(stored[1]["id"].asString(), stored[2]["id"].asString());
    EXPECT_FALSE(stored[1]["id"].asString().empty());

    // Cancelling the chooser does nothing; a choice without a local path is refused.
    page->onAdd();
    chosenFolders.push_back("sftp://host/home/me");
    page->onAdd();
    // One box after two calls of onAdd: the cancelled one showed none. Neither raises the request
    // count, so a reload sent by mistake shows up in the final expectNoMoreRequests at the latest.
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Adding of directories failed", boxes[0].title);
    EXPECT_EQ("This directory can't be added!", boxes[0].text);
    EXPECT_EQ(MessageBox::Icon::Error, boxes[0].icon);
    EXPECT_EQ(MessageBox::Buttons::Ok, boxes[0].buttons);
    EXPECT_EQ(frame.get(), boxes[0].owner);
    EXPECT_EQ(3u, storedNames().size());

    // A drop with a file in it adds nothing; folders are added in drop order, the last selected.
    std::ofstream(home() + "/Media/clip.mp4") << "x";
    // The file comes last, after two good folders, so the unchanged count of 3 shows that the
    // whole drop is refused and not just the entries from the bad one on.
    page->folderList().dropUris({uriOf(folder("Music")), uriOf(folder("Books")), uriOf(home() + "/Media/clip.mp4")});
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ("You can drop only directories", boxes[1].text);
    EXPECT_EQ("Adding of directories failed", boxes[1].title);
    EXPECT_EQ(3u, storedNames().size());
    page->folderList().dropUris({uriOf(folder("Music")), "file:///dev/null"});
    EXPECT_EQ(3u, boxes.size()) << "a device is no folder";
    EXPECT_EQ(3u, storedNames().size());
    page->folderList().dropUris({uriOf(folder("Music")), uriOf(folder("Books")), uriOf(folder("Audio books"))});
    // Three folders in one drop cost a single save and reload: the request count goes from 2 to 3.
    expectSavedAndReloaded({"Series", "Movies", "Movies", "Music", "Books", "Audio books"});
    EXPECT_EQ(5, page->folderList().selectedRow());

    // Renamed in place: the text is stored as typed, an empty one too; the rows stay.
    page->folderList().editCell(0, 0);
    GtkWidget* editor = editorOf(frame->gtk());
    ASSERT_NE(nullptr, editor);
    EXPECT_EQ(std::string("Series"), gtk_entry_get_text(GTK_ENTRY(editor)));
    gtk_entry_set_text(GTK_ENTRY(editor), "");
    pressKey(editor, GDK_KEY_Return);
    pumpFor(20);
    expectSavedAndReloaded({"", "Movies", "Movies", "Music", "Books", "Audio books"});
    page->folderList().editCell(1, 0);
    editor = editorOf(frame->gtk());
    ASSERT_NE(nullptr, editor);
    gtk_entry_set_text(GTK_ENTRY(editor), " Films ");
    pressKey(editor, GDK_KEY_Return);
    pumpFor(20);
    // The spaces around the name survive in both the file and the cell, so nothing trims the typed
    // text.
    expectSavedAndReloaded({"", " Films ", "Movies", "Music", "Books", "Audio books"});
    // Escape changes nothing and sends nothing; the path column is not editable.
    page->folderList().editCell(2, 0);
    editor = editorOf(frame->gtk());
    ASSERT_NE(nullptr, editor);
    gtk_entry_set_text(GTK_ENTRY(editor), "never");
    pressKey(editor, GDK_KEY_Escape);
    pumpFor(20);
    page->folderList().editCell(2, 1);
    EXPECT_FALSE(page->folderList().isEditing());
    EXPECT_EQ("Movies", page->folderList().cell(2, 0));

    Poco::TemporaryFile shots;
    // TemporaryFile only reserves a name, so the directory is made here; its destructor removes it
    // with the picture inside.
    Poco::File(shots.path()).createDirectories();
    page->folderList().selectRow(3);
    const std::string picture = Ombrik::TestSupport::shootWindow(*frame, "SharedFoldersConfiguration", shots.path());
    ASSERT_FALSE(picture.empty());
    // ImageMagick prints width, height and the number of distinct colours. A window that drew
    // nothing would have one colour or few, hence the check for more than 16.
    const std::string identified = Ombrik::TestSupport::commandOutput("identify -format '%w %h %k' '" + picture + "'");
    std::smatch size;
    ASSERT_TRUE(std::regex_search(identified, size, std::regex("^(\\d+) (\\d+) (\\d+)"))) << identified;
    EXPECT_EQ(gtk_widget_get_allocated_width(frame->gtk()), std::stoi(size[1]));
    EXPECT_EQ(gtk_widget_get_allocated_height(frame->gtk()), std::stoi(size[2]));
    EXPECT_GE(std::stoi(size[1]), 600);
    EXPECT_GT(std::stoi(size[3]), 16) << "not one colour";

    // Removing the last row selects the new last one; the middle one, the row that follows.
    page->folderList().selectRow(5);
    page->removeButton().click();
    expectSavedAndReloaded({"", " Films ", "Movies", "Music", "Books"});
    // Row 5 of six is gone, so five rows remain and the last of them has index 4.
    EXPECT_EQ(4, page->folderList().selectedRow());
    page->folderList().selectRow(1);
    page->onRemove();
    expectSavedAndReloaded({"", "Movies", "Music", "Books"});
    // The index stays at 1 while " Films " goes, so "Movies" from row 2 has moved up into the
    // selection.
    EXPECT_EQ(1, page->folderList().selectedRow());
    EXPECT_EQ(folder("Movies"), page->folderList().cell(1, 1));
    const std::vector<std::vector<std::string>> steps = {{"", "Music", "Books"}, {"", "Books"}, {""}};
    // Starting from four rows with row 1 selected, "Movies" and then "Music" go and the next row
    // moves up to 1. "Books" is then the last row, so its removal moves the selection back to 0.
    const int selected[] = {1, 1, 0};
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        page->onRemove();
        expectSavedAndReloaded(steps[i]);
        EXPECT_EQ(selected[i], page->folderList().selectedRow());
    }
    page->onRemove();
    expectSavedAndReloaded({});
    EXPECT_EQ(-1, page->folderList().selectedRow());
    EXPECT_FALSE(page->removeButton().isEnabled()) << "nothing left to remove";
    // With no selection this must neither save nor send: the total stays at the eleven reloads
    // counted so far.
    page->onRemove();
    expectNoMoreRequests(requests);
}

} // namespace
