#pragma once

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/CheckBox.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Label.h"
#include "Windows/MyrtaskServerUI/CustomGroupBox.h"

#include <json/value.h>

#include <string>

namespace Ombrik::Talveen::UI {

// The "Remote Access" page: mirrors the published server state and port-mapping state (PIN,
// the two switches, the status line), sends the switches to the server and tests whether the
// server can be reached from the internet. Background work holds only a weak handle of the
// page: a result that arrives after the page is gone is dropped.
class RemoteAccessConfiguration : public CustomGroupBox
{
public:
    RemoteAccessConfiguration();

    // The window that owns the page's message boxes.
    void setOwner(const Platform::WindowKit::Frame* frame) { owner = frame; }

    void setControlsEnabled(bool enabled);
    void onServerConnected();
    void onServerDisconnected();
    // Every published state document.
    void onManagerStateChanged(const Json::Value& state);

    void onExternalAccessClicked();
    void onPortMappingClicked();
    // Tests the mapped port when one is known, else the server's own.
    void onTestConnection();
    void onHelp();

    // "Vaca.Message.ConnectionAvailable", "…ConnectionUnavailable", "…ConnectionFailed".
    static unsigned connectionAvailableMessage();
    static unsigned connectionUnavailableMessage();
    static unsigned connectionFailedMessage();

    Platform::WindowKit::CheckBox& externalAccessBox() { return externalAccess; }
    Platform::WindowKit::CheckBox& portMappingBox() { return portMapping; }
    const Platform::WindowKit::Label& pinLabel() const { return pin; }
    const Platform::WindowKit::Label& statusLabel() const { return status; }
    Platform::WindowKit::Button& testButton() { return test; }
    Platform::WindowKit::Button& helpButton() { return help; }
    // The port the next test asks about.
    int testedPort() const { return remotePort != 0 ? remotePort : localPort; }

private:
    // The reachability question, on an executor thread; its answer is posted to the page.
    static void runConnectionTest(int port, Platform::WindowKit::WidgetHandle page);

    Platform::WindowKit::CheckBox externalAccess;
    Platform::WindowKit::CheckBox portMapping;
    Platform::WindowKit::Label pinCaption;
    Platform::WindowKit::Label pin;
    Platform::WindowKit::Button test;
    Platform::WindowKit::Label belowPin;
    Platform::WindowKit::Label status;
    Platform::WindowKit::Label stretch;
    Platform::WindowKit::Button help;
    int localPort = 0;
    int remotePort = 0;
    std::string pinText;
    bool externalAccessClicked = false;
    bool portMappingClicked = false;
    const Platform::WindowKit::Frame* owner = nullptr;
};

} // namespace Ombrik::Talveen::UI
