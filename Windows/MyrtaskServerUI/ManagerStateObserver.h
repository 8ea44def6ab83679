#pragma once

#include "Client/Core/ManagerStateChangedHandler.h"
#include "Client/Core/ManagerStateClient.h"
#include "Platform/WindowKit/Widget.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/RefCountedObject.h"

#include <atomic>

namespace Ombrik::Talveen {

// Connects the state client to the user interface: each client event becomes one registered
// message posted to the target window, which reacts on the user-interface thread. A change
// carries its own copy of the whole state (a Json::Value payload the window owns). Also logs
// each new status of the port-mapping item.
class ManagerStateObserver : public Networking::ManagerStateChangedHandler, public Foundation::RefCountedObject
{
public:
    // The registered messages it posts.
    static unsigned connectionEstablishedMessage();
    static unsigned connectionClosedMessage();
    static unsigned stateChangedMessage();

    // The target window outlives the observer; the observer is the client's only handler.
    explicit ManagerStateObserver(Platform::WindowKit::WidgetHandle target);
    // Removes itself from the client's handlers, then stops the client and waits for it.
    ~ManagerStateObserver() override;

    // Connects the client to the local server on 127.0.0.1; true.
    bool connect();
    bool disconnect();
    bool isConnected() const { return connected; }
    Networking::ManagerStateClient& client() { return stateClient; }

    void onConnectionEstablished(Networking::ManagerStateClient& client) override;
    void onConnectionClosed(Networking::ManagerStateClient& client, const bool& withError) override;
    void onManagerStateChanged(Networking::ManagerStateClient& client, const Json::Value& state) override;

    OMBRIK_DECLARE_LOGGER();

private:
    Platform::WindowKit::WidgetHandle target;
    Networking::ManagerStateClient stateClient;
    std::atomic<bool> connected{false};
};

} // namespace Ombrik::Talveen
