#include "Platform/NetworkChange/NetworkStateFilter.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <iterator>

namespace Ombrik {
namespace Platform {

bool NetworkStateFilter::isUsableLink(unsigned flags)
{
    return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

bool NetworkStateFilter::isTrackedRoute(const NetworkEvent& event)
{
    // Only default routes of the main table decide where traffic to the internet goes.
    return event.prefixLength == 0 && event.table == RT_TABLE_MAIN && event.routeType == RTN_UNICAST;
}

bool NetworkStateFilter::apply(const NetworkEvent& event)
{
    switch (event.kind) {
    case NetworkEvent::LinkChanged: {
        const bool usable = isUsableLink(event.flags);
        auto it = links.find(event.interfaceIndex);
        if (it != links.end() && it->second == usable)
            return false;
        const bool wasKnown = it != links.end();
        links[event.interfaceIndex] = usable;
        // A new link that can't carry traffic yet changes nothing anyone could use.
        return wasKnown || usable;
    }
    case NetworkEvent::LinkRemoved: {
        // Links that never carried traffic (a down bridge, a container's spare veth) come and
        // go without changing anything.
        auto link = links.find(event.interfaceIndex);
        bool changed = link != links.end() && link->second;
        if (link != links.end())
            links.erase(link);
        for (auto it = addresses.begin(); it != addresses.end();) {
            if (std::get<0>(*it) == event.interfaceIndex) {
                it = addresses.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        for (auto it = defaultRoutes.begin(); it != defaultRoutes.end();) {
            if (std::get<2>(*it) == event.interfaceIndex) {
                it = defaultRoutes.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        return changed;
    }
    case NetworkEvent::AddressAdded:
    case NetworkEvent::AddressRemoved: {
        // Temporary addresses come and go on their own schedule while the network stays the same.
        if (event.flags & IFA_F_TEMPORARY)
            return false;
        const AddressKey key(event.interfaceIndex, event.family, event.address, event.prefixLength);
        if (event.kind == NetworkEvent::AddressAdded)
            return addresses.insert(key).second;
        return addresses.erase(key) > 0;
    }
    case NetworkEvent::RouteAdded:
    case NetworkEvent::RouteRemoved: {
        if (!isTrackedRoute(event))
            return false;
        const RouteKey key(event.family, event.table, event.interfaceIndex, event.address);
        if (event.kind == NetworkEvent::RouteAdded)
            return defaultRoutes.insert(key).second;
        return defaultRoutes.erase(key) > 0;
    }
    }
    return false;
}

void NetworkStateFilter::clear()
{
    links.clear();
    addresses.clear();
    defaultRoutes.clear();
}

} // namespace Platform
} // namespace Ombrik
