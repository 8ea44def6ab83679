/*
 * Ties network changes to server restarts. start() creates the shared notifier if there is none
 * and subscribes the observer; the notifier then calls onNetworkChanged(), which passes the event
 * to the checker, and an available connection leads to Server::restart(). The notifier pointer is
 * shared by the process, so it is read and set under ownedInstanceMutex.
 */
#include "Server/Core/Network/ConnectionAvailabilityChecker.h"

#include "Server/Core/Network/Server.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ConnectionAvailabilityChecker, "core.server")
OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::NotifierChecker, "core.server")

namespace Ombrik::Talveen::Network {

NotifierChecker::~NotifierChecker()
{
    // Null when no checker was ever started; then there is no list to leave.
    if (ConnectionAvailabilityChecker::notifier())
        NetworkChangeNotifier::removeNetworkChangeObserver(this);
}

void NotifierChecker::onNetworkChanged(NetworkChangeNotifier::ConnectionType type)
{
    OMBRIK_LOG(Debug, "network changed; connection type is: %s", NetworkChangeNotifier::connectionTypeName(type).c_str());
    // Every type but CONNECTION_NONE counts as available, so a reported switch between two working
    // networks restarts the server too.
    if (type == NetworkChangeNotifier::CONNECTION_NONE)
        checker->connectionUnavailable();
    else
        checker->connectionAvailable();
}

ConnectionAvailabilityChecker::ConnectionAvailabilityChecker() : observer(new NotifierChecker(this))
{
}

ConnectionAvailabilityChecker::~ConnectionAvailabilityChecker()
{
    running = false;
    // Released here and not with the members: running is declared after observer and would be
    // destroyed first, while a notification in progress may still write it.
    observer.reset();
}

NetworkChangeNotifier* ConnectionAvailabilityChecker::notifier()
{
    Poco::FastMutex::ScopedLock lock(NetworkChangeNotifier::ownedInstanceMutex);
    return NetworkChangeNotifier::ownedInstance;
}

bool ConnectionAvailabilityChecker::start()
{
    running = false;
    {
        Poco::FastMutex::ScopedLock lock(NetworkChangeNotifier::ownedInstanceMutex);
        if (!NetworkChangeNotifier::ownedInstance)
            NetworkChangeNotifier::ownedInstance = NetworkChangeNotifier::create();
    }
    NetworkChangeNotifier::addNetworkChangeObserver(observer.get());
    running = true;
    return true;
}

bool ConnectionAvailabilityChecker::stop()
{
    return running.exchange(false);
}

void ConnectionAvailabilityChecker::connectionAvailable()
{
    OMBRIK_LOG(Debug, "internet connection is available again, restarting the server");
    running = false;
    Server::instance().restart();
}

void ConnectionAvailabilityChecker::connectionUnavailable()
{
    OMBRIK_LOG(Debug, "internet connection is down");
}

} // namespace Ombrik::Talveen::Network
