#pragma once

#include "Networking/PortMapping/IPortMapper.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/SocketAddress.h>

#include <functional>
#include <memory>

namespace Ombrik::Talveen::Networking::PortMapping {

// Maps the public server's port on the router, NAT-PMP first and UPnP when no NAT-PMP gateway
// answers, publishing every step in its PortMappingState item. A stop from another thread
// interrupts a running configuration at its next checkpoint.
class PortMappingController
{
public:
    // Makes the mapper of a protocol sharing the state item in place of the NAT-PMP and UPnP
    // mappers; a null mapper counts as a gateway that never answers. An empty factory brings
    // the real mappers back.
    using MapperFactory = std::function<IPortMapper*(IPortMapper::Protocol, const Foundation::AutoPtr<PortMappingState>&)>;
    static void setMapperFactory(MapperFactory factory);

    PortMappingController();
    virtual ~PortMappingController();
    PortMappingController(const PortMappingController&) = delete;
    PortMappingController& operator=(const PortMappingController&) = delete;

    // Blocks for the whole attempt; true when a mapping is in place.
    bool configure(int& localPort);
    void stop(bool unmap);

    Poco::Net::SocketAddress getExternalAddress();
    Poco::Net::SocketAddress getResolvedExternalAddress();
    // Compares the address seen from outside with the router's to detect a double NAT.
    void setResolvedExternalAddress(const Poco::Net::SocketAddress& resolved);
    bool isGatewayDetected();
    bool isPortMapped();

    OMBRIK_DECLARE_LOGGER();

private:
    // True (and MAPPING_FAILED published) when a stop interrupted the configuration.
    bool interruptedAt();
    IPortMapper* makeMapper(IPortMapper::Protocol protocol);
    bool tryMapper(IPortMapper::Protocol protocol, int& localPort, bool& initialised, bool& result);

    // Shared with a stop that closes it outside the lock.
    std::shared_ptr<IPortMapper> mapper;
    Foundation::AutoPtr<PortMappingState> state;
    Poco::Mutex mutex;
    Poco::Event interruptionDone{Poco::Event::EVENT_AUTORESET};
    Poco::Net::SocketAddress resolvedExternalAddress;
    bool interrupted = false;
    bool configuring = false;
};

} // namespace Ombrik::Talveen::Networking::PortMapping
