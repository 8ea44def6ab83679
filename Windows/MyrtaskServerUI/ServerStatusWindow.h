#pragma once

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Label.h"
#include "Platform/WindowKit/ListView.h"
#include "Platform/WindowKit/Panel.h"
#include "Platform/WindowKit/Tabs.h"
#include "Windows/MyrtaskServerUI/ServerStatusContent.h"

#include <json/value.h>

#include <string>

typedef union _GdkEvent GdkEvent;

namespace Ombrik::Talveen::UI {

// The read-only view of the running server: a top-level window with the tabs "Network",
// "Sessions" and "Conversion", refreshed from every published state document, also while
// hidden. Closing it hides it. User-interface thread only.
class ServerStatusWindow : public Platform::WindowKit::Frame
{
public:
    // Addresses, ports and the port-mapping outcome.
    class NetworkPage : public Platform::WindowKit::Panel
    {
    public:
        NetworkPage();
        // Either may be null.
        void update(const Network::ServerStateItem* server, const Networking::PortMapping::PortMappingState* mapping);
        // Opens the help page on double NAT.
        void onDoubleNatHelp();

        const Platform::WindowKit::Label& localAddressCaption() const { return localAddressCaptionLabel; }
        const Platform::WindowKit::Label& localAddress() const { return localAddressLabel; }
        const Platform::WindowKit::Label& localPort() const { return localPortLabel; }
        const Platform::WindowKit::Label& externalAddress() const { return externalAddressLabel; }
        const Platform::WindowKit::Label& externalPort() const { return externalPortLabel; }
        const Platform::WindowKit::Label& status() const { return statusLabel; }
        Platform::WindowKit::Button& helpButton() { return help; }

    private:
        void show(const ServerStatusContent::NetworkView& view);

        Platform::WindowKit::Label localAddressCaptionLabel;
        Platform::WindowKit::Label localAddressLabel;
        Platform::WindowKit::Label localPortCaptionLabel;
        Platform::WindowKit::Label localPortLabel;
        Platform::WindowKit::Label externalAddressCaptionLabel;
        Platform::WindowKit::Label externalAddressLabel;
        Platform::WindowKit::Label externalPortCaptionLabel;
        Platform::WindowKit::Label externalPortLabel;
        Platform::WindowKit::Label statusLabel;
        Platform::WindowKit::Label filler;
        Platform::WindowKit::Button help;
    };

    // The clients on the state feed and the playback sessions.
    class SessionsPage : public Platform::WindowKit::Panel
    {
    public:
        SessionsPage();
        void update(const Json::Value& document);
        // Column widths from the lists' widths; runs once the lists have their size.
        void setupColumns();

        const Platform::WindowKit::ListView& users() const { return usersList; }
        const Platform::WindowKit::ListView& playback() const { return playbackList; }

    private:
        Platform::WindowKit::Label usersCaption;
        Platform::WindowKit::ListView usersList;
        Platform::WindowKit::Label playbackCaption;
        Platform::WindowKit::ListView playbackList;
        Foundation::AutoPtr<Network::ManagerStateSessions> stateSessions;
        Foundation::AutoPtr<Network::LiveTranscodingSessions> liveSessions;
        Foundation::AutoPtr<Network::ItemMappings> itemMappings;
        bool columnsSet = false;
    };

    // The offline conversion: current file, progress, estimate and queue.
    class ConversionPage : public Platform::WindowKit::Panel
    {
    public:
        ConversionPage();
        void update(const Json::Value& document);
        void refresh();
        // The conversion view, or the two messages.
        void showConversion(bool conversion);
        static std::string formatTime(double seconds, bool forceHours)
        {
            return ServerStatusContent::formatTime(seconds, forceHours);
        }
        void setupColumns();

        bool showsConversion() const { return currentFileLabel.isVisible(); }
        const Platform::WindowKit::Label& currentFile() const { return currentFileLabel; }
        const Platform::WindowKit::Label& paused() const { return pausedLabel; }
        const Platform::WindowKit::ProgressBar& progress() const { return progressBar; }
        const Platform::WindowKit::Label& estimate() const { return estimateLabel; }
        const Platform::WindowKit::ListView& queue() const { return queueList; }
        const Platform::WindowKit::Label& firstMessage() const { return noConversionMessage; }
        const Platform::WindowKit::Label& secondMessage() const { return howToStartMessage; }

    private:
        Platform::WindowKit::Label currentCaption;
        Platform::WindowKit::Label currentFileLabel;
        Platform::WindowKit::Label pausedLabel;
        Platform::WindowKit::Label progressCaption;
        Platform::WindowKit::ProgressBar progressBar;
        Platform::WindowKit::Label estimateCaption;
        Platform::WindowKit::Label estimateLabel;
        Platform::WindowKit::Label queueCaption;
        Platform::WindowKit::ListView queueList;
        Platform::WindowKit::Label noConversionMessage;
        Platform::WindowKit::Label howToStartMessage;
        Json::Value state;
    };

    ServerStatusWindow();
    ~ServerStatusWindow() override;

    // Refreshes the three pages from a published state document.
    void updateState(const Json::Value& document);
    // Shows the window and raises it; the caller has positioned it.
    void bringToFront();
    // Sets the minimum size from the screen's resolution and resizes the window to it.
    void updateSize();
    // While an edge is dragged: keeps the proposed rectangle at least the minimum size.
    Platform::WindowKit::Rect onResizing(ServerStatusContent::Edge edge, const Platform::WindowKit::Rect& proposed) const;

    Platform::WindowKit::Size minimumSize() const { return minimum; }
    Platform::WindowKit::Tabs& tabs() { return tabControl; }
    NetworkPage& network() { return networkPage; }
    SessionsPage& sessions() { return sessionsPage; }
    ConversionPage& conversion() { return conversionPage; }

private:
    // A new position or size from the X server: one below the minimum is a drag to undo (then
    // true).
    bool onConfigure(const GdkEvent* event);

    Platform::WindowKit::Tabs tabControl;
    NetworkPage networkPage;
    SessionsPage sessionsPage;
    ConversionPage conversionPage;
    Platform::WindowKit::Size minimum;
    Platform::WindowKit::Rect placed;
    bool placedKnown = false;
};

} // namespace Ombrik::Talveen::UI
