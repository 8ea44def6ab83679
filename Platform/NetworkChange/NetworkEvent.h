#pragma once

#include <string>

namespace Ombrik {
namespace Platform {

// One address, route or link notification of the kernel, reduced to what decides whether the
// machine's network configuration changed.
struct NetworkEvent
{
    enum Kind
    {
        LinkChanged,
        LinkRemoved,
        AddressAdded,
        AddressRemoved,
        RouteAdded,
        RouteRemoved
    };

    Kind kind = LinkChanged;
    int interfaceIndex = 0;
    // AF_INET or AF_INET6 for addresses and routes.
    int family = 0;
    // Links: the interface flags (IFF_*). Addresses: the address flags (IFA_F_*).
    unsigned flags = 0;
    // Addresses: the address; routes: the gateway (empty without one). Raw bytes.
    std::string address;
    // Addresses: the prefix length; routes: the destination's prefix length.
    int prefixLength = 0;
    // Routes: the routing table and the route type (RTN_*).
    unsigned table = 0;
    unsigned routeType = 0;
};

} // namespace Platform
} // namespace Ombrik
