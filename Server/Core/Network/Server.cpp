/*
 * Ties the public server's networking to the start and stop callbacks of BaseServer. A start
 * creates the connection checker, announces the service and calls configureNetworking, which
 * handles port mapping, looks up the external address, rebuilds the address list and ends at the
 * tracker. The switches for external access and port mapping publish the state item and go through
 * the same method. Runs may overlap: each draws a new networkingGeneration under the server lock
 * and gives up at its next checkpoint once a newer one exists. configureNetworking takes that lock
 * for short steps, not around the lookup or the tracker calls.
 */
#include "Server/Core/Network/Server.h"

#include "Networking/Bonjour/Bonjour.h"
#include "Server/Core/Network/ConnectionAvailabilityChecker.h"
#include "Server/Core/Network/ExternalAddressResolver.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/TranscodingManager.h"

#include <Poco/Net/NetworkInterface.h>

#include <atomic>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::Server, "core.server")

namespace Ombrik::Talveen::Network {

namespace {

Foundation::SingletonHolder<Server> holder;

// Guards the two sources below. Readers copy a source under it and call the copy after letting go,
// so a slow source does not hold up the setters.
Poco::FastMutex sourcesMutex;
Server::InterfaceAddressSource interfaceSource;
Server::ExternalAddressSource externalSource;

std::vector<Poco::Net::IPAddress> machineInterfaceAddresses()
{
    std::vector<Poco::Net::IPAddress> result;
    for (const Poco::Net::NetworkInterface& interface : Poco::Net::NetworkInterface::list(true, true)) {
        if (!interface.supportsIPv4() && !interface.supportsIPv6())
            continue;
        const Poco::Net::NetworkInterface::AddressList& addresses = interface.addressList();
        // front() on an empty list would be undefined, so an interface without an address is
        // passed over.
        if (!addresses.empty())
            result.push_back(addresses.front().get<Poco::Net::NetworkInterface::IP_ADDRESS>());
    }
    return result;
}

// Published and registered addresses carry no scope: it means something only on this machine.
Poco::Net::IPAddress withoutScope(const Poco::Net::IPAddress& address)
{
    // Only the raw bytes and their length go into the new address, which leaves an IPv6 scope id
    // behind; an IPv4 address comes out unchanged.
    return Poco::Net::IPAddress(address.addr(), address.length());
}

// A default-constructed address is the wildcard, so in updateNetworkInterfaceList this test also
// means that no address is known.
bool isWildcard(const Poco::Net::IPAddress& address)
{
    return address.isWildcard();
}

} // namespace

// Works only in a function that returns bool and has a local named generation. The line number
// passed on tells in the log which checkpoint ended the run.
#define EXIT_IF_INTERRUPTED()                                                                                   \
    if (!checkpoint(generation, __LINE__))                                                                    \
        return false;

Server& Server::instance()
{
    return *holder.get();
}

void Server::releaseInstance()
{
    holder.release();
}

void Server::setInterfaceAddressSource(InterfaceAddressSource source)
{
    Poco::FastMutex::ScopedLock lock(sourcesMutex);
    interfaceSource = std::move(source);
}

void Server::setExternalAddressSource(ExternalAddressSource source)
{
    Poco::FastMutex::ScopedLock lock(sourcesMutex);
    externalSource = std::move(source);
}

Server::Server()
    : BaseServer(true), bonjour(Networking::Bonjour::Bonjour::create()), serverState(new ServerStateItem),
      pool("Server", 2, 96, 60)
{
    // A changed PIN is published at once; the settings code calls this after it released its lock.
    Core::InfoUtil::setServerPinChangedHandler([this] { onStateChanged(); });
}

// The PIN handler captures this, so it is removed before anything is torn down. stop() is called
// here because from the base destructor the overrides of this class could no longer be reached,
// and onServerStopped uses bonjour, which is therefore reset only afterwards.
Server::~Server()
{
    Core::InfoUtil::setServerPinChangedHandler(nullptr);
    waitForRestarts();
    stop();
    setState(eServerDestroyed);
    bonjour.reset();
    pool.joinAll();
}

bool Server::canStart()
{
    return true;
}

void Server::onServerStarted()
{
    // Ends a checker left from an earlier start before the next is built; assignment alone would
    // have both alive for a moment.
    connectionChecker.reset();
    connectionChecker = std::make_unique<ConnectionAvailabilityChecker>();
    connectionChecker->start();
    Core::InfoUtil& info = Core::InfoUtil::instance();
    bonjour->registerService(info.computerName(), "_brenholtmgr._tcp", info.certificateHash(), info.publicServerId(),
                             getPort());
    configureNetworking(true);
}

void Server::onServerStopping()
{
    configureNetworking(false);
}

void Server::onServerStopped()
{
    connectionChecker.reset();
    OMBRIK_LOG(Log, "Stopping bonjour registration");
    bonjour->unregisterService();
    OMBRIK_LOG(Log, "Server stopped.");
    // A restart of the public server ends every live playback.
    Transcoding::TranscodingManager::instance().closeAll();
}

void Server::onStateChanged()
{
    // Reading and publishing under one lock keeps concurrent callers, such as the PIN handler and
    // a settings switch, from overwriting a newer snapshot with an older one.
    Poco::Mutex::ScopedLock lock(mutex);
    Core::InfoUtil& info = Core::InfoUtil::instance();
    serverState->setState(getState(), getPort(), info.serverPin(), info.isPortMappingEnabled(),
                          info.isExternalAccessEnabled());
}

Poco::ThreadPool& Server::threadPool()
{
    return pool;
}

int Server::initialPort()
{
    const int port = Core::InfoUtil::instance().initialPort();
    if (port >= 1 && port <= 65535)
        return port;
    // Port 0 would have the kernel pick any free port, and no client would find the server.
    static std::atomic<int> warnedPort{Core::InfoUtil::kDefaultInitialPort};
    // exchange stores the new value and yields the previous one, so a bad port that is read
    // repeatedly warns once: 70000, 70000, 0 gives two warnings.
    if (warnedPort.exchange(port) != port)
        OMBRIK_LOG(Warning, "Stored initial port %i is not a port number; using %i", port,
                   Core::InfoUtil::kDefaultInitialPort);
    return Core::InfoUtil::kDefaultInitialPort;
}

// Does not look at the old value: calling it again on a running server repeats the lookup and the
// tracker registration.
bool Server::enableExternalAccess()
{
    Core::InfoUtil::instance().setExternalAccessEnabled(true);
    onStateChanged();
    return configureNetworking(true);
}

// start is true although access goes off: networkingMayRun now answers false, so the run skips the
// lookup and falls through to unregistering from the tracker.
bool Server::disableExternalAccess()
{
    Core::InfoUtil::instance().setExternalAccessEnabled(false);
    onStateChanged();
    return configureNetworking(true);
}

bool Server::enablePortMapping()
{
    if (Core::InfoUtil::instance().isPortMappingEnabled())
        return false;
    Core::InfoUtil::instance().setPortMappingEnabled(true);
    onStateChanged();
    return configureNetworking(true);
}

bool Server::disablePortMapping()
{
    if (!Core::InfoUtil::instance().isPortMappingEnabled())
        return false;
    Core::InfoUtil::instance().setPortMappingEnabled(false);
    onStateChanged();
    // With external access still on, a running server gives up the mapping but resolves its
    // address and registers again, since the reachable port may have changed.
    return configureNetworking(true);
}

bool Server::checkpoint(Poco::UInt32 generation, int line)
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (generation != networkingGeneration) {
        OMBRIK_LOG(Info, "EXIT_IF_INTERRUPTED at line %d", line);
        return false;
    }
    return true;
}

// Asked afresh before each step of configureNetworking, because access can be switched off or the
// server stopped while a step is under way.
bool Server::networkingMayRun()
{
    if (!Core::InfoUtil::instance().isExternalAccessEnabled())
        return false;
    Poco::Mutex::ScopedLock lock(mutex);
    return isStartingOrRunning();
}

// With 8001 bound and 40001 mapped on the gateway this gives 40001; without a mapping it gives
// 8001.
int Server::externalPort()
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (portMappingController.isPortMapped())
        return portMappingController.getExternalAddress().port();
    return getPort();
}

// A later call, whatever its start value, overtakes this one: a run that drew generation 5 returns
// false at its next checkpoint once another has drawn 6. Past the last checkpoint the tracker step
// is no longer interrupted.
bool Server::configureNetworking(bool start)
{
    Core::InfoUtil& info = Core::InfoUtil::instance();
    Poco::UInt32 generation = 0;
    Foundation::List<Poco::Net::SocketAddress> addresses;
    {
        Poco::Mutex::ScopedLock lock(mutex);
        generation = ++networkingGeneration;
        // First pass without a looked-up address: the local interfaces are published before the
        // lookup begins, and the remote one stays empty until the second pass.
        addresses = updateNetworkInterfaceList(Poco::Net::SocketAddress());
    }

    try
    {
        const bool portMapping = info.isPortMappingEnabled();
        const bool externalAccess = info.isExternalAccessEnabled();
        bool running = false;
        int port = -1;
        {
            Poco::Mutex::ScopedLock lock(mutex);
            running = isStartingOrRunning();
            port = getPort();
        }
        if (portMapping && externalAccess && running && start) {
            // A gateway that is already detected is left as configured.
            if (!portMappingController.isGatewayDetected())
                portMappingController.configure(port);
        } else {
            // With both settings on, this branch means that the server is not running or is being
            // torn down, and unmap is false. It is true only when a setting is off and a gateway
            // is known.
            const bool unmap = (portMapping && externalAccess) ? false : portMappingController.isGatewayDetected();
            portMappingController.stop(unmap);
        }
    }
    catch (const Poco::Exception& e)
    {
        // Logged only: the lookup and the tracker step can go on without a port mapping.
        OMBRIK_LOG(Error, "Exception caught while configuring port mapping: %s", e.displayText().c_str());
    }
    EXIT_IF_INTERRUPTED();

    Poco::Net::SocketAddress externalAddress;
    if (start && networkingMayRun()) {
        ExternalAddressSource source;
        {
            Poco::FastMutex::ScopedLock lock(sourcesMutex);
            source = externalSource;
        }
        Poco::Net::SocketAddress resolved;
        const bool ok = source ? source(resolved) : ExternalAddressResolver::resolveExternalAddress(resolved);
        if (ok) {
            // Port 0 means that the lookup found a host only; the port clients can reach from
            // outside is filled in.
            if (resolved.port() == 0)
                resolved = Poco::Net::SocketAddress(resolved.host(), static_cast<Poco::UInt16>(externalPort()));
            resolved = Poco::Net::SocketAddress(withoutScope(resolved.host()), resolved.port());
            OMBRIK_LOG(Info, "Resolved external address: %s", resolved.toString().c_str());
            if (resolved.host().isLoopback()) {
                OMBRIK_LOG(Debug, "External address appears to be a loopback address. We will ignore it.");
                // Back to the wildcard, which the second pass reads as no external address.
                resolved = Poco::Net::SocketAddress();
            }
            externalAddress = resolved;
        }
    } else {
        OMBRIK_LOG(Info, "External access not allowed or networking not starting");
    }
    EXIT_IF_INTERRUPTED();

    if (start && networkingMayRun()) {
        Poco::Mutex::ScopedLock lock(mutex);
        // Second pass: the list that goes to the tracker now includes the public host, if one is
        // known.
        addresses = updateNetworkInterfaceList(externalAddress);
    }
    EXIT_IF_INTERRUPTED();

    if (start && networkingMayRun()) {
        OMBRIK_LOG(Info, "External access enabled, configuring tracker service");
        if (info.isTrackerServiceAllowed()) {
            if (trackerServices.registerServer(Foundation::List<Poco::Net::SocketAddress>(addresses)))
                OMBRIK_LOG(Info, "Server has been successfuly registered at the tracker service");
            else
                OMBRIK_LOG(Error, "Failed to register server at the tracker service");
        } else {
            OMBRIK_LOG(Info, "Tracker service is remotely disabled");
        }
        return true;
    }
    // Reached when start is false, external access is off or the server is not running.
    try
    {
        if (trackerServices.unregisterServer())
            OMBRIK_LOG(Info, "Server has been successfuly unregistered from the tracker service");
        else
            OMBRIK_LOG(Error, "Failed to unregister server from the tracker service");
        return true;
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG(Error, "Exception caught while stopping tracker services: %s", e.displayText().c_str());
        return false;
    }
}

// Lists the usable interface addresses first, then the public host. Two interfaces and a public
// host whose mapped port differs from the bound one give four entries.
Foundation::List<Poco::Net::SocketAddress> Server::updateNetworkInterfaceList(const Poco::Net::SocketAddress& externalAddress)
{
    Foundation::List<Poco::Net::SocketAddress> result;
    try
    {
        if (!isStartingOrRunning()) {
            // Empty values replace what an earlier run published, so a stopped server does not go
            // on showing addresses.
            serverState->setInterfaces(Foundation::Vector<Foundation::String>());
            serverState->setString("");
            return result;
        }
        InterfaceAddressSource source;
        {
            Poco::FastMutex::ScopedLock lock(sourcesMutex);
            source = interfaceSource;
        }
        const std::vector<Poco::Net::IPAddress> interfaceAddresses = source ? source() : machineInterfaceAddresses();
        const int port = getPort();
        // Checked before the cast below, where -1 would turn into port 65535.
        if (port <= 0) {
            OMBRIK_LOG(Error, "Server's port is invalid, most probably the server has thrown an exception and it is not running!!!");
            return result;
        }
        const auto boundPort = static_cast<Poco::UInt16>(port);
        Foundation::Vector<Foundation::String> localNames;
        for (const Poco::Net::IPAddress& found : interfaceAddresses) {
            const Poco::Net::IPAddress address = withoutScope(found);
            // Loopback is reachable only from this machine, and an IPv6 link-local address is of
            // no use without the scope just removed.
            if (address.isLoopback() || address.isLinkLocal())
                continue;
            result.append(Poco::Net::SocketAddress(address, boundPort));
            // Only site-local addresses are published as local interfaces; the others are still in
            // the result.
            if (address.isSiteLocal())
                localNames->push_back(address.toString());
        }
        serverState->setInterfaces(localNames);

        const Poco::Net::IPAddress a = withoutScope(externalAddress.host());
        serverState->setString(isWildcard(a) ? Foundation::String() : Foundation::String(a.toString()));

        const bool gateway = portMappingController.isGatewayDetected();
        const Poco::Net::SocketAddress routerAddress = portMappingController.getExternalAddress();
        // Stays the wildcard without a gateway, so the cases below need not ask about the gateway
        // again.
        const Poco::Net::IPAddress b = gateway ? routerAddress.host() : Poco::Net::IPAddress();
        Poco::Net::IPAddress publicHost;
        // With both addresses known, the controller gets the looked-up one and its answer is used.
        // With one known, that one is taken; with neither, publicHost stays the wildcard and no
        // public entry is added.
        if (!isWildcard(a) && !isWildcard(b)) {
            portMappingController.setResolvedExternalAddress(externalAddress);
            publicHost = withoutScope(portMappingController.getResolvedExternalAddress().host());
        } else if (!isWildcard(a)) {
            publicHost = a;
        } else if (!isWildcard(b)) {
            publicHost = withoutScope(b);
        }
        if (!isWildcard(publicHost)) {
            result.append(Poco::Net::SocketAddress(publicHost, boundPort));
            // With 8001 bound and 40001 mapped, the host is listed under both ports. Equal ports
            // would only repeat the entry above.
            if (gateway && routerAddress.port() != boundPort)
                result.append(Poco::Net::SocketAddress(publicHost, routerAddress.port()));
        }
    }
    catch (const Poco::Exception& e)
    {
        // What was collected before the exception is still returned.
        OMBRIK_LOG(Error, "Exception caught in updateNetworkInterfaceList(): %s", e.displayText().c_str());
    }
    return result;
}

} // namespace Ombrik::Talveen::Network
