#pragma once

#include "Windows/MyrtaskServerUI/AboutWindow.h"
#include "Windows/MyrtaskServerUI/ConversionFolderConfiguration.h"
#include "Windows/MyrtaskServerUI/ManagerStateObserver.h"
#include "Windows/MyrtaskServerUI/OtherOptionsConfiguration.h"
#include "Windows/MyrtaskServerUI/RemoteAccessConfiguration.h"
#include "Windows/MyrtaskServerUI/ServerStatusWindow.h"
#include "Windows/MyrtaskServerUI/SharedFoldersConfiguration.h"
#include "Windows/MyrtaskServerUI/TrayIcon.h"
#include "Windows/MyrtaskServerUI/UserAccountsConfiguration.h"

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Label.h"
#include "Platform/WindowKit/Menu.h"
#include "Platform/WindowKit/Panel.h"
#include "Platform/WindowKit/Timer.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/BaseServer.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Server/Foundation/AutoPtr.h"

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

namespace Ombrik::Talveen::Network {
class ServerStateItem;
}
namespace Ombrik::Talveen::Networking::PortMapping {
class PortMappingState;
}

namespace Ombrik::Talveen::UI {

// The tray application's long-lived window, which is also the preferences window: the server
// control row, the five preference pages and the codec tip. Starts hidden; the tray icon and
// its menu bring it up, closing it only hides it. Follows the published state through the
// manager-state observer and starts or stops the server through the server-control calls on
// the executor. User-interface thread only.
class MainWindow : public Platform::WindowKit::Frame
{
public:
    static constexpr unsigned kPollInterval = 500;
    static constexpr const char* kTitle = "Myrtask Server Preferences";
    // What the codec check looks for here, named by the tip.
    static constexpr const char* kCodecTip =
        "TIP: Install VLC 2.x (libvlc.so.5 with libvlccore.so.5, .7 or .8) to get support for more codecs.";

    // The crash client outlives the window; only the Other options page uses it.
    explicit MainWindow(CrashHandling::CrashClient* crashClient);
    ~MainWindow() override;

    // Connects the observer to the local server, once.
    void connectManagerState();
    // The filter of every registered message posted to the window; true when handled.
    bool preTranslateMessage(Platform::WindowKit::Message& message);
    void updateFromManagerState(const Json::Value& document);
    // Shows the stored server state.
    void updateServerState();
    // Shows the preferences window in the foreground.
    void bringToFront();
    // Applies the sizing rule: fitted to the content, never below it nor beyond twice it.
    void updateSize();
    Platform::WindowKit::Size fittedSize() const { return fitted; }

    // The commands.
    void onStartStop();
    void showServerStatus();
    void showAbout();
    void checkForUpdates();
    void showConversionFolder();
    // "&Quit": closes every window for good, then stops the local server.
    void quit();
    // The end of the desktop session (SIGTERM, SIGINT): quits without stopping the local server,
    // and the encoder process is not restarted once it ends.
    void onEndSession();
    // The outside quit request; the same as the end of the session without the encoder flag.
    void onQuitMessage();
    void onTrayLeftButtonDown();
    void onTrayRightButtonUp();
    void showMissingCodecPrompt();
    void onCodecTipHelp();

    // "Vaca.Message.MainWindow.updateServerState".
    static unsigned updateServerStateMessage();
    // The outside quit request (0x0410 where windows have numbered messages).
    static unsigned quitMessage();

    // The texts the address labels get from a state document (either item may be null).
    static std::string localAddressText(const Network::ServerStateItem& server);
    static std::string externalAddressText(const Network::ServerStateItem* server,
                                           const Networking::PortMapping::PortMappingState& mapping);
    static std::string externalStatusText(const Network::ServerStateItem* server,
                                          const Networking::PortMapping::PortMappingState& mapping);

    // What the window shows, for tests.
    Platform::WindowKit::Button& startStopButton() { return startStop; }
    Platform::WindowKit::Button& serverStatusButton() { return serverStatus; }
    Platform::WindowKit::Button& tipHelpButton() { return tipHelp; }
    const Platform::WindowKit::Label& stateLabel() const { return state; }
    const Platform::WindowKit::Label& localAddressLabel() const { return localAddress; }
    const Platform::WindowKit::Label& externalAddressLabel() const { return externalAddress; }
    const Platform::WindowKit::Label& externalStatusLabel() const { return externalStatus; }
    const Platform::WindowKit::Panel& codecTipRow() const { return tipRow; }
    const Platform::WindowKit::Timer& pollTimer() const { return timer; }
    Platform::WindowKit::Menu& trayMenu() { return menu; }
    UI::TrayIcon& trayIcon() { return tray; }
    ServerStatusWindow& statusWindow() { return status; }
    AboutWindow& aboutWindow() { return about; }
    RemoteAccessConfiguration& remoteAccessPage() { return remoteAccess; }
    SharedFoldersConfiguration& sharedFoldersPage() { return sharedFolders; }
    UserAccountsConfiguration& userAccountsPage() { return userAccounts; }
    ConversionFolderConfiguration& conversionFolderPage() { return conversionFolder; }
    OtherOptionsConfiguration& otherOptionsPage() { return otherOptions; }
    ManagerStateObserver& observer() { return *stateObserver; }
    bool isQuitting() const { return quitting; }
    Network::BaseServer::State storedServerState() const;

    OMBRIK_DECLARE_LOGGER();

private:
    // What the executor tasks share with the window: they outlive it when it goes first.
    struct ServerState
    {
        mutable std::mutex lock;
        Network::BaseServer::State value = Network::BaseServer::eServerUndefined;
    };
    enum class Task
    {
        Start,
        Stop,
        Refresh
    };
    void runTask(Task task);
    static void runServerControl(Task task, std::shared_ptr<ServerState> state,
                                 Platform::WindowKit::WidgetHandle window);
    void onConnectionEstablished();
    void onConnectionClosed();
    void setVlcPluginPresent(bool present);
    void beginQuit();
    // Closes the frame on the next loop pass: hidden for good while quitting.
    void postClose(Platform::WindowKit::Frame& frame);
    void centreOverThis(Platform::WindowKit::Frame& frame) const;
    void updateAddresses(const Network::ServerStateItem* server,
                         const Networking::PortMapping::PortMappingState* mapping);

    Platform::WindowKit::Timer timer;
    UI::TrayIcon tray;
    Platform::WindowKit::Panel controlRow;
    bool quitting = false;
    bool vlcPlugin = true;
    Platform::WindowKit::Size fitted;
    Platform::WindowKit::Button startStop;
    Platform::WindowKit::Label state;
    Platform::WindowKit::Label spacer;
    Platform::WindowKit::Button serverStatus;
    // Kept up to date but laid out by no layout, as the address box they belong to.
    Platform::WindowKit::Label localAddress;
    Platform::WindowKit::Label externalAddress;
    Platform::WindowKit::Label externalStatus;
    Platform::WindowKit::Menu menu;
    bool lastCodecReport = false;
    Model::SharingConfiguration sharing;
    RemoteAccessConfiguration remoteAccess;
    SharedFoldersConfiguration sharedFolders;
    UserAccountsConfiguration userAccounts;
    ConversionFolderConfiguration conversionFolder;
    OtherOptionsConfiguration otherOptions;
    ServerStatusWindow status;
    AboutWindow about;
    Platform::WindowKit::Panel tipRow;
    Platform::WindowKit::Label tip;
    Platform::WindowKit::Label tipSpacer;
    Platform::WindowKit::Button tipHelp;
    Foundation::AutoPtr<ManagerStateObserver> stateObserver;
    std::shared_ptr<ServerState> serverState = std::make_shared<ServerState>();
    bool observerConnected = false;
};

} // namespace Ombrik::Talveen::UI
