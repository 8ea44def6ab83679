#pragma once

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/Label.h"
#include "Platform/WindowKit/ListView.h"
#include "Server/Foundation/String.h"
#include "Windows/MyrtaskServerUI/CustomGroupBox.h"

#include <string>
#include <vector>

namespace Ombrik::Platform::WindowKit {
class Frame;
}

namespace Ombrik::Talveen::Model {
class SharingConfiguration;
}

namespace Ombrik::Talveen::UI {

// The "Shared Folders" page: the shared folders of the preferences window's sharing
// configuration, one row each in the configuration's order, added through the folder chooser
// or by dropping folders, removed, and renamed in place. Every change is saved to
// "Sharing.prefs" and announced to the server. Usable only while the state feed is connected.
class SharedFoldersConfiguration : public CustomGroupBox
{
public:
    // Neither pointer is owned; both outlive the page.
    SharedFoldersConfiguration(Platform::WindowKit::Frame* parent, Model::SharingConfiguration* configuration);
    ~SharedFoldersConfiguration() override;

    // Once, after the window has been laid out: columns, notifications, and disabled.
    void initializeList();
    void onServerConnected();
    void onServerDisconnected();

    // Rows again from "Sharing.prefs"; nothing selected.
    void reloadFolders();
    // Appends a share of the folder at path (UTF-8) to the configuration.
    void addFolder(const Foundation::String& path);

    // The handlers of the controls.
    void onAdd();
    void onRemove();
    void onDropFiles(const std::vector<std::string>& uris);
    // True: the cell keeps the committed text.
    bool onDisplayNameEdited(int row, const std::string& text);
    void onSelectionChanged();

    Platform::WindowKit::ListView& folderList() { return list; }
    Platform::WindowKit::Button& addButton() { return add; }
    Platform::WindowKit::Button& removeButton() { return remove; }
    Platform::WindowKit::Label& footnoteLabel() { return footnote; }

private:
    void setControlsEnabled(bool enabled);
    void saveAndSelect(int row);
    void refuse(const std::string& text);

    Platform::WindowKit::Label footnote;
    Platform::WindowKit::ListView list;
    Platform::WindowKit::Button add;
    Platform::WindowKit::Button remove;
    Model::SharingConfiguration* configuration;
    Platform::WindowKit::Frame* parent;
};

} // namespace Ombrik::Talveen::UI
