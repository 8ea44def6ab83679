/*
 * Keeps the list of shared folders in step with the sharing configuration: list row i stands for
 * element i of its sharedFolders. Adding, dropping and removing change the vector first and then
 * go through saveAndSelect, which stores it, has the server reload it and rebuilds the rows from a
 * fresh load. Renaming stores and announces the change without a rebuild, because the list keeps
 * the typed text itself. initializeList leaves the page disabled, and connecting to or losing the
 * server switches it on and off.
 */
#include "Windows/MyrtaskServerUI/SharedFoldersConfiguration.h"

#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/MessageBox.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Windows/MyrtaskServerUI/ServerRequests.h"
#include "Windows/MyrtaskServerUI/SharingRules.h"

#include <algorithm>

namespace Ombrik::Talveen::UI {

using Platform::WindowKit::FolderChooser;
using Platform::WindowKit::ListView;
using Platform::WindowKit::MessageBox;

namespace {

constexpr int kDisplayNameColumn = 0;
constexpr int kPathColumn = 1;
// Room the path column leaves for the frame and a vertical scroll bar.
constexpr int kPathColumnMargin = 34;

} // namespace

SharedFoldersConfiguration::SharedFoldersConfiguration(Platform::WindowKit::Frame* parentWindow,
                                                       Model::SharingConfiguration* sharing)
    : CustomGroupBox("Shared Folders")
    , footnote("* Folders with same Display Name will be merged together.\n"
               "You can double click on Display Name to edit it.")
    , list(std::vector<ListView::Column>{{"Display Name *", 150, true}, {"Path", 300}})
    , add("Add")
    , remove("Remove")
    , configuration(sharing)
    , parent(parentWindow)
{
    add.onClick([this] { onAdd(); });
    remove.onClick([this] { onRemove(); });
    // The pointers fill the % places from left to right, so both have to change together.
    contentArea().setLayout("Y[s%, X[%, %, s%]]", {&list, &add, &remove, &footnote}, {0, 6, 6});
}

SharedFoldersConfiguration::~SharedFoldersConfiguration() = default;

void SharedFoldersConfiguration::initializeList()
{
    list.onSelectionChange([this] { onSelectionChanged(); });
    list.acceptUriDrops([this](const std::vector<std::string>& uris) { onDropFiles(uris); });
    // Only the Display Name column can commit; for the path column the && gives false and the
    // typed text is not kept.
    list.onEdited([this](int row, int column, const std::string& text) {
        return column == kDisplayNameColumn && onDisplayNameEdited(row, text);
    });
    const int nameWidth = list.headerTextWidth(kDisplayNameColumn);
    list.setColumnWidth(kDisplayNameColumn, nameWidth);
    // With a client width of 450 and a name width of 110 the path gets 450 - 110 - 34 = 306; at
    // 200 the remainder would be 56, so the floor of 100 applies.
    list.setColumnWidth(kPathColumn, std::max(100, list.clientWidth() - nameWidth - kPathColumnMargin));
    setControlsEnabled(false);
}

void SharedFoldersConfiguration::setControlsEnabled(bool enabled)
{
    list.setEnabled(enabled);
    add.setEnabled(enabled);
    remove.setEnabled(enabled);
    setEnabled(enabled);
}

void SharedFoldersConfiguration::onServerConnected()
{
    // This enables "Remove" too; reloadFolders turns it off again, so it has to run second.
    setControlsEnabled(true);
    reloadFolders();
}

void SharedFoldersConfiguration::onServerDisconnected()
{
    // The rows stay in the list, greyed out, until the next connection reloads them.
    setControlsEnabled(false);
}

// Loading comes first, so a change not yet saved would be lost here; saveAndSelect therefore saves
// before it calls this.
void SharedFoldersConfiguration::reloadFolders()
{
    configuration->load();
    list.clear();
    for (auto folder = configuration->sharedFolders->begin(); folder != configuration->sharedFolders->end(); ++folder)
        list.addRow({folder->displayName.str(), folder->bookmark.resolvedPath(false).str()});
    remove.setEnabled(false);
}

// Changes the configuration in memory only; the caller follows with saveAndSelect, once for
// however many folders it adds.
void SharedFoldersConfiguration::addFolder(const Foundation::String& path)
{
    Model::SharingConfiguration::SharedFolder folder;
    folder.bookmark = Foundation::Bookmark::fromPath(path, Foundation::String());
    folder.displayName = folderDisplayName(path.str());
    configuration->sharedFolders->push_back(folder);
}

void SharedFoldersConfiguration::refuse(const std::string& text)
{
    MessageBox::Request request;
    request.owner = parent;
    request.title = "Adding of directories failed";
    request.text = text;
    request.buttons = MessageBox::Buttons::Ok;
    request.icon = MessageBox::Icon::Error;
    MessageBox::show(request);
}

// The row is an index into the vector just saved. It still fits after the reload because the rows
// are rebuilt in the same order.
void SharedFoldersConfiguration::saveAndSelect(int row)
{
    // The settings must be stored before the server is told to reload them.
    configuration->save();
    ServerRequests::reloadSharingConfiguration();
    reloadFolders();
    list.selectRow(row);
    list.scrollToRow(row);
}

void SharedFoldersConfiguration::onAdd()
{
    const std::string path = FolderChooser::choose(parent, "Select Directory");
    if (path.empty())
        return;
    // The chooser offers local folders only; anything else has no path to share.
    if (path.front() != '/')
    {
        refuse("This directory can't be added!");
        return;
    }
    addFolder(path);
    // The new folder is the last element: with three folders before, the size is now 4 and row 3
    // gets selected.
    saveAndSelect(static_cast<int>(configuration->sharedFolders->size()) - 1);
}

void SharedFoldersConfiguration::onDropFiles(const std::vector<std::string>& uris)
{
    std::vector<std::string> paths;
    // paths is filled only if the whole drop passes, so a refused drop has added nothing.
    if (!droppedFolders(uris, paths))
    {
        refuse("You can drop only directories");
        return;
    }
    for (const std::string& path : paths)
        addFolder(path);
    saveAndSelect(static_cast<int>(configuration->sharedFolders->size()) - 1);
}

void SharedFoldersConfiguration::onRemove()
{
    const int row = list.selectedRow();
    if (row < 0 || row >= static_cast<int>(configuration->sharedFolders->size()))
        return;
    configuration->sharedFolders->erase(configuration->sharedFolders->begin() + row);
    // The size is already one less here. Removing row 2 of three gives min(2, 1) = 1, the new last
    // row; removing row 0 keeps 0, where the next folder has moved up; removing the only folder
    // gives -1.
    saveAndSelect(std::min(row, static_cast<int>(configuration->sharedFolders->size()) - 1));
}

bool SharedFoldersConfiguration::onDisplayNameEdited(int row, const std::string& text)
{
    if (row < 0 || row >= static_cast<int>(configuration->sharedFolders->size()))
        return false;
    // Stored as typed: an empty or a repeated name too.
    configuration->sharedFolders[static_cast<std::size_t>(row)].displayName = text;
    // No reload is needed: returning true lets the cell keep the text that the vector now holds
    // too.
    configuration->save();
    ServerRequests::reloadSharingConfiguration();
    return true;
}

void SharedFoldersConfiguration::onSelectionChanged()
{
    remove.setEnabled(list.selectedRow() >= 0);
}

} // namespace Ombrik::Talveen::UI
