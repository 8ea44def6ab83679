/*
 * Sets up a router port mapping, first by NAT-PMP and, only when no such gateway answers, by UPnP,
 * and reports progress through a shared state object. configure may run in one thread while
 * another calls stop: stop raises interrupted and closes the installed mapper, configure notices
 * at its next interruptedAt checkpoint and sets interruptionDone, and stop then drops the mapper.
 * The mutex guards the flags and the mapper pointer, but is released while configure talks to the
 * gateway and while stop closes the mapper.
 */
#include "Networking/PortMapping/PortMappingController.h"

#include "Networking/PortMapping/NatPMPPortMapper.h"
#include "Networking/PortMapping/UPnPPortMapper.h"

#include "Server/Foundation/Vector.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::PortMapping::PortMappingController, "portmapper")

namespace Ombrik::Talveen::Networking::PortMapping {

namespace {

Poco::FastMutex factoryMutex;
// Callers must hold factoryMutex while they use the returned reference.
PortMappingController::MapperFactory& mapperFactory()
{
    static PortMappingController::MapperFactory factory;
    return factory;
}

Foundation::Vector<Foundation::String> oneEntry(const Poco::Net::IPAddress& host)
{
    Foundation::Vector<Foundation::String> list;
    list->push_back(host.toString());
    return list;
}

} // namespace

// Affects mappers made afterwards, in every controller; an empty factory brings back the built-in
// classes.
void PortMappingController::setMapperFactory(MapperFactory factory)
{
    Poco::FastMutex::ScopedLock lock(factoryMutex);
    mapperFactory() = std::move(factory);
}

PortMappingController::PortMappingController() : state(new PortMappingState)
{
    state->setStatus(PortMappingState::UNINITIALIZED, "");
    interruptionDone.reset();
}

PortMappingController::~PortMappingController()
{
    // Waits for a running configuration to leave, but doesn't ask the mapper to remove its
    // mapping.
    stop(false);
}

// The factory is copied under the lock and called outside it, so one that calls setMapperFactory
// itself doesn't deadlock. The caller owns the result.
IPortMapper* PortMappingController::makeMapper(IPortMapper::Protocol protocol)
{
    MapperFactory factory;
    {
        Poco::FastMutex::ScopedLock lock(factoryMutex);
        factory = mapperFactory();
    }
    if (factory)
        return factory(protocol, state);
    if (protocol == IPortMapper::NatPmp)
        return new NatPMPPortMapper(state);
    return new UPnPPortMapper(state);
}

// After true the caller must leave without using the mapper, which the woken stop is about to
// release. The mutex is recursive, so tryMapper can call this with the lock held.
bool PortMappingController::interruptedAt()
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (!interrupted)
        return false;
    interruptionDone.set();
    configuring = false;
    state->setStatus(PortMappingState::MAPPING_FAILED, "Port mapping has been interrupted");
    return true;
}

// Installs and runs the mapper of one protocol. False when interrupted; else result tells
// whether a mapping is in place and initialised whether the gateway answered init.
bool PortMappingController::tryMapper(IPortMapper::Protocol protocol, int& localPort, bool& initialised, bool& result)
{
    const bool natPmp = protocol == IPortMapper::NatPmp;
    std::shared_ptr<IPortMapper> created(makeMapper(protocol));
    // Taken before created is moved from. It stays valid without the lock, because stop releases
    // the mapper only after this thread has reported at a checkpoint.
    IPortMapper* current = created.get();
    {
        // The checkpoint and the installation in one locked section: a stop either sees the
        // new mapper and closes it, or the configuration sees the stop and drops the mapper.
        Poco::Mutex::ScopedLock lock(mutex);
        if (interruptedAt())
            return false;
        mapper = std::move(created);
    }
    initialised = current && current->init();
    if (interruptedAt())
        return false;
    // True with result false tells configure to go on to UPnP. A failed UPnP init doesn't return
    // here: mapPort is still called and decides.
    if (natPmp && !initialised) {
        result = false;
        return true;
    }
    if (current && current->mapPort(localPort)) {
        const Poco::Net::SocketAddress external = current->getExternalAddress();
        state->setStatus(PortMappingState::MAPPING_SUCCEEDED,
                         natPmp ? "NAT-PMP port mapping succeeded. Server should be accessible from the internet."
                                : "UPnP port mapping succeeded. Server should be accessible from the internet.");
        state->setRemotePortAndInterfaces(external.port(), oneEntry(external.host()));
        OMBRIK_LOG(Info, natPmp ? "NAT-PMP port mapping succeeded. External address pair: %s:%d"
                                : "UPnP port mapping succeeded. External address pair: %s:%d",
                   external.host().toString().c_str(), static_cast<int>(external.port()));
        result = true;
    } else if (natPmp) {
        // The gateway answered but gave no mapping. UPnP isn't tried then, as configure goes by
        // initialised and not by result.
        state->setStatus(PortMappingState::MAPPING_FAILED, "NAT-PMP not authorized. Please enable NAT-PMP in Airport Utility.");
        OMBRIK_LOG(Info, "NAT-PMP port mapping not possible (not authorized). The server is not reachable directly from the internet!");
        result = false;
    } else {
        state->setStatus(PortMappingState::MAPPING_FAILED,
                         "UPnP port mapping not possible. The server is not reachable directly from the internet.");
        OMBRIK_LOG(Info, "UPnP port mapping not possible. The server is not reachable directly from the internet!");
        result = false;
    }
    // A stop that came during mapPort turns even a finished mapping into an interruption.
    return !interruptedAt();
}

bool PortMappingController::configure(int& localPort)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        // A stop is still under way. configuring isn't set yet, so that stop isn't waiting for
        // this call and needs no event.
        if (interrupted)
            return false;
        configuring = true;
    }
    if (interruptedAt())
        return false;
    OMBRIK_LOG(Info, "Setting up port mapping");
    OMBRIK_LOG(Info, "Configuring NAT-PMP port forwarding.");
    state->setRemotePortAndInterfaces(0, Foundation::Vector<Foundation::String>());
    state->setStatus(PortMappingState::SETTING_UP, "Configuring NAT-PMP port forwarding");

    bool result = false;
    bool natPmpAnswered = false;
    if (!tryMapper(IPortMapper::NatPmp, localPort, natPmpAnswered, result))
        return false;
    if (!natPmpAnswered) {
        OMBRIK_LOG(Info, "NAT-PMP port mapping not possible, trying UPnP port mapping:");
        {
            // The lock is needed because stop and the getters read the pointer from other threads.
            Poco::Mutex::ScopedLock lock(mutex);
            mapper.reset();
        }
        if (interruptedAt())
            return false;
        state->setStatus(PortMappingState::MAPPING_FAILED, "NAT-PMP port mapping not possible");
        state->setStatus(PortMappingState::SETTING_UP, "Configuring UPnP port forwarding");
        bool upnpAnswered = false;
        if (!tryMapper(IPortMapper::UPnP, localPort, upnpAnswered, result))
            return false;
    }
    Poco::Mutex::ScopedLock lock(mutex);
    configuring = false;
    // A stop may slip in between the last checkpoint and this lock. It saw configuring true and is
    // waiting, so without the event it would block for good.
    if (interrupted)
        interruptionDone.set();
    return result;
}

void PortMappingController::stop(bool unmap)
{
    bool wasConfiguring = false;
    std::shared_ptr<IPortMapper> current;
    {
        Poco::Mutex::ScopedLock lock(mutex);
        // Read in the same locked section that raises interrupted, so a configuration counted here
        // is sure to meet the flag.
        wasConfiguring = configuring;
        configuring = false;
        current = mapper;
        resolvedExternalAddress = Poco::Net::SocketAddress();
        interrupted = true;
        if (wasConfiguring)
            OMBRIK_LOG(Info, "Stopping port mapping");
    }
    // Without the lock: closing ends the mapper's network wait, and a removal of the mapping
    // may take the gateway's full answer time; readers of the state must not wait for it.
    if (current)
        current->close(unmap);
    current.reset();
    // Only a running configuration sets the event; waiting without one would never end.
    if (wasConfiguring)
        interruptionDone.wait();
    Poco::Mutex::ScopedLock lock(mutex);
    // Lowered only after the wait: earlier, the configuration could miss the stop, and left raised
    // it would make the next configure return false.
    interrupted = false;
    interruptionDone.reset();
    // Without an installed mapper the state keeps its last status.
    if (mapper) {
        mapper.reset();
        state->setRemotePortAndInterfaces(0, Foundation::Vector<Foundation::String>());
        state->setStatus(PortMappingState::MAPPING_STOPPED, "Port mapping disabled");
    }
}

Poco::Net::SocketAddress PortMappingController::getExternalAddress()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return mapper ? mapper->getExternalAddress() : Poco::Net::SocketAddress();
}

Poco::Net::SocketAddress PortMappingController::getResolvedExternalAddress()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return resolvedExternalAddress;
}

void PortMappingController::setResolvedExternalAddress(const Poco::Net::SocketAddress& resolved)
{
    Poco::Mutex::ScopedLock lock(mutex);
    // Locks the recursive mutex a second time. Without a mapper this is a default address with
    // port 0.
    const Poco::Net::SocketAddress mapped = getExternalAddress();
    Foundation::Vector<Foundation::String> list;
    // Only the hosts are compared. When they are equal the mapped pair is kept, so a different
    // port in resolved is dropped.
    if (resolved.host() == mapped.host()) {
        OMBRIK_LOG(Info, "External address and port mapped address appear to be equal. Probability of double NAT is low.");
        resolvedExternalAddress = mapped;
        list = oneEntry(mapped.host());
    } else {
        OMBRIK_LOG(Info, "Double NAT detected! External address and port mapped address are different.");
        // A resolved port of 0 is replaced by the mapped one: 0 with mapped 8443 gives 8443, while
        // 9000 stays 9000.
        resolvedExternalAddress =
            Poco::Net::SocketAddress(resolved.host(), resolved.port() != 0 ? resolved.port() : mapped.port());
        state->setStatus(PortMappingState::MAPPING_SUCCEEDED_DOUBLE_NAT,
                         "Double NAT detected! Actual external address and router address are different.");
        // The outer address comes first, then the router's own.
        list->push_back(resolved.host().toString());
        list->push_back(mapped.host().toString());
    }
    state->setRemotePortAndInterfaces(resolvedExternalAddress.port(), list);
}

bool PortMappingController::isGatewayDetected()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return mapper && mapper->isGatewayDetected();
}

// Goes by the mapper and not by the status: false before one is installed and after stop.
bool PortMappingController::isPortMapped()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return mapper && mapper->hasMapping();
}

} // namespace Ombrik::Talveen::Networking::PortMapping
