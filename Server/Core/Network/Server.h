#pragma once

#include "Networking/PortMapping/PortMappingController.h"
#include "Networking/TrackerService/TrackerServices.h"
#include "Server/Core/Network/BaseServer.h"
#include "Server/Core/State/ServerStateItem.h"
#include "Server/Foundation/List.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <functional>
#include <memory>
#include <vector>

namespace Ombrik::Talveen::Networking::Bonjour {
class Bonjour;
}

namespace Ombrik::Talveen::Network {

class ConnectionAvailabilityChecker;

// The public HTTP server: first port from the settings, its own pool "Server"; when bound it
// watches connectivity, announces itself by DNS-SD and configures networking (port mapping,
// external address, tracker registration), and publishes its state item. A process-wide
// singleton.
class Server : public BaseServer
{
public:
    static Server& instance();
    static void releaseInstance();

    Server();
    ~Server() override;

    // Publishes the server state item; also called by the settings code after a PIN change.
    void onStateChanged() override;

    // Remote-access switches; each returns the result of configureNetworking, the two
    // port-mapping ones false when the setting already had the value.
    bool enableExternalAccess();
    bool disableExternalAccess();
    bool enablePortMapping();
    bool disablePortMapping();

    // Sets networking up (start) or tears it down as far as settings and state allow; true when
    // the tracker step was reached.
    bool configureNetworking(bool start);
    // The addresses clients reach the server under; publishes "LocalInterfaces" and
    // "RemoteInterface". Call with the server lock held.
    Foundation::List<Poco::Net::SocketAddress> updateNetworkInterfaceList(const Poco::Net::SocketAddress& externalAddress);
    int externalPort();

    // Test hooks: the machine's interface addresses (first address of each interface that is
    // up and has one) and the external address lookup.
    using InterfaceAddressSource = std::function<std::vector<Poco::Net::IPAddress>()>;
    static void setInterfaceAddressSource(InterfaceAddressSource source);
    using ExternalAddressSource = std::function<bool(Poco::Net::SocketAddress&)>;
    static void setExternalAddressSource(ExternalAddressSource source);

    const ServerStateItem& serverStateItem() const { return *serverState; }
    Networking::PortMapping::PortMappingController& portMapping() { return portMappingController; }
    Networking::TrackerService::TrackerServices& tracker() { return trackerServices; }

    OMBRIK_DECLARE_LOGGER();

protected:
    bool canStart() override;
    void onServerStarted() override;
    void onServerStopping() override;
    void onServerStopped() override;
    Poco::ThreadPool& threadPool() override;
    int initialPort() override;

private:
    // Returns false (and logs) when a newer run of configureNetworking has started.
    bool checkpoint(Poco::UInt32 generation, int line);
    bool networkingMayRun();

    std::unique_ptr<ConnectionAvailabilityChecker> connectionChecker;
    Networking::PortMapping::PortMappingController portMappingController;
    std::unique_ptr<Networking::Bonjour::Bonjour> bonjour;
    Networking::TrackerService::TrackerServices trackerServices;
    Foundation::AutoPtr<ServerStateItem> serverState;
    Poco::UInt32 networkingGeneration = 0;
    Poco::ThreadPool pool;
};

} // namespace Ombrik::Talveen::Network
