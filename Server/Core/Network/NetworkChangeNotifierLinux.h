#pragma once

#include "Platform/NetworkChange/NetlinkMonitor.h"
#include "Server/Core/Network/NetworkChangeNotifier.h"
#include "Server/Foundation/List.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>

#include <atomic>
#include <functional>

namespace Ombrik::Talveen::Network {

// The notifier over rtnetlink: a watcher on the asynchronous executor waits for address,
// route and link changes that change something, and reports each as a connection-type change.
// CONNECTION_UNKNOWN marks the moment internet connectivity becomes available, CONNECTION_NONE
// every other outcome.
class NetworkChangeNotifierLinux : public NetworkChangeNotifier
{
public:
    NetworkChangeNotifierLinux(const Poco::Timespan& ipAddressOffline, const Poco::Timespan& ipAddressOnline,
                               const Poco::Timespan& connectionTypeOffline, const Poco::Timespan& connectionTypeOnline);
    // Stops the watcher and waits for it; must not run on the watcher's thread.
    ~NetworkChangeNotifierLinux() override;

    // The oldest queued type; CONNECTION_NONE when the queue is empty.
    ConnectionType getCurrentConnectionType() override;

    // Starts the watcher on the executor; nothing when it runs.
    void start();
    bool isStarted() const;

    // Test hooks: the pause between failed attempts to start watching (500 ms), and the
    // connectivity query (by default NetworkManager, else a default route over an up interface).
    static void setRetryDelay(int milliseconds);
    static void setConnectivityQuery(std::function<bool()> query);

    // The connectivity query's answer turned into a type by the internet-seen rule.
    ConnectionType getCurrentConnectionTypeInternal();

    OMBRIK_DECLARE_LOGGER();

private:
    void networkWatcherLoop();
    void detectChange();

    std::atomic<bool> started{false};
    bool internetSeen = false;
    Platform::NetlinkMonitor monitor;
    Foundation::List<ConnectionType> queue;
    Poco::Mutex queueMutex;
    int retries = 0;
    std::atomic<bool> stopRequested{false};
    Poco::Event finished{Poco::Event::EVENT_MANUALRESET};
};

} // namespace Ombrik::Talveen::Network
