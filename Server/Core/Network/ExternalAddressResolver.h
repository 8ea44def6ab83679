#pragma once

#include "Server/Core/Logging/Logging.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

namespace Ombrik::Talveen::Network {

// Asks the reachability service ("/resolve" on port 1112 of the host that the settings name)
// from which address and port the server's request arrived.
class ExternalAddressResolver
{
public:
    // True when the service answered with an address and a port; the address is written only
    // then. Never throws; every failure is logged.
    static bool resolveExternalAddress(Poco::Net::SocketAddress& address);

    // The service's port, 1112; tests use a stand-in on a port of their own.
    static int servicePort();
    static void setServicePort(int port);

    // How long one exchange with the service may take (5 s), so that an unreachable service
    // doesn't hold up the networking set-up.
    static Poco::Timespan timeout();
    static void setTimeout(const Poco::Timespan& timeout);

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
