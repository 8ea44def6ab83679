#pragma once

#include "Platform/WindowKit/Widget.h"

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkCellRenderer GtkCellRenderer;
typedef struct _GtkListStore GtkListStore;
typedef struct _GtkTreeView GtkTreeView;
typedef struct _GtkTreeViewColumn GtkTreeViewColumn;

namespace Ombrik::Platform::WindowKit {

// A list of rows in columns, the whole row selected at once, optionally with a check box per
// row. A cell of an editable column is edited in place after a double click or editCell; Enter
// and the focus leaving commit the edit, Escape cancels it. A password column holds secrets
// (stored hashes): it shows a fixed mask for any text, or its emptyText for none, and never
// hands its text to the screen, accessibility, type-ahead search or the editor, which starts
// empty and hides what is typed.
class ListView : public Widget
{
public:
    struct Column
    {
        std::string title;
        int width = 100;
        bool editable = false;
        bool password = false;
        // What an empty password cell shows.
        std::string emptyText = "";
    };

    static constexpr const char* kPasswordMask = "*************";

    explicit ListView(std::vector<Column> columns, bool checkBoxes = false);
    // An edit still open ends without a commit and without notifying anyone.
    ~ListView() override;

    int addRow(const std::vector<std::string>& cells);
    void removeRow(int row);
    void clear();
    int rowCount() const;

    std::string cell(int row, int column) const;
    void setCell(int row, int column, const std::string& text);
    void setCellRed(int row, int column, bool red);
    bool isCellRed(int row, int column) const;

    // Setting a box from code does not reach the toggle handler.
    void setChecked(int row, bool checked);
    bool isChecked(int row) const;
    void onCheckToggled(std::function<void(int row, bool checked)> handler) { checkToggled = std::move(handler); }

    // The width a column needs for its header text; setting a column's width.
    int headerTextWidth(int column) const;
    void setColumnWidth(int column, int width);
    // The width inside the frame, where the columns lie.
    int clientWidth() const;

    // -1 when no row is selected.
    int selectedRow() const;
    void selectRow(int row);
    void scrollToRow(int row);
    void onSelectionChange(std::function<void()> handler) { selectionChanged = std::move(handler); }

    // Starts editing the cell (the column must be editable).
    void editCell(int row, int column);
    bool isEditing() const { return editing.row >= 0; }
    // A commit: true from the handler (or no handler) stores the text in the cell.
    void onEdited(std::function<bool(int row, int column, const std::string& text)> handler) { edited = std::move(handler); }
    void onEditCancelled(std::function<void(int row, int column)> handler) { editCancelled = std::move(handler); }

    // Files and folders dropped from a file manager, as URIs.
    void acceptUriDrops(std::function<void(const std::vector<std::string>& uris)> handler);
    // What a drop of these URIs does, from code.
    void dropUris(const std::vector<std::string>& uris);

    // The tree view inside the scrolled frame.
    GtkTreeView* view() const { return tree; }

private:
    struct Editing
    {
        int row = -1;
        int column = -1;
        GtkWidget* entry = nullptr;
    };

    static int textColumn(int column) { return 1 + 2 * column; }
    GtkTreeViewColumn* treeColumn(int column) const;
    static int redColumn(int column) { return 2 + 2 * column; }
    void finishEditing(bool commit, const std::string& text);

    std::vector<Column> columns;
    bool withCheckBoxes = false;
    GtkListStore* store = nullptr;
    GtkTreeView* tree = nullptr;
    std::vector<GtkCellRenderer*> renderers;
    GtkCellRenderer* toggleRenderer = nullptr;
    Editing editing;
    std::function<void(int, bool)> checkToggled;
    std::function<void()> selectionChanged;
    std::function<bool(int, int, const std::string&)> edited;
    std::function<void(int, int)> editCancelled;
    std::function<void(const std::vector<std::string>&)> dropped;
};

} // namespace Ombrik::Platform::WindowKit
