#pragma once

#include <Poco/Net/SocketAddress.h>

namespace Ombrik::Talveen::Networking::PortMapping {

// A router port mapper (NAT-PMP or UPnP).
class IPortMapper
{
public:
    enum Protocol
    {
        NatPmp,
        UPnP
    };

    virtual ~IPortMapper() = default;
    // Looks for the gateway; true when one answered.
    virtual bool init() = 0;
    // Ends a network wait of another thread early and, with unmap and a mapping in place,
    // removes the mapping. A mapper that has been closed answers no further waits.
    virtual void close(bool unmap) = 0;
    virtual bool isGatewayDetected() = 0;
    virtual bool hasMapping() = 0;
    virtual bool mapPort(int& localPort) = 0;
    virtual bool unmapPort() = 0;
    virtual Poco::Net::SocketAddress getExternalAddress() = 0;
};

} // namespace Ombrik::Talveen::Networking::PortMapping
