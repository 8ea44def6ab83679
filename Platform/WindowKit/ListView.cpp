/*
 * Shows a flat table in a GTK tree view inside a scrolled window, with optional check boxes, red
 * cells, masked password columns and in-place editing. The list store holds the data, and the cell
 * methods read and write it directly, while renderers decide how it looks. An edit starts in
 * editCell, is recorded in the shared editing state and ends in finishEditing, whichever signal
 * reports the end first. Column numbers taken by the public methods leave out the check box
 * column, so they are shifted when a view column is needed.
 */
#include "Platform/WindowKit/ListView.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace Ombrik::Platform::WindowKit {

namespace {

// The store has this column even without check boxes, so the positions of the text columns do not
// depend on them.
constexpr int kCheckColumn = 0;

// Carries the list and a column number through GTK's single data pointer. Each one is allocated
// for one callback and deleted by that callback's destroy function.
struct CellContext
{
    ListView* view;
    int column;
};

// The caller frees the path; -1 ends GTK's list of indices.
GtkTreePath* pathOf(int row)
{
    return gtk_tree_path_new_from_indices(row, -1);
}

// Turns a renderer's path text into a row: "3" gives 3, and text that is not a path gives -1. Rows
// have no children, so the first index is enough.
int rowOf(const gchar* pathText)
{
    GtkTreePath* path = gtk_tree_path_new_from_string(pathText);
    const int row = path && gtk_tree_path_get_depth(path) > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
    if (path)
        gtk_tree_path_free(path);
    return row;
}

} // namespace

ListView::ListView(std::vector<Column> columnList, bool checkBoxes)
    : Widget(gtk_scrolled_window_new(nullptr, nullptr)), columns(std::move(columnList)), withCheckBoxes(checkBoxes)
{
    // The check flag comes first, then a text and a red flag for each column. Two columns give
    // boolean, string, boolean, string, boolean, so the second column's text is at 3 and its red
    // flag at 4; textColumn and redColumn have to agree with this order.
    std::vector<GType> types{G_TYPE_BOOLEAN};
    for (std::size_t i = 0; i < columns.size(); ++i)
    {
        types.push_back(G_TYPE_STRING);
        types.push_back(G_TYPE_BOOLEAN);
    }
    store = gtk_list_store_newv(static_cast<gint>(types.size()), types.data());
    tree = GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store)));
    // The view holds its own reference, which keeps the store alive for as long as the view uses
    // it.
    g_object_unref(store);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(gtk()), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(gtk()), GTK_WIDGET(tree));
    gtk_widget_show(GTK_WIDGET(tree));

    if (checkBoxes)
    {
        GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
        toggleRenderer = toggle;
        gtk_tree_view_insert_column_with_attributes(tree, -1, "", toggle, "active", kCheckColumn, nullptr);
        g_signal_connect(toggle, "toggled", G_CALLBACK(+[](GtkCellRendererToggle*, gchar* path, gpointer list) {
                             auto* self = static_cast<ListView*>(list);
                             const int row = rowOf(path);
                             if (row < 0)
                                 return;
                             // The toggle renderer only reports the click and leaves the model
                             // alone, so the new state has to be stored here. It is stored before
                             // the handler runs, so isChecked already agrees with the value passed
                             // on.
                             const bool checked = !self->isChecked(row);
                             self->setChecked(row, checked);
                             if (self->checkToggled)
                                 self->checkToggled(row, checked);
                         }),
                         this);
    }
    for (std::size_t i = 0; i < columns.size(); ++i)
    {
        const int index = static_cast<int>(i);
        GtkCellRenderer* text = gtk_cell_renderer_text_new();
        // The colour is fixed for the whole renderer; the row's red flag, bound to
        // "foreground-set" below, decides whether it applies.
        g_object_set(text, "foreground", "red", nullptr);
        // Kept in column order, because editCell and finishEditing look renderers up by column
        // number.
        renderers.push_back(text);
        GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes(
            columns[i].title.c_str(), text, "text", textColumn(index), "foreground-set", redColumn(index), nullptr);
        gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_fixed_width(column, columns[i].width);
        gtk_tree_view_column_set_resizable(column, TRUE);
        // This function runs after the "text" attribute has been applied and replaces the real
        // text with the mask, or with the column's emptyText when there is none. The store keeps
        // the real text.
        if (columns[i].password)
            gtk_tree_view_column_set_cell_data_func(
                column, text,
                [](GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter, gpointer data) {
                    auto* context = static_cast<CellContext*>(data);
                    gchar* value = nullptr;
                    gtk_tree_model_get(model, iter, textColumn(context->column), &value, -1);
                    const bool empty = !value || !*value;
                    // GTK hands out a copy of the string, so it is freed once its emptiness is
                    // known.
                    g_free(value);
                    g_object_set(cell, "text",
                                 empty ? context->view->columns[static_cast<std::size_t>(context->column)].emptyText.c_str()
                                       : kPasswordMask,
                                 nullptr);
                },
                new CellContext{this, index}, [](gpointer data) { delete static_cast<CellContext*>(data); });
        gtk_tree_view_append_column(tree, column);

        // A second context, since the one above is deleted by the column and this one by the
        // signal connection.
        auto* context = new CellContext{this, index};
        g_signal_connect_data(
            text, "editing-started", G_CALLBACK(+[](GtkCellRenderer*, GtkCellEditable* editable, gchar*, gpointer data) {
                auto* cell = static_cast<CellContext*>(data);
                ListView* self = cell->view;
                // Remembered so that the focus handler can tell the current editor from an earlier
                // one.
                self->editing.entry = GTK_WIDGET(editable);
                if (GTK_IS_ENTRY(editable))
                {
                    if (self->columns[static_cast<std::size_t>(cell->column)].password)
                    {
                        // An invisible entry refuses copy and cut; it starts without the mask.
                        gtk_entry_set_visibility(GTK_ENTRY(editable), FALSE);
                        gtk_entry_set_input_purpose(GTK_ENTRY(editable), GTK_INPUT_PURPOSE_PASSWORD);
                        gtk_entry_set_text(GTK_ENTRY(editable), "");
                    }
                    // Runs before the renderer's own handler, which takes a lost focus for a
                    // cancel: here it commits.
                    g_signal_connect(editable, "focus-out-event",
                                     G_CALLBACK(+[](GtkWidget* entry, GdkEvent*, gpointer list) -> gboolean {
                                         auto* view = static_cast<ListView*>(list);
                                         // An entry whose edit has already finished no longer
                                         // matches, so its late loss of focus commits nothing.
                                         if (view->editing.entry == entry)
                                             view->finishEditing(true, gtk_entry_get_text(GTK_ENTRY(entry)));
                                         // Lets the renderer's own handler go on to close the
                                         // editor; the cancel it reports then finds no open edit
                                         // and is ignored.
                                         return FALSE;
                                     }),
                                     self);
                }
            }),
            context, [](gpointer data, GClosure*) { delete static_cast<CellContext*>(data); }, GConnectFlags(0));
        // The path argument is not needed: the row and column come from the editing state set by
        // editCell.
        g_signal_connect(text, "edited", G_CALLBACK(+[](GtkCellRendererText*, gchar*, gchar* value, gpointer list) {
                             static_cast<ListView*>(list)->finishEditing(true, value ? value : "");
                         }),
                         this);
        g_signal_connect(text, "editing-canceled", G_CALLBACK(+[](GtkCellRenderer*, gpointer list) {
                             static_cast<ListView*>(list)->finishEditing(false, "");
                         }),
                         this);
    }

    // Type-ahead search compares the model's text: never a password column's.
    gtk_tree_view_set_search_column(tree, -1);
    // Search stays off when every column is a password column; otherwise the first other column is
    // used.
    gtk_tree_view_set_enable_search(tree, FALSE);
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (!columns[i].password)
        {
            gtk_tree_view_set_search_column(tree, textColumn(static_cast<int>(i)));
            gtk_tree_view_set_enable_search(tree, TRUE);
            break;
        }

    g_signal_connect(tree, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer list) -> gboolean {
                         // Only a double click of the primary button is handled here; all other
                         // presses go on to GTK.
                         if (event->type != GDK_2BUTTON_PRESS || event->button != 1)
                             return FALSE;
                         auto* self = static_cast<ListView*>(list);
                         GtkTreePath* path = nullptr;
                         GtkTreeViewColumn* column = nullptr;
                         if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(widget), static_cast<gint>(event->x),
                                                            static_cast<gint>(event->y), &path, &column, nullptr, nullptr))
                             return FALSE;
                         const int row = gtk_tree_path_get_indices(path)[0];
                         gtk_tree_path_free(path);
                         GList* all = gtk_tree_view_get_columns(GTK_TREE_VIEW(widget));
                         int index = g_list_index(all, column);
                         g_list_free(all);
                         // With check boxes, a double click on the first text column finds view
                         // position 1, which becomes 0; one on the check boxes becomes -1 and is
                         // left to GTK.
                         if (self->withCheckBoxes)
                             --index;
                         if (index < 0 || !self->columns[static_cast<std::size_t>(index)].editable)
                             return FALSE;
                         self->editCell(row, index);
                         // Keeps GTK from also acting on the double click after the editor has
                         // opened.
                         return TRUE;
                     }),
                     this);
    // Unlike the check box handler, this one also runs when selectRow changes the selection.
    g_signal_connect(gtk_tree_view_get_selection(tree), "changed", G_CALLBACK(+[](GtkTreeSelection*, gpointer list) {
                         auto* self = static_cast<ListView*>(list);
                         if (self->selectionChanged)
                             self->selectionChanged();
                     }),
                     this);
}

ListView::~ListView()
{
    // GTK cancels an open edit while it destroys the view, after this object's members are gone.
    std::vector<gpointer> notifiers(renderers.begin(), renderers.end());
    // Null without check boxes, as the entry below is without an open edit; the loop skips nulls.
    notifiers.push_back(toggleRenderer);
    notifiers.push_back(tree);
    notifiers.push_back(gtk_tree_view_get_selection(tree));
    notifiers.push_back(editing.entry);
    for (gpointer notifier : notifiers)
        if (notifier)
            g_signal_handlers_disconnect_by_data(notifier, this);
    editing = Editing{};
}

// Missing cells become empty and surplus ones are ignored. The row starts unchecked and not red,
// and its index is returned: the fourth row added to an empty list gives 3.
int ListView::addRow(const std::vector<std::string>& cells)
{
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    for (std::size_t i = 0; i < columns.size(); ++i)
        gtk_list_store_set(store, &iter, textColumn(static_cast<int>(i)), i < cells.size() ? cells[i].c_str() : "",
                           redColumn(static_cast<int>(i)), FALSE, -1);
    return rowCount() - 1;
}

void ListView::removeRow(int row)
{
    GtkTreeIter iter;
    // A row past the end has no iterator, so nothing is removed.
    if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row))
        gtk_list_store_remove(store, &iter);
}

void ListView::clear()
{
    gtk_list_store_clear(store);
}

int ListView::rowCount() const
{
    return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store), nullptr);
}

// Returns the stored text, for a password column the real one and not the mask. A column out of
// range or a row past the end gives an empty string, just as an empty cell does.
std::string ListView::cell(int row, int column) const
{
    GtkTreeIter iter;
    if (column < 0 || column >= static_cast<int>(columns.size()) ||
        !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row))
        return {};
    gchar* value = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(store), &iter, textColumn(column), &value, -1);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// Writes straight to the store without asking the edited handler, and leaves the red flag as it
// was.
void ListView::setCell(int row, int column, const std::string& text)
{
    GtkTreeIter iter;
    if (column >= 0 && column < static_cast<int>(columns.size()) &&
        gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row))
        gtk_list_store_set(store, &iter, textColumn(column), text.c_str(), -1);
}

void ListView::setCellRed(int row, int column, bool red)
{
    GtkTreeIter iter;
    if (column >= 0 && column < static_cast<int>(columns.size()) &&
        gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row))
        gtk_list_store_set(store, &iter, redColumn(column), red, -1);
}

bool ListView::isCellRed(int row, int column) const
{
    GtkTreeIter iter;
    // Remains the answer when the row or column does not exist.
    gboolean red = FALSE;
    if (column >= 0 && column < static_cast<int>(columns.size()) &&
        gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row))
        gtk_tree_model_get(GTK_TREE_MODEL(store), &iter, redColumn(column), &red, -1);
    return red;
}

void ListView::setChecked(int row, bool checked)
{
    GtkTreeIter iter;
    if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row))
        gtk_list_store_set(store, &iter, kCheckColumn, checked, -1);
}

bool ListView::isChecked(int row) const
{
    GtkTreeIter iter;
    gboolean checked = FALSE;
    if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row))
        gtk_tree_model_get(GTK_TREE_MODEL(store), &iter, kCheckColumn, &checked, -1);
    return checked;
}

// Maps a column number to its view column, one further right when check boxes come first. Callers
// have to test for null, the result for a number out of range.
GtkTreeViewColumn* ListView::treeColumn(int column) const
{
    if (column < 0 || column >= static_cast<int>(columns.size()))
        return nullptr;
    return gtk_tree_view_get_column(tree, (withCheckBoxes ? 1 : 0) + column);
}

// Adds up what the title needs: text 60 pixels wide, padding of 6 on either side and no spacing
// give 60 + 12 + 0 + 8 = 80.
int ListView::headerTextWidth(int column) const
{
    GtkTreeViewColumn* header = treeColumn(column);
    if (!header)
        return 0;
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(tree), columns[static_cast<std::size_t>(column)].title.c_str());
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    // The header button's padding and the column's spacing on either side.
    GtkWidget* button = gtk_tree_view_column_get_button(header);
    GtkBorder padding{};
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_get_padding(style, gtk_style_context_get_state(style), &padding);
    return width + padding.left + padding.right + 2 * gtk_tree_view_column_get_spacing(header) + 8;
}

void ListView::setColumnWidth(int column, int width)
{
    // GTK takes -1 as no fixed width, so zero and negative widths are raised to 1.
    if (GtkTreeViewColumn* header = treeColumn(column))
        gtk_tree_view_column_set_fixed_width(header, std::max(1, width));
}

int ListView::clientWidth() const
{
    // This is the width from the last layout pass, so it means little before the list has been
    // laid out.
    return gtk_widget_get_allocated_width(GTK_WIDGET(tree));
}

void ListView::scrollToRow(int row)
{
    if (row < 0 || row >= rowCount())
        return;
    GtkTreePath* path = pathOf(row);
    // Without alignment GTK scrolls only as far as needed to bring the row into view.
    gtk_tree_view_scroll_to_cell(tree, path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
}

int ListView::selectedRow() const
{
    GtkTreeIter iter;
    GtkTreeModel* model = nullptr;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(tree), &model, &iter))
        return -1;
    GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
    const int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return row;
}

void ListView::selectRow(int row)
{
    GtkTreeSelection* selection = gtk_tree_view_get_selection(tree);
    // A row out of range clears the selection, so -1 serves to deselect.
    if (row < 0 || row >= rowCount())
    {
        gtk_tree_selection_unselect_all(selection);
        return;
    }
    GtkTreePath* path = pathOf(row);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
}

// Opens the in-place editor on a cell whose column is editable; other requests are ignored. The
// order matters: any open edit is ended, the new one is recorded, and only then is GTK told to
// start.
void ListView::editCell(int row, int column)
{
    if (row < 0 || row >= rowCount() || column < 0 || column >= static_cast<int>(columns.size()) ||
        !columns[static_cast<std::size_t>(column)].editable)
        return;
    // The old edit is dropped, and its cancel handler runs while the state still names the old
    // cell.
    if (isEditing())
        finishEditing(false, "");
    // Has to be set before the cursor moves, because "editing-started" fires during that call and
    // fills in the entry.
    editing = Editing{row, column, nullptr};
    GtkCellRenderer* renderer = renderers[static_cast<std::size_t>(column)];
    // Renderers are editable only while an edit is open, so a plain click on a cell cannot start
    // one.
    g_object_set(renderer, "editable", TRUE, nullptr);
    GtkTreePath* path = pathOf(row);
    // Counts back from the end to step over a check box column: 4 view columns, 3 of them text,
    // and column 1 give 4 - 3 + 1 = 2.
    GtkTreeViewColumn* treeColumn = gtk_tree_view_get_column(tree, gtk_tree_view_get_n_columns(tree) -
                                                                       static_cast<gint>(columns.size()) + column);
    gtk_widget_grab_focus(GTK_WIDGET(tree));
    gtk_tree_view_set_cursor_on_cell(tree, path, treeColumn, renderer, TRUE);
    gtk_tree_path_free(path);
}

// Every way an edit can end comes through here: Enter, lost focus, cancel, or a new editCell. The
// first call closes the edit, and later signals about the same one return at once.
void ListView::finishEditing(bool commit, const std::string& text)
{
    if (!isEditing())
        return;
    // Copied and cleared before anything else, so that a signal raised below finds no open edit
    // and a handler may start a new one.
    const Editing done = editing;
    editing = Editing{};
    g_object_set(renderers[static_cast<std::size_t>(done.column)], "editable", FALSE, nullptr);
    if (!commit)
    {
        if (editCancelled)
            editCancelled(done.row, done.column);
        return;
    }
    // The handler can refuse the text by returning false, which leaves the cell unchanged; without
    // a handler the text is stored.
    if (!edited || edited(done.row, done.column, text))
        setCell(done.row, done.column, text);
}

void ListView::acceptUriDrops(std::function<void(const std::vector<std::string>&)> handler)
{
    dropped = std::move(handler);
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(GTK_WIDGET(tree), GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(tree, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint time, gpointer list) {
                         auto* self = static_cast<ListView*>(list);
                         // Keeps the tree view's own handling of dropped data from running on the
                         // same drop.
                         g_signal_stop_emission_by_name(widget, "drag-data-received");
                         std::vector<std::string> uris;
                         // Null when the data holds no URIs; the array ends with a null pointer
                         // and is freed together with its strings.
                         if (gchar** received = gtk_selection_data_get_uris(data))
                         {
                             for (gchar** uri = received; *uri; ++uri)
                                 uris.emplace_back(*uri);
                             g_strfreev(received);
                         }
                         gtk_drag_finish(context, !uris.empty(), FALSE, time);
                         self->dropUris(uris);
                     }),
                     this);
}

// A drop without URIs does not reach the handler.
void ListView::dropUris(const std::vector<std::string>& uris)
{
    if (!uris.empty() && dropped)
        dropped(uris);
}

} // namespace Ombrik::Platform::WindowKit
