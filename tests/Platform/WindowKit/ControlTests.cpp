/*
 * Drives the window controls as a user would, with clicks, keys, focus changes and close requests,
 * and checks which handlers run and what the controls hold afterwards. Input is mostly built as
 * GDK events and handed straight to a widget, after which the main loop may need to run for the
 * effects to show. The list editing tests share a fixture that records commits and cancellations.
 * Modal dialogs and message boxes block their caller, so their answers come from callbacks
 * installed beforehand. The last test draws the controls together and examines the picture and the
 * X server's account of the window.
 */
#include "WindowKitTestSupport.h"

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/Application.h"
#include "Platform/WindowKit/CheckBox.h"
#include "Platform/WindowKit/Dialog.h"
#include "Platform/WindowKit/Entry.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Label.h"
#include "Platform/WindowKit/ListView.h"
#include "Platform/WindowKit/MessageBox.h"
#include "Platform/WindowKit/Tabs.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WindowShots/WindowShots.h"

#include <Poco/TemporaryFile.h>
#include <Poco/File.h>

#include <gtk/gtk.h>

#include <regex>

using namespace Ombrik::Platform::WindowKit;
using Ombrik::TestSupport::pumpFor;
using Ombrik::TestSupport::pumpUntil;

namespace {

class ControlTest : public Testing::KitTest
{
};

TEST_F(ControlTest, BoxesSetFromCodeDoNotFireTheirHandlers)
{
    CheckBox box("&Check");
    int toggles = 0;
    box.onToggle([&](bool) { ++toggles; });
    box.setChecked(true);
    box.setChecked(false);
    EXPECT_EQ(0, toggles);
    // Emits the button's own clicked signal, the path a user's click takes, and so goes past
    // setChecked.
    gtk_button_clicked(GTK_BUTTON(box.gtk()));
    EXPECT_EQ(1, toggles) << "the user's click does";
    EXPECT_TRUE(box.isChecked());

    RadioButton first("&First");
    // Passing the first button puts both in one group, where checking one clears the other.
    RadioButton second("&Second", &first);
    int selections = 0;
    first.onSelect([&] { ++selections; });
    second.onSelect([&] { ++selections; });
    second.setChecked(true);
    // Clears the second button as a side effect, and that change too must stay silent.
    first.setChecked(true);
    EXPECT_EQ(0, selections);
    EXPECT_FALSE(second.isChecked());
    gtk_button_clicked(GTK_BUTTON(second.gtk()));
    // The click turns one button on and the other off, yet only the one gaining the selection
    // reports.
    EXPECT_EQ(1, selections);

    Entry entry;
    int changes = 0;
    entry.onChange([&] { ++changes; });
    entry.setText("from code");
    EXPECT_EQ(0, changes);
    EXPECT_EQ("from code", entry.text());
}

// The in-place editing cycle of a list: a double click or editCell opens the cell; Enter and
// a lost focus commit; Escape cancels; the password cell stays masked.
class ListEditingTest : public ControlTest
{
protected:
    void SetUp() override
    {
        ControlTest::SetUp();
        // A skip in the base SetUp returns from that function only, so without this check the
        // widgets would be built after the test was already skipped.
        if (IsSkipped())
            return;
        // After title and width come the editable and the password flag; the third column leaves
        // both out and cannot be edited. The last argument adds a column of check boxes in front,
        // which shifts the view's column numbers by one.
        list = std::make_unique<ListView>(
            std::vector<ListView::Column>{{"Name", 120, true, false}, {"Password", 120, true, true}, {"Fixed", 80}}, true);
        // Gives the tests a second place for the keyboard focus.
        other = std::make_unique<Entry>();
        frame = std::make_unique<Frame>("list");
        frame->setLayout("Y[s%, %]", {list.get(), other.get()});
        gtk_window_set_default_size(GTK_WINDOW(frame->gtk()), 400, 200);
        list->addRow({"alpha", "secret", "x"});
        list->addRow({"beta", "hidden", "y"});
        // Each commit is kept as row:column=text, so "1:0=gamma" is the first text column of the
        // second row.
        list->onEdited([this](int row, int column, const std::string& text) {
            commits.push_back(std::to_string(row) + ":" + std::to_string(column) + "=" + text);
            return true;
        });
        list->onEditCancelled([this](int, int) { ++cancels; });
        frame->bringToFront();
        // Cell areas and the windows that events need exist only once the view is on screen.
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(list->view())); }));
        pumpFor(50);
    }

    // The open cell editor is found through the focus, which it takes when it opens. The other
    // entry is left out since it is no editor, so null means that no cell editor has the focus.
    GtkWidget* editingEntry()
    {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(frame->gtk()));
        return focus && GTK_IS_ENTRY(focus) && focus != other->gtk() ? focus : nullptr;
    }

    void key(GtkWidget* widget, guint keyval)
    {
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        // The event owns a reference to its window and drops it in gdk_event_free, so one has to
        // be added here.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        event->key.keyval = keyval;
        event->key.send_event = TRUE;
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        // GTK looks up key bindings through the hardware code as well as the key value, so the
        // code is taken from the current keymap. A key that is not on the keymap keeps code 0.
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count) && count > 0)
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
        // GTK asks an input event for its device, and an event made by hand has none until one is
        // set.
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(widget, event);
        gdk_event_free(event);
        // Lets work that the key put off to the main loop finish before the caller checks
        // anything.
        pumpFor(20);
    }

    void doubleClick(int row, int column)
    {
        GtkTreeView* view = list->view();
        GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
        GdkRectangle cell{};
        // Columns are counted without the check box column, so column 0 here is the view's column
        // 1.
        gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, column + 1), &cell);
        gtk_tree_path_free(path);
        GdkEvent* event = gdk_event_new(GDK_2BUTTON_PRESS);
        // The cell area is measured in the bin window, the part below the headers, and the tree
        // view takes row clicks from that window only.
        event->button.window = GDK_WINDOW(g_object_ref(gtk_tree_view_get_bin_window(view)));
        // Aims at the middle of the cell: x 30 and width 120 give 90.
        event->button.x = cell.x + cell.width / 2;
        event->button.y = cell.y + cell.height / 2;
        event->button.button = 1;
        event->button.send_event = TRUE;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(GTK_WIDGET(view), event);
        gdk_event_free(event);
        pumpFor(20);
    }

    std::unique_ptr<ListView> list;
    std::unique_ptr<Entry> other;
    std::unique_ptr<Frame> frame;
    std::vector<std::string> commits;
    int cancels = 0;
};

TEST_F(ListEditingTest, DoubleClickThenEnterCommits)
{
    doubleClick(1, 0);
    ASSERT_TRUE(list->isEditing());
    GtkWidget* entry = editingEntry();
    ASSERT_NE(nullptr, entry);
    // The editor opens with the present text of the cell, which also proves that the click hit the
    // intended row.
    EXPECT_EQ(std::string("beta"), gtk_entry_get_text(GTK_ENTRY(entry)));
    gtk_entry_set_text(GTK_ENTRY(entry), "gamma");
    key(entry, GDK_KEY_Return);
    EXPECT_FALSE(list->isEditing());
    EXPECT_EQ(std::vector<std::string>{"1:0=gamma"}, commits);
    // The list stores the new text itself; the handler only recorded it and returned true.
    EXPECT_EQ("gamma", list->cell(1, 0));
    EXPECT_EQ(0, cancels);
}

TEST_F(ListEditingTest, FocusLeavingCommits)
{
    list->editCell(0, 0);
    GtkWidget* entry = editingEntry();
    ASSERT_NE(nullptr, entry);
    gtk_entry_set_text(GTK_ENTRY(entry), "delta");
    gtk_widget_grab_focus(other->gtk());
    // GTK tells the old focus widget by itself only while the window has the keyboard focus, which
    // a test window may lack. The event is therefore sent by hand as well, and the edit must still
    // commit exactly once.
    GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
    focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(entry)));
    focus->focus_change.in = FALSE;
    gtk_widget_send_focus_change(entry, focus);
    gdk_event_free(focus);
    pumpFor(20);
    EXPECT_FALSE(list->isEditing());
    EXPECT_EQ(std::vector<std::string>{"0:0=delta"}, commits);
    EXPECT_EQ("delta", list->cell(0, 0));
    EXPECT_EQ(0, cancels);
}

TEST_F(ListEditingTest, EscapeCancels)
{
    list->editCell(0, 0);
    GtkWidget* entry = editingEntry();
    ASSERT_NE(nullptr, entry);
    gtk_entry_set_text(GTK_ENTRY(entry), "never");
    key(entry, GDK_KEY_Escape);
    EXPECT_FALSE(list->isEditing());
    EXPECT_TRUE(commits.empty());
    // Exactly one cancellation: closing the editor takes the focus away too, and that must count
    // neither as a commit nor as a second cancel.
    EXPECT_EQ(1, cancels);
    EXPECT_EQ("alpha", list->cell(0, 0));
}

TEST_F(ListEditingTest, PasswordCellStaysMasked)
{
    list->editCell(0, 1);
    GtkWidget* entry = editingEntry();
    ASSERT_NE(nullptr, entry);
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
    EXPECT_EQ(std::string(), gtk_entry_get_text(GTK_ENTRY(entry))) << "the editor starts empty, without the secret";
    gtk_entry_set_text(GTK_ENTRY(entry), "changed");
    key(entry, GDK_KEY_Return);
    EXPECT_EQ(std::vector<std::string>{"0:1=changed"}, commits);
    // The cell returns the real text to the program; only the display is masked.
    EXPECT_EQ("changed", list->cell(0, 1));
    // A column that is not editable does not open.
    list->editCell(0, 2);
    EXPECT_FALSE(list->isEditing());
}

using Ombrik::TestSupport::pressKey;

TEST_F(ControlTest, EntryKeysAndFocusReachTheirHandlers)
{
    Frame frame("entry");
    Entry entry;
    Entry next;
    // Set before any text, so the 16 characters given below are cut to their first four, "long".
    entry.setMaxLength(4);
    frame.setLayout("Y[%, %]", {&entry, &next});
    frame.bringToFront();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(entry.gtk()); }));
    std::vector<std::string> seen;
    entry.onEscape([&] { seen.push_back("escape"); });
    entry.onEnter([&] { seen.push_back("enter"); });
    entry.onTab([&] { seen.push_back("tab"); });
    entry.onFocusLeave([&] { seen.push_back("left"); });
    entry.setText("longer than four");
    EXPECT_EQ("long", entry.text()) << "the maximum length holds for code too";
    gtk_widget_grab_focus(entry.gtk());
    pressKey(entry.gtk(), GDK_KEY_Escape);
    pressKey(entry.gtk(), GDK_KEY_Return);
    pressKey(entry.gtk(), GDK_KEY_Tab);
    GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
    focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(entry.gtk())));
    focus->focus_change.in = FALSE;
    gtk_widget_send_focus_change(entry.gtk(), focus);
    gdk_event_free(focus);
    // The exact list proves the order and also that no handler ran twice, for example on the Tab
    // and again on the focus event.
    EXPECT_EQ((std::vector<std::string>{"escape", "enter", "tab", "left"}), seen);
}

// A modal dialog ends with accept, cancel, Escape or its close box, and a frame centres itself
// in the work area.
TEST_F(ControlTest, DialogsEndWithTheirAnswer)
{
    Frame owner("owner");
    const struct
    {
        const char* name;
        // What the simulated user does to the open dialog; it runs from a timer while runModal
        // waits.
        std::function<void(Dialog&)> end;
        bool accepted;
    } rows[] = {
        {"accept", [](Dialog& d) { d.accept(); }, true},
        {"cancel", [](Dialog& d) { d.cancel(); }, false},
        {"Escape", [](Dialog& d) { pressKey(d.gtk(), GDK_KEY_Escape); }, false},
        {"close box", [](Dialog& d) {
             // A delete event is what GTK receives when the window manager's close box is pressed,
             // and it goes through GTK's main dispatcher as a real one would.
             GdkEvent* event = gdk_event_new(GDK_DELETE);
             event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d.gtk())));
             gtk_main_do_event(event);
             gdk_event_free(event);
         },
         false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Dialog dialog("Change Server Password", &owner);
        Label text("Password:");
        dialog.setLayout("X[%]", {&text});
        EXPECT_FALSE(dialog.countsAsOpen());
        auto end = row.end;
        Dialog* shown = &dialog;
        // The timer has to be set before runModal, which does not return until the dialog ends. It
        // fires once, 50 ms later, inside the dialog's own loop.
        guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, 50, [](gpointer data) -> gboolean {
            auto* step = static_cast<std::pair<std::function<void(Dialog&)>, Dialog*>*>(data);
            step->first(*step->second);
            return G_SOURCE_REMOVE;
        }, new std::pair<std::function<void(Dialog&)>, Dialog*>(end, shown), [](gpointer data) {
            // The source owns the pair and GLib calls this when the source is removed, so the
            // copied function and the pointer stay valid until the step has run.
            delete static_cast<std::pair<std::function<void(Dialog&)>, Dialog*>*>(data);
        });
        (void)source;
        EXPECT_EQ(row.accepted, dialog.runModal());
        EXPECT_FALSE(dialog.isVisible());
    }

    Frame centred("centred", false);
    Label content("content");
    centred.setLayout("X[%]", {&content});
    gtk_window_set_default_size(GTK_WINDOW(centred.gtk()), 200, 100);
    centred.centerOver();
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(centred.gtk()), &x, &y);
    // With a work area of 1280 by 800 at the origin, a frame of 200 by 100 belongs at x 540 and y
    // 350. The tolerance of 1 allows for rounding.
    const Rect area = Application::workArea();
    EXPECT_NEAR(area.x + (area.width - 200) / 2, x, 1);
    EXPECT_NEAR(area.y + (area.height - 100) / 2, y, 1);
}

TEST_F(ControlTest, MessageBoxesAnswerWithTheirDefaultButton)
{
    using Answer = MessageBox::Answer;
    using Buttons = MessageBox::Buttons;
    // YesNo and RetryCancel each appear with both of their answers as the default, so a box that
    // always activated its first button would fail.
    const struct
    {
        Buttons buttons;
        MessageBox::Icon icon;
        Answer defaultAnswer;
    } rows[] = {
        {Buttons::YesNo, MessageBox::Icon::Warning, Answer::No},
        {Buttons::YesNo, MessageBox::Icon::Question, Answer::Yes},
        {Buttons::RetryCancel, MessageBox::Icon::Error, Answer::Retry},
        {Buttons::RetryCancel, MessageBox::Icon::Error, Answer::Cancel},
        {Buttons::Ok, MessageBox::Icon::Information, Answer::Ok},
    };
    // Enter in the shown box.
    MessageBox::setPresenterForTesting([](void* dialog) {
        // The activation is put off to an idle call, so that it runs from the main loop once the
        // box is waiting for its answer and not while it is still being presented.
        g_idle_add([](gpointer shown) -> gboolean {
            gtk_window_activate_default(GTK_WINDOW(shown));
            return G_SOURCE_REMOVE;
        }, dialog);
    });
    for (const auto& row : rows)
    {
        SCOPED_TRACE(static_cast<int>(row.defaultAnswer));
        EXPECT_EQ(row.defaultAnswer, MessageBox::show({nullptr, "Warning", "Go on?", row.buttons, row.icon, row.defaultAnswer}));
    }
    // The presenter and the answerers below are set for the whole process, so each is taken away
    // again before other code shows a box.
    MessageBox::setPresenterForTesting(nullptr);

    // A test's answerer stands in for the user.
    MessageBox::setAnswerer([](const MessageBox::Request& request) {
        // Any other text gets Cancel, so the expected Retry proves that the request reached the
        // answerer unchanged.
        return request.text == "Retry?" ? Answer::Retry : Answer::Cancel;
    });
    EXPECT_EQ(Answer::Retry, MessageBox::show({nullptr, "t", "Retry?", Buttons::RetryCancel}));
    MessageBox::setAnswerer(nullptr);
    // Building the answer from the start folder shows that the folder was passed through.
    FolderChooser::setAnswerer([](const std::string&, const std::string& start) { return start + "/chosen"; });
    EXPECT_EQ("/tmp/chosen", FolderChooser::choose(nullptr, "Add Folder", "/tmp"));
    FolderChooser::setAnswerer(nullptr);
}

// One of each control in a frame, written as a picture and read back.
TEST_F(ControlTest, FrameWithEveryControlIsDrawn)
{
    Frame frame("Every control");
    Label plain("Plain label");
    Label bold("Bold label", Label::Bold);
    Label red("Red label", Label::Red);
    // Styles are flags and can be combined.
    Label larger("Larger bold", Label::LargerBold | Label::Centred);
    Button button("&Button");
    CheckBox check("&Check box");
    check.setChecked(true);
    RadioButton radioA("Radio &A");
    RadioButton radioB("Radio &B", &radioA);
    Entry entry;
    entry.setText("entry text");
    Entry password;
    password.setText("secret");
    // Switched on after the text is set, so masking has to apply to text already in the entry.
    password.setPassword(true);
    ListView list({{"Name", 100}, {"Path", 160}}, true);
    list.addRow({"Movies", "/home/movies"});
    // Row and column, counted without the check boxes: this is the path of the first row.
    list.setCellRed(0, 1, true);
    list.setChecked(0, true);
    ProgressBar progress;
    progress.setFraction(0.4);
    Tabs tabs;
    Label pageOne("First page");
    Label pageTwo("Second page");
    tabs.addPage("One", pageOne);
    tabs.addPage("Two", pageTwo);
    // Both labels get one common width, so whatever follows them in a row starts at the same
    // place.
    Label::equalWidths({&plain, &bold});
    // The 13 places take the 13 widgets in order. The two tab pages are not among them, because
    // the tabs already hold them.
    frame.setLayout("Y[X[%, %, s%], %, X[%, %, %, %], X[%, s%], s%, %, s%]",
                    {&plain, &bold, &red, &larger, &button, &check, &radioA, &radioB, &entry, &password, &list, &progress,
                     &tabs},
                    {6, 4, 4});
    gtk_window_set_default_size(GTK_WINDOW(frame.gtk()), 480, 400);

    Poco::TemporaryFile folder;
    // The temporary file object only picks a name and deletes what is there at the end, so the
    // folder has to be made here.
    Poco::File(folder.path()).createDirectories();
    const std::string path = Ombrik::TestSupport::shootWindow(frame, "EveryControl", folder.path());
    ASSERT_FALSE(path.empty());
    // Prints width, height and the number of different colours in the picture.
    const std::string identified = Ombrik::TestSupport::commandOutput("identify -format '%w %h %k' '" + path + "'");
    std::smatch match;
    // Checked before the numbers are used, so an error text from the tool fails here with its
    // output shown instead of breaking the conversions.
    ASSERT_TRUE(std::regex_search(identified, match, std::regex("^(\\d+) (\\d+) (\\d+)"))) << identified;
    EXPECT_EQ(480, std::stoi(match[1]));
    EXPECT_EQ(400, std::stoi(match[2]));
    EXPECT_GT(std::stoi(match[3]), 16) << "not one colour";

    // The X server's own view agrees.
    const unsigned long id = Ombrik::TestSupport::windowId(frame);
    const std::string info = Ombrik::TestSupport::commandOutput("xwininfo -id " + std::to_string(id));
    EXPECT_NE(std::string::npos, info.find("Map State: IsViewable")) << info;
    EXPECT_NE(std::string::npos, info.find("Width: 480")) << info;
}

} // namespace
