#pragma once

#include <string>

namespace Ombrik {
namespace Platform {

// Whether the machine can reach the internet: NetworkManager's own judgement when it answers
// on the system bus, else whether a default route leads out over an interface that is up.
class Connectivity
{
public:
    enum Source
    {
        NetworkManager,
        DefaultRoute
    };

    // Source, when given, receives where the answer came from.
    static bool hasInternet(Source* source = nullptr);

    // NetworkManager's "Connectivity" property; false when it doesn't answer. full is set to
    // whether it reports full connectivity.
    static bool askNetworkManager(bool& full);

    // Whether the routing tables (in the format of /proc/net/route and /proc/net/ipv6_route)
    // hold a default route over an interface, other than the loopback, that is up.
    static bool hasDefaultRoute(const std::string& ipv4Routes = "/proc/net/route",
                                const std::string& ipv6Routes = "/proc/net/ipv6_route");

    static bool isInterfaceUp(const std::string& name);
};

} // namespace Platform
} // namespace Ombrik
