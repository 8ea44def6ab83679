#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>

namespace Ombrik::Talveen::Networking::TrackerService {

// The server's registration with the tracker directory: its pin, identities, certificate hash
// and the addresses it is reachable under. The network work runs on the tracker executor
// ("XMPP thread pool"), one procedure at a time in the order requested, so an older request
// never reaches the tracker after a newer one.
class TrackerServices
{
public:
    TrackerServices();
    // Unregisters the server unless the newest request already is an unregistration, and
    // waits for that one at most unregistrationWait().
    ~TrackerServices();
    TrackerServices(const TrackerServices&) = delete;
    TrackerServices& operator=(const TrackerServices&) = delete;

    // False with "Tracker service is remotely disabled" when the tracker configuration doesn't
    // allow this version; else aborts the tracker calls in flight, queues the registration and
    // returns true. Its outcome is only logged.
    bool registerServer(Foundation::List<Poco::Net::SocketAddress> addresses);
    // Same shape; queues sending the state without addresses.
    bool unregisterServer();

    // The addresses last handed over for registration as text ("host:port", IPv6 in brackets,
    // never with a scope); empty after an unregistration.
    Foundation::List<Foundation::String> registeredAddresses();

    // The procedures, run on the tracker executor; they use nothing of any object.
    static bool registerServerInternal(const Foundation::List<Poco::Net::SocketAddress>& addresses);
    static bool unregisterServerInternal();
    static bool generateServerPin(Foundation::String& pin);

    static constexpr std::chrono::milliseconds kUnregistrationWait{5000};
    // For tests: the destructor's wait.
    static void setUnregistrationWait(std::chrono::milliseconds wait);
    // For tests: true once every procedure requested so far has ended, false after the time.
    static bool waitUntilIdle(std::chrono::milliseconds timeout);

    OMBRIK_DECLARE_LOGGER();

private:
    Poco::FastMutex mutex;
    Foundation::List<Foundation::String> addresses;
};

} // namespace Ombrik::Talveen::Networking::TrackerService
