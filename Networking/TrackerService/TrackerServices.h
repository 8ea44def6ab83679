#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Net/SocketAddress.h>

namespace Ombrik::Talveen::Networking::TrackerService {

// The server's registration with the tracker directory: the addresses it is reachable under.
class TrackerServices
{
public:
    TrackerServices();
    // Unregisters the server.
    ~TrackerServices();
    TrackerServices(const TrackerServices&) = delete;
    TrackerServices& operator=(const TrackerServices&) = delete;

    // False with "Tracker service is remotely disabled" when the tracker configuration doesn't
    // allow this version; else takes the addresses as the registration and returns true.
    bool registerServer(const Foundation::List<Poco::Net::SocketAddress>& addresses);
    // Same shape; ends the registration.
    bool unregisterServer();

    // The registered addresses as text ("host:port", IPv6 in brackets, never with a scope).
    Foundation::List<Foundation::String> registeredAddresses();

    OMBRIK_DECLARE_LOGGER();

private:
    Poco::FastMutex mutex;
    Foundation::List<Foundation::String> addresses;
};

} // namespace Ombrik::Talveen::Networking::TrackerService
