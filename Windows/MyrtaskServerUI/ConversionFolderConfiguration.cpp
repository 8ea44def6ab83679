/*
 * Shows the current conversion folder and lets the user change it or open it. Choosing a folder
 * turns the result into a local path, saves it, asks the server to reload its sharing settings and
 * refreshes the label. The controls follow the server connection and start out disabled.
 */
#include "Windows/MyrtaskServerUI/ConversionFolderConfiguration.h"

#include "Platform/WindowKit/MessageBox.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Windows/MyrtaskServerUI/PreferencePageContent.h"

#include <glib.h>

namespace Ombrik::Talveen::UI {

using Platform::WindowKit::MessageBox;

namespace {

// The local path of a chosen folder (a path, or a file: URI); empty for a location without one.
std::string localPathOf(const std::string& chosen)
{
    if (!chosen.empty() && chosen.front() == '/')
        return chosen;
    gchar* path = g_filename_from_uri(chosen.c_str(), nullptr, nullptr);
    std::string local = path ? path : "";
    g_free(path);
    return local;
}

} // namespace

ConversionFolderConfiguration::ConversionFolderConfiguration(Model::SharingConfiguration& configuration)
    : CustomGroupBox("Conversion Folder"), sharing(configuration), change("Change"), show("Show in Explorer")
{
    change.onClick([this] { chooseFolder(); });
    show.onClick([this] { showInExplorer(); });
    change.enlargePreferredSize(12, 3);
    show.enlargePreferredSize(12, 3);
    contentArea().setLayout("X[k%, s%, %, %]", {&path, &spacer, &change, &show}, {0, 10, 6});
    // Loaded before refresh, which shows the folder from these settings. The controls stay
    // disabled until onServerConnected.
    sharing.load();
    setControlsEnabled(false);
    refresh();
}

std::string ConversionFolderConfiguration::conversionFolder() const
{
    return sharing.defaultConversionFolder().resolvedPath(false).str();
}

void ConversionFolderConfiguration::refresh()
{
    path.setText(conversionFolder());
}

void ConversionFolderConfiguration::setControlsEnabled(bool enabled)
{
    for (Platform::WindowKit::Widget* widget : std::initializer_list<Platform::WindowKit::Widget*>{&path, &spacer, &change, &show, this})
        widget->setEnabled(enabled);
}

void ConversionFolderConfiguration::onServerConnected()
{
    setControlsEnabled(true);
    refresh();
}

void ConversionFolderConfiguration::onServerDisconnected()
{
    setControlsEnabled(false);
    refresh();
}

void ConversionFolderConfiguration::showInExplorer()
{
    // Reads the settings again, so the folder opened is the stored one even if it changed since
    // the label was filled.
    sharing.load();
    Platform::WindowKit::Shell::openPath(conversionFolder());
}

void ConversionFolderConfiguration::chooseFolder()
{
    const std::string current = conversionFolder();
    const std::string chosen =
        Platform::WindowKit::FolderChooser::choose(owner, "Select Conversion Folder Directory", current);
    // Without a choice the settings and the label stay as they are, and no message appears.
    if (chosen.empty())
        return;
    const std::string folder = localPathOf(chosen);
    if (folder.empty())
    {
        MessageBox::Request request;
        request.owner = owner;
        request.title = "Conversion Folder selection failed";
        request.text = "Please select a valid directory!";
        MessageBox::show(request);
        return;
    }
    sharing.setConversionFolder(folder);
    sharing.save();
    // The request carries no folder, so the new one has to be saved before it is sent. It runs in
    // the background and captures nothing from this object; the label is updated without waiting
    // for it.
    PreferencePageContent::runInBackground([] { Model::ServerControlService::reloadSharingConfiguration(); });
    refresh();
}

} // namespace Ombrik::Talveen::UI
