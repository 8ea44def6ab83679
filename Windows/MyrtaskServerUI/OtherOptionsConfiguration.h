#pragma once

#include "Platform/AutoStart/AutoStart.h"
#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/CheckBox.h"
#include "Platform/WindowKit/Entry.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Label.h"
#include "Platform/WindowKit/Panel.h"
#include "Server/Core/Logging/Logging.h"
#include "Windows/MyrtaskServerUI/CustomGroupBox.h"

#include <memory>
#include <mutex>
#include <string>

namespace Ombrik::Talveen::CrashHandling {
class CrashClient;
}

namespace Ombrik::Talveen::UI {

// The "Other Options" page: start at login, the server's custom public port, hardware
// acceleration, and the log and crash-report actions. The custom port lives in the server and
// is reached through the server-control methods on the executor; the tasks share only the
// port state and a weak handle of the page, so a reply after the page is gone is dropped.
class OtherOptionsConfiguration : public CustomGroupBox
{
public:
    // The crash client outlives the page.
    explicit OtherOptionsConfiguration(CrashHandling::CrashClient* crashClient);
    ~OtherOptionsConfiguration() override;

    // The window that owns the page's message boxes.
    void setOwner(const Platform::WindowKit::Frame* frame) { owner = frame; }

    void onServerConnected();
    void onServerDisconnected();
    // Reloads the two hardware boxes from the transcoding preferences.
    void updateHardwareAcceleration();
    void setControlsEnabled(bool enabled);
    // The Exec value of the autostart entry: the running program, quoted.
    static std::string autoStartCommand();
    // The entry "Start at Login" writes.
    static Platform::AutoStart autoStart();

    void onStartLoginClicked();
    void onCustomPortClicked();
    void onPortEscape();
    void onPortEnterOrTab();
    void onPortFocusLeave();
    void onHardwareDecodingClicked();
    void onHardwareEncodingClicked();
    void onHardwareAccelerationHelp();
    void onCreateLogArchive();
    void onShowLogs();
    void onStackDump();

    void applyCustomPort();
    static bool validatePort(int port, std::string& message);

    // "Vaca.Message.UpdateCustomPort".
    static unsigned updateCustomPortMessage();

    Platform::WindowKit::CheckBox& startAtLoginBox() { return startAtLogin; }
    Platform::WindowKit::CheckBox& customPortBox() { return customPort; }
    Platform::WindowKit::Entry& portField() { return port; }
    Platform::WindowKit::CheckBox& hardwareDecodingBox() { return hardwareDecoding; }
    Platform::WindowKit::CheckBox& hardwareEncodingBox() { return hardwareEncoding; }
    Platform::WindowKit::Button& helpButton() { return help; }
    Platform::WindowKit::Button& createArchiveButton() { return createArchive; }
    Platform::WindowKit::Button& showLogsButton() { return showLogs; }
    Platform::WindowKit::Button& stackDumpButton() { return stackDump; }
    // The port and flag last known to the page.
    int storedPort() const;
    bool storedFlag() const;

    OMBRIK_DECLARE_LOGGER();

private:
    // What the page and its tasks share.
    struct PortState
    {
        mutable std::mutex lock;
        int port = -1;
        bool flag = false;
    };

    // On an executor thread: the server's flag and port into the state, then the message.
    static void fetchCustomPort(std::shared_ptr<PortState> state, Platform::WindowKit::WidgetHandle page);
    // On an executor thread: the state's flag, and its port when valid, to the server.
    static void storeCustomPort(std::shared_ptr<PortState> state);
    void onUpdateCustomPort();

    std::shared_ptr<PortState> portState = std::make_shared<PortState>();
    Platform::WindowKit::Panel settingsColumn;
    Platform::WindowKit::CheckBox startAtLogin;
    Platform::WindowKit::CheckBox customPort;
    Platform::WindowKit::CheckBox hardwareDecoding;
    Platform::WindowKit::CheckBox hardwareEncoding;
    Platform::WindowKit::Button help;
    Platform::WindowKit::Entry port;
    Platform::WindowKit::Label spacer;
    Platform::WindowKit::Panel logColumn;
    Platform::WindowKit::Button createArchive;
    Platform::WindowKit::Button showLogs;
    Platform::WindowKit::Button stackDump;
    CrashHandling::CrashClient* crashClient;
    const Platform::WindowKit::Frame* owner = nullptr;
};

} // namespace Ombrik::Talveen::UI
