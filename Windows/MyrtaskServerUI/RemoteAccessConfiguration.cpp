/*
 * Drives the remote-access page from two directions. Manager states passed to
 * onManagerStateChanged fill in the ports, PIN, boxes and status line, while clicks start
 * background tasks that call the server-control service. The connection test also runs in the
 * background and reports its outcome as one of three messages, which the page's message filter
 * turns into a box. The controls are disabled until onServerConnected and again after
 * onServerDisconnected.
 */
#include "Windows/MyrtaskServerUI/RemoteAccessConfiguration.h"

#include "Platform/WindowKit/MessageBox.h"
#include "Platform/WindowKit/Messages.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/Network/ExternalConnectionTester.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Windows/MyrtaskServerUI/PreferencePageContent.h"
#include "Windows/MyrtaskServerUI/ServerStatusContent.h"

namespace Ombrik::Talveen::UI {

using Platform::WindowKit::Label;
using Platform::WindowKit::Messages;
using Platform::WindowKit::Widget;
using Model::ServerControlService;

unsigned RemoteAccessConfiguration::connectionAvailableMessage()
{
    static const unsigned id = Messages::registerMessage("Vaca.Message.ConnectionAvailable");
    return id;
}

unsigned RemoteAccessConfiguration::connectionUnavailableMessage()
{
    static const unsigned id = Messages::registerMessage("Vaca.Message.ConnectionUnavailable");
    return id;
}

unsigned RemoteAccessConfiguration::connectionFailedMessage()
{
    static const unsigned id = Messages::registerMessage("Vaca.Message.ConnectionFailed");
    return id;
}

RemoteAccessConfiguration::RemoteAccessConfiguration()
    : CustomGroupBox("Remote Access"), externalAccess("Enable Access from Internet"),
      portMapping("Enable Automatic Port Mapping"), pinCaption("Server Pin:"), pin("", Label::Bold),
      test("Test Connection"), status("", Label::Clipped), help("?")
{
    externalAccess.onToggle([this](bool) { onExternalAccessClicked(); });
    portMapping.onToggle([this](bool) { onPortMappingClicked(); });
    test.onClick([this] { onTestConnection(); });
    help.onClick([this] { onHelp(); });
    // Handles the three outcomes of runConnectionTest. The test runs on a background thread, so
    // the box is opened here, where the page receives its messages, and not by the test itself.
    // Other ids are declined with false.
    setMessageFilter([this](Platform::WindowKit::Message& message) {
        const char* text = nullptr;
        if (message.id == connectionAvailableMessage())
            text = "Server is accessible from the internet";
        else if (message.id == connectionUnavailableMessage())
            text = "Server is NOT accessible from the internet!";
        else if (message.id == connectionFailedMessage())
            text = "Can't connect to verification server!";
        else
            return false;
        Platform::WindowKit::MessageBox::Request request;
        request.owner = owner;
        request.title = "Information";
        request.text = text;
        request.icon = Platform::WindowKit::MessageBox::Icon::Information;
        Platform::WindowKit::MessageBox::show(request);
        return true;
    });
    // The nine % places take the nine widgets in list order, so a widget added to one must be
    // added to the other.
    contentArea().setLayout("Y[X[sY[%, %], Y[X[%, %, %], %]], X[%, s%, %]]",
                            {&externalAccess, &portMapping, &pinCaption, &pin, &test, &belowPin, &status, &stretch, &help},
                            {0, 10, 6});
    // Stays hidden until a state reports a mapping that succeeded behind a double NAT.
    help.setVisible(false);
    setControlsEnabled(false);
}

// The list includes the page itself, so the whole group is switched along with its controls.
void RemoteAccessConfiguration::setControlsEnabled(bool enabled)
{
    for (Widget* widget :
         std::initializer_list<Widget*>{&externalAccess, &portMapping, &pinCaption, &pin, &test, &status, &help, this})
        widget->setEnabled(enabled);
}

void RemoteAccessConfiguration::onServerConnected()
{
    setControlsEnabled(true);
}

void RemoteAccessConfiguration::onServerDisconnected()
{
    setControlsEnabled(false);
}

// Either item may be absent from a state. The ports, PIN and boxes then keep their last values,
// but the status line is worked out anew each time.
void RemoteAccessConfiguration::onManagerStateChanged(const Json::Value& state)
{
    const auto mapping = ServerStatusContent::readItem<Networking::PortMapping::PortMappingState>(state);
    const auto server = ServerStatusContent::readItem<Network::ServerStateItem>(state);
    if (mapping)
        remotePort = mapping->getRemotePort();
    if (server)
    {
        localPort = server->localPort();
        pinText = PreferencePageContent::pinText(server->pin().str());
        pin.setText(pinText);
        // From code: the click handlers do not run.
        portMapping.setChecked(server->portMapping());
        externalAccess.setChecked(server->externalAccess());
        setEnabled(true);
    }
    // Called even when both items are null: the result is then an empty text and no help button,
    // which clears a status left from an earlier state.
    const PreferencePageContent::RemoteStatus shown = PreferencePageContent::remoteStatus(server.get(), mapping.get());
    status.setText(shown.text);
    help.setVisible(shown.helpVisible);
}

void RemoteAccessConfiguration::onExternalAccessClicked()
{
    // Records what the user asked for. The box itself keeps the choice only until the next state
    // with a server item, which sets it to what the server reports.
    externalAccessClicked = externalAccess.isChecked();
    if (externalAccessClicked)
        PreferencePageContent::runInBackground([] { ServerControlService::startExternalAccess(); });
    else
        PreferencePageContent::runInBackground([] { ServerControlService::stopExternalAccess(); });
}

void RemoteAccessConfiguration::onPortMappingClicked()
{
    portMappingClicked = portMapping.isChecked();
    if (portMappingClicked)
        PreferencePageContent::runInBackground([] { ServerControlService::startPortMapping(); });
    else
        PreferencePageContent::runInBackground([] { ServerControlService::stopPortMapping(); });
}

void RemoteAccessConfiguration::onTestConnection()
{
    // The port is worked out here, before the task starts, so the background thread gets a plain
    // number and a handle and does not read the page's fields.
    PreferencePageContent::runInBackground([port = testedPort(), page = handle()] { runConnectionTest(port, page); });
}

void RemoteAccessConfiguration::runConnectionTest(int port, Platform::WindowKit::WidgetHandle page)
{
    bool reachable = false;
    const bool answered =
        Network::ExternalConnectionTester::testConnection(Core::InfoUtil::instance().publicServerId(), port, reachable);
    // The answer flag is tested first, because reachable means something only when the
    // verification server replied. No answer gives the failed message even though reachable is
    // still false, which keeps "could not check" apart from "not accessible".
    Messages::post(page, !answered   ? connectionFailedMessage()
                         : reachable ? connectionAvailableMessage()
                                     : connectionUnavailableMessage());
}

void RemoteAccessConfiguration::onHelp()
{
    // The name is appended without a separator, so the home page value has to end with one.
    Platform::WindowKit::Shell::openUrl(Core::InfoUtil::instance().homePage().str() + "double-nat");
}

} // namespace Ombrik::Talveen::UI
