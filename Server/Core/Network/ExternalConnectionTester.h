#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Network {

// Asks the reachability service ("/verify") whether the server can be reached from the
// internet on a port.
class ExternalConnectionTester
{
public:
    // True when the exchange completed and the reply was JSON; reachable is cleared first and
    // then set from the reply's "result". Never throws; every failure is logged.
    static bool testConnection(const Foundation::String& serverId, int port, bool& reachable);

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
