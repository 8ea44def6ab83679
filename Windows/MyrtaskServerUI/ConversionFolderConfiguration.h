#pragma once

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Label.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Windows/MyrtaskServerUI/CustomGroupBox.h"

#include <string>

namespace Ombrik::Talveen::UI {

// The "Conversion Folder" page: shows where converted files go, lets the user choose another
// folder (saved to "Sharing.prefs", then the server reloads it) and opens the folder.
class ConversionFolderConfiguration : public CustomGroupBox
{
public:
    // The sharing configuration is the main window's, shared with the other sharing pages.
    explicit ConversionFolderConfiguration(Model::SharingConfiguration& sharing);

    // The window that owns the page's message boxes and the folder chooser.
    void setOwner(const Platform::WindowKit::Frame* frame) { owner = frame; }

    void refresh();
    void onServerConnected();
    void onServerDisconnected();
    // Reads "Sharing.prefs" again, then opens the folder.
    void showInExplorer();
    void chooseFolder();

    // The folder the page shows: the stored one, else the default.
    std::string conversionFolder() const;

    const Platform::WindowKit::Label& pathLabel() const { return path; }
    Platform::WindowKit::Button& changeButton() { return change; }
    Platform::WindowKit::Button& showButton() { return show; }

private:
    void setControlsEnabled(bool enabled);

    Model::SharingConfiguration& sharing;
    Platform::WindowKit::Label path;
    Platform::WindowKit::Label spacer;
    Platform::WindowKit::Button change;
    Platform::WindowKit::Button show;
    const Platform::WindowKit::Frame* owner = nullptr;
};

} // namespace Ombrik::Talveen::UI
