/*
 * Checks a list view where its content meets the outside: secrets on screen and in accessibility,
 * keys in a dialog, destruction in the middle of an edit, and dropped URIs. Masking is proved by
 * comparing pixels of a screenshot with a plain column that holds the text expected to show. The
 * dialog test acts from a timer, because the modal loop blocks the test body. The drag test moves
 * the X server's real pointer with an outside tool while this process keeps its main loop running
 * as both source and target.
 */
#include "WindowKitTestSupport.h"

#include "Platform/WindowKit/Dialog.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/ListView.h"
#include "tests/support/WindowShots/WindowShots.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <atk/atk.h>
#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

using namespace Ombrik::Platform::WindowKit;
using Ombrik::TestSupport::pumpFor;
using Ombrik::TestSupport::pumpUntil;

namespace {

class ListViewTest : public Testing::KitTest
{
};

// Two different secrets of 64 characters each. The run of equal letters makes a leaked piece easy
// to find, as the search for "AAAA" below does.
const std::string kHashA(64, 'A');
const std::string kHashB = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The pixels of a rectangle of the image, row by row.
std::string pixelsOf(cairo_surface_t* image, const GdkRectangle& area)
{
    // A row of the image may be padded beyond its pixels, so each row is found through the stride.
    // At 4 bytes a pixel, x 10 and width 3 mean bytes 40 to 51 of a row.
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    std::string pixels;
    for (int y = area.y; y < area.y + area.height; ++y)
        pixels.append(reinterpret_cast<const char*>(data + y * stride + area.x * 4), static_cast<std::size_t>(area.width) * 4);
    return pixels;
}

// A password cell shows the mask, or its empty text, whatever secret it holds: its picture is
// that of a plain cell holding the mask, it hands only the mask to accessibility, and
// type-ahead search never looks at it.
TEST_F(ListViewTest, ShowsOnlyTheMask)
{
    Frame frame("Password cells");
    // The fifth field is the text shown for an empty secret. The plain column beside it holds what
    // each secret should look like.
    ListView secrets({{"Password", 160, true, true, "no password"}, {"Plain", 160}});
    secrets.addRow({"", "no password"});
    secrets.addRow({kHashA, ListView::kPasswordMask});
    secrets.addRow({kHashB, ListView::kPasswordMask});
    frame.setLayout("Y[s%]", {&secrets});
    gtk_window_set_default_size(GTK_WINDOW(frame.gtk()), 340, 160);

    Poco::TemporaryFile folder;
    Poco::File(folder.path()).createDirectories();
    const std::string path = Ombrik::TestSupport::shootWindow(frame, "PasswordCells", folder.path());
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(kHashA, secrets.cell(1, 0)) << "the program keeps the stored text";

    // Cell areas relative to the bin window, moved to window coordinates.
    GtkTreeView* view = secrets.view();
    // Takes row and column and returns the cell in coordinates of the whole window, which are
    // those of the screenshot. Only x and y are converted; width and height stay as the tree view
    // gave them.
    auto area = [&](int row, int column) {
        GtkTreePath* at = gtk_tree_path_new_from_indices(row, -1);
        GdkRectangle cell{};
        gtk_tree_view_get_cell_area(view, at, gtk_tree_view_get_column(view, column), &cell);
        gtk_tree_path_free(at);
        int x = 0;
        int y = 0;
        // Two steps are needed: out of the scrolled bin window below the headers into the view,
        // then from the view into the frame.
        gtk_tree_view_convert_bin_window_to_widget_coords(view, cell.x, cell.y, &x, &y);
        gtk_widget_translate_coordinates(GTK_WIDGET(view), frame.gtk(), x, y, &cell.x, &cell.y);
        return cell;
    };
    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(image));
    // Each secret's picture is the picture of the plain cell beside it, cut to the same width.
    for (int row = 0; row < 3; ++row)
    {
        SCOPED_TRACE(row);
        GdkRectangle secret = area(row, 0);
        GdkRectangle plain = area(row, 1);
        ASSERT_GT(secret.height, 0);
        // Both get the smaller width, since byte strings of different lengths could never be
        // equal: 160 and 158 both become 158.
        plain.width = secret.width = std::min(secret.width, plain.width);
        const std::string secretPixels = pixelsOf(image, secret);
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print thousands of raw pixel bytes
        // on a failure.
        EXPECT_TRUE(secretPixels == pixelsOf(image, plain)) << "the cell shows only its mask or its empty text";
        // Looks for a byte that does not occur in the first pixel. A cell of one flat colour has
        // none, so two blank cells cannot pass as equal.
        EXPECT_NE(std::string::npos, secretPixels.find_first_not_of(secretPixels.substr(0, 4))) << "something is drawn";
    }
    cairo_surface_destroy(image);

    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(view));
    ASSERT_TRUE(ATK_IS_TABLE(accessible));
    for (int row = 0; row < 3; ++row)
    {
        // Returns a new reference, which is released at the end of each round.
        AtkObject* cell = atk_table_ref_at(ATK_TABLE(accessible), row, 0);
        ASSERT_NE(nullptr, cell);
        ASSERT_TRUE(ATK_IS_TEXT(cell));
        gchar* text = atk_text_get_text(ATK_TEXT(cell), 0, -1);
        const std::string told = text ? text : "";
        g_free(text);
        // Row 0 has the empty secret and tells its replacement text; rows 1 and 2 hold different
        // secrets and tell the same mask.
        EXPECT_EQ(row > 0 ? ListView::kPasswordMask : std::string("no password"), told);
        // A cell may have no name, and strstr must not be given null.
        EXPECT_EQ(nullptr, std::strstr(atk_object_get_name(cell) ? atk_object_get_name(cell) : "", "AAAA"));
        g_object_unref(cell);
    }
    // The number is a column of the tree model and not of the view, which has only two columns
    // here.
    EXPECT_EQ(3, gtk_tree_view_get_search_column(view)) << "type-ahead searches the plain column";

    ListView onlySecrets({{"Password", 160, true, true}});
    // With nothing but secrets to search, type-ahead is switched off altogether.
    EXPECT_FALSE(gtk_tree_view_get_enable_search(onlySecrets.view()));
    EXPECT_EQ(-1, gtk_tree_view_get_search_column(onlySecrets.view()));
}

// Escape in an in-place editor of a dialog ends the edit; the dialog stays. The next Escape
// cancels the dialog.
TEST_F(ListViewTest, EscapeInAnEditorOfADialogCancelsTheEditOnly)
{
    Frame owner("owner");
    Dialog dialog("Accounts", &owner);
    ListView list({{"Login", 160, true}});
    list.addRow({"alpha"});
    int cancels = 0;
    list.onEditCancelled([&](int, int) { ++cancels; });
    dialog.setLayout("Y[s%]", {&list});
    gtk_window_set_default_size(GTK_WINDOW(dialog.gtk()), 200, 120);

    // Shared between the test body and the timer. It points at locals of the test, which stay
    // alive because runModal returns only after the dialog has ended.
    struct Steps
    {
        Dialog* dialog;
        ListView* list;
        int* cancels;
        bool editorEscaped = false;
        bool stillOpen = false;
    } steps{&dialog, &list, &cancels};
    // Sends one Escape with a window reference, hardware code and device of its own, as GTK
    // expects of a key event. It runs no main loop, so the effects checked right after it must
    // have happened at once.
    auto press = [](GtkWidget* widget) {
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        event->key.keyval = GDK_KEY_Escape;
        event->key.send_event = TRUE;
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Escape,
                                              &keys, &count) && count > 0)
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(widget, event);
        gdk_event_free(event);
    };
    // The timer callback has to convert to a plain C function and so cannot capture; a static
    // pointer is reachable without a capture.
    static void (*pressEscape)(GtkWidget*) = press;
    // Runs every 100 ms in the dialog's loop. It waits until the dialog is on screen, then opens
    // the editor and sends the first Escape, and on the next run sends the second Escape and
    // stops.
    g_timeout_add(100, [](gpointer data) -> gboolean {
        auto* s = static_cast<Steps*>(data);
        if (!s->editorEscaped)
        {
            if (!gtk_widget_get_mapped(s->dialog->gtk()))
                return G_SOURCE_CONTINUE;
            s->list->editCell(0, 0);
            // To the window, which hands the key to the focused editor first.
            pressEscape(s->dialog->gtk());
            s->editorEscaped = true;
            // Noted now, between the two keys, because after runModal the dialog is closed in
            // either case.
            s->stillOpen = s->dialog->isVisible() && !s->list->isEditing() && *s->cancels == 1;
            return G_SOURCE_CONTINUE;
        }
        pressEscape(s->dialog->gtk());
        return G_SOURCE_REMOVE;
    }, &steps);
    // The second Escape ends the dialog with the answer for cancel.
    EXPECT_FALSE(dialog.runModal());
    EXPECT_TRUE(steps.editorEscaped);
    EXPECT_TRUE(steps.stillOpen);
    // Still one: the Escape that closed the dialog did not report another cancelled edit.
    EXPECT_EQ(1, cancels);
}

// A drop from code reaches the handler as a real one does; an empty one does not.
TEST_F(ListViewTest, DropsFromCodeReachTheHandler)
{
    ListView list({{"Folder", 160}});
    std::vector<std::vector<std::string>> drops;
    // No handler is set yet, so this drop goes nowhere and must not be delivered later.
    list.dropUris({"file:///tmp"});
    list.acceptUriDrops([&](const std::vector<std::string>& uris) { drops.push_back(uris); });
    list.dropUris({});
    list.dropUris({"file:///tmp", "file:///srv"});
    // Of the three drops only the last counts: the first came before the handler and the second
    // was empty.
    ASSERT_EQ(1u, drops.size());
    EXPECT_EQ((std::vector<std::string>{"file:///tmp", "file:///srv"}), drops[0]);
}

} // namespace

namespace {

// A list destroyed while a cell is open for editing (a dialog closed over an open editor)
// ends the edit without telling anyone.
TEST_F(ListViewTest, DestroyedWhileEditing)
{
    Frame frame("list");
    auto list = std::make_unique<ListView>(std::vector<ListView::Column>{{"Login", 160, true}});
    list->addRow({"alpha"});
    int notified = 0;
    // Either handler raises the same counter, so an ending of whatever kind would show.
    list->onEdited([&](int, int, const std::string&) { return ++notified > 0; });
    list->onEditCancelled([&](int, int) { ++notified; });
    frame.setLayout("Y[s%]", {list.get()});
    frame.bringToFront();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(list->view())); }));
    list->editCell(0, 0);
    ASSERT_TRUE(list->isEditing());
    // Destroyed while the frame still shows it and the editor has the focus; losing that focus
    // would otherwise count as a commit.
    list.reset();
    // Gives callbacks left waiting in the main loop the chance to run, so that a late notification
    // would be caught too.
    pumpFor(20);
    EXPECT_EQ(0, notified);
}

} // namespace

namespace {

// A real drag of "text/uri-list" from another widget, driven by the pointer of the X server,
// reaches the drop handler with the URIs in their order.
TEST_F(ListViewTest, DraggedUrisArrive)
{
    // The shell's exit status tells whether the tool is there; without it the test is skipped and
    // does not fail.
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    Frame frame("drag and drop");
    Testing::Block source(120, 120);
    ListView list({{"Folder", 160}});
    std::vector<std::vector<std::string>> drops;
    list.acceptUriDrops([&](const std::vector<std::string>& uris) { drops.push_back(uris); });
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    // An event box has a window of its own for the pointer to press on, so the drag starts there
    // and not on the block that only gives it its place.
    GtkWidget* handle = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source.gtk()), handle);
    gtk_widget_set_size_request(handle, 120, 120);
    gtk_widget_show(handle);
    gtk_drag_source_set(handle, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    // The plus turns the lambda into a plain function pointer, which the cast in G_CALLBACK needs.
    auto give = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        // The list ends with null, as GTK expects. The escaped blank shows that URIs arrive as
        // sent, without decoding.
        const gchar* uris[] = {"file:///srv/Movies", "file:///srv/Music%20videos", nullptr};
        gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
    };
    g_signal_connect(handle, "drag-data-get", G_CALLBACK(give), nullptr);
    frame.setLayout("X[%, s%]", {&source, &list}, {10, 10, 10});
    gtk_window_set_default_size(GTK_WINDOW(frame.gtk()), 360, 160);
    frame.bringToFront();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(list.view())); }));
    pumpFor(100);

    // Finds the middle of a widget in screen coordinates, which the pointer tool works in.
    auto centre = [](GtkWidget* widget) {
        int x = 0;
        int y = 0;
        gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
        GtkAllocation box{};
        gtk_widget_get_allocation(widget, &box);
        // A widget without its own window lies inside its parent's, so its offset there is added.
        // With origin 100, 50 and a box at 10, 10 of 120 by 120, the centre is 170, 120.
        if (!gtk_widget_get_has_window(widget))
        {
            x += box.x;
            y += box.y;
        }
        return std::make_pair(x + box.width / 2, y + box.height / 2);
    };
    const auto [fromX, fromY] = centre(handle);
    const auto [toX, toY] = centre(GTK_WIDGET(list.view()));
    // The move of 20 pixels with the button down passes GTK's drag threshold and starts the drag.
    // The last small move gives the list another motion to answer before the button is let go, and
    // the pauses leave time for the messages between source and target.
    const std::string path = "xdotool mousemove " + std::to_string(fromX) + " " + std::to_string(fromY) +
                             " sleep 0.2 mousedown 1 sleep 0.2 mousemove " + std::to_string(fromX + 20) + " " +
                             std::to_string(fromY) + " sleep 0.2 mousemove " + std::to_string(toX) + " " +
                             std::to_string(toY) + " sleep 0.3 mousemove " + std::to_string(toX + 3) + " " +
                             std::to_string(toY + 3) + " sleep 0.3 mouseup 1";
    // The main loop must keep running meanwhile, since this process has to answer for both ends of
    // the drag.
    ASSERT_EQ(0, Ombrik::TestSupport::runWhilePumping(path));
    // The data is fetched from the source after the button is released, so the drop can arrive
    // later than the tool ends.
    ASSERT_TRUE(pumpUntil([&] { return !drops.empty(); }, 5000)) << "no drop arrived";
    EXPECT_EQ((std::vector<std::string>{"file:///srv/Movies", "file:///srv/Music%20videos"}), drops[0]);
}

} // namespace
