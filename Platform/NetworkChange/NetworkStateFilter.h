#pragma once

#include "Platform/NetworkChange/NetworkEvent.h"

#include <map>
#include <set>
#include <string>
#include <tuple>

namespace Ombrik {
namespace Platform {

// Keeps what of the network configuration matters for connectivity (usable links, stable
// addresses, default routes) and tells which notifications change it. The kernel repeats
// notifications that change nothing: IPv6 lifetime refreshes of an address or a default route,
// flag changes such as the end of duplicate-address detection or deprecation, and the rotation
// of temporary (privacy) addresses; those are not changes here.
class NetworkStateFilter
{
public:
    // Takes the event into the state; true when the state changed.
    bool apply(const NetworkEvent& event);

    // Forgets everything.
    void clear();

private:
    using AddressKey = std::tuple<int, int, std::string, int>;
    using RouteKey = std::tuple<int, unsigned, int, std::string>;

    static bool isUsableLink(unsigned flags);
    static bool isTrackedRoute(const NetworkEvent& event);

    std::map<int, bool> links;
    std::set<AddressKey> addresses;
    std::set<RouteKey> defaultRoutes;
};

} // namespace Platform
} // namespace Ombrik
