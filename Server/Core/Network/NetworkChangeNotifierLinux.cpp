/*
 * Runs a watcher loop that turns netlink activity into connection-type reports. start hands
 * networkWatcherLoop to the executor; on a change, detectChange queries connectivity, queues the
 * resulting type and notifies, and the notification takes the type back through
 * getCurrentConnectionType. The executor does not own the notifier, so the destructor must end the
 * loop through stopRequested and the monitor, then wait on finished before the members go away.
 */
#include "Server/Core/Network/NetworkChangeNotifierLinux.h"

#include "Platform/NetworkChange/Connectivity.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"

#include <Poco/Thread.h>

#include <cerrno>
#include <cstring>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::NetworkChangeNotifierLinux, "core.server")

namespace Ombrik::Talveen::Network {

namespace {

constexpr int kMaxRetries = 3;
std::atomic<int> retryDelayMs{500};

Poco::FastMutex queryMutex;
std::function<bool()>& connectivityQuery()
{
    static std::function<bool()> query;
    return query;
}

bool hasInternet()
{
    // The query is copied so that it runs outside the mutex and survives being replaced meanwhile.
    std::function<bool()> query;
    {
        Poco::FastMutex::ScopedLock lock(queryMutex);
        query = connectivityQuery();
    }
    return query ? query() : Platform::Connectivity::hasInternet();
}

} // namespace

NetworkChangeNotifierLinux::NetworkChangeNotifierLinux(const Poco::Timespan& ipAddressOffline,
                                                       const Poco::Timespan& ipAddressOnline,
                                                       const Poco::Timespan& connectionTypeOffline,
                                                       const Poco::Timespan& connectionTypeOnline)
    : NetworkChangeNotifier(ipAddressOffline, ipAddressOnline, connectionTypeOffline, connectionTypeOnline)
{
    // Set from the outset, so that destroying a notifier that was never started does not wait
    // forever.
    finished.set();
}

NetworkChangeNotifierLinux::~NetworkChangeNotifierLinux()
{
    // Waits even when the loop already cleared started: it may not have left yet.
    stopRequested = true;
    monitor.stop();
    finished.wait();
}

void NetworkChangeNotifierLinux::setRetryDelay(int milliseconds)
{
    retryDelayMs = milliseconds;
}

void NetworkChangeNotifierLinux::setConnectivityQuery(std::function<bool()> query)
{
    Poco::FastMutex::ScopedLock lock(queryMutex);
    connectivityQuery() = std::move(query);
}

bool NetworkChangeNotifierLinux::isStarted() const
{
    return started;
}

void NetworkChangeNotifierLinux::start()
{
    if (started)
        return;
    // Cleared before the task is handed over, so the destructor cannot pass its wait while the
    // loop is still to run.
    finished.reset();
    started = true;
    Foundation::AsyncExecutor::instance()->execute(Foundation::Callback<void>(
        this, &NetworkChangeNotifierLinux::networkWatcherLoop,
        Foundation::DoNothingOwnershipPolicy<NetworkChangeNotifierLinux>(),
        Foundation::DoNothingOwnershipPolicy<NetworkChangeNotifierLinux>()));
}

NetworkChangeNotifier::ConnectionType NetworkChangeNotifierLinux::getCurrentConnectionType()
{
    Poco::Mutex::ScopedLock lock(queueMutex);
    if (queue.isEmpty())
        return CONNECTION_NONE;
    const ConnectionType type = queue->front();
    queue->pop_front();
    return type;
}

void NetworkChangeNotifierLinux::networkWatcherLoop()
{
    retries = 0;
    while (!stopRequested) {
        if (!monitor.open()) {
            // Saved at once, because detectChange may overwrite errno.
            const int error = errno;
            if (retries > 0)
                detectChange();
            // If open keeps failing it is tried four times: with retries at 0, 1 and 2 the loop
            // pauses 500 ms by default, and at 3 it gives up after about 1.5 seconds of pauses.
            // Failures after the first also report a change, as no monitor is open to do so.
            if (retries >= kMaxRetries) {
                OMBRIK_LOG(Error, "Can't start network monitoring!!!");
                OMBRIK_LOG(Debug, "rtnetlink: %s", std::strerror(error));
                break;
            }
            Poco::Thread::sleep(retryDelayMs);
            ++retries;
            continue;
        }
        retries = 0;
        OMBRIK_LOG(Info, "Waiting for network changes started...");
        Platform::NetlinkMonitor::WaitResult result = Platform::NetlinkMonitor::Changed;
        while (!stopRequested && (result = monitor.waitForChange()) == Platform::NetlinkMonitor::Changed) {
            OMBRIK_LOG(Info, "Network change detected!");
            detectChange();
        }
        if (stopRequested || result == Platform::NetlinkMonitor::Stopped) {
            OMBRIK_LOG(Info, "Watching for network changes has been stopped.");
            break;
        }
        // Reading failed: subscribe again, which counts as an attempt of its own.
        detectChange();
    }
    // Setting finished comes last, since the destructor may then go on to destroy the members.
    started = false;
    finished.set();
}

void NetworkChangeNotifierLinux::detectChange()
{
    const ConnectionType type = getCurrentConnectionTypeInternal();
    {
        Poco::Mutex::ScopedLock lock(queueMutex);
        queue.append(type);
    }
    notifyObserversOfConnectionTypeChange();
}

NetworkChangeNotifier::ConnectionType NetworkChangeNotifierLinux::getCurrentConnectionTypeInternal()
{
    OMBRIK_LOG(Info, "Enumerating network interfaces.");
    const bool internet = hasInternet();
    OMBRIK_LOG(Info, "All network interfaces enumerated.");
    // Answers of true, true, false, true give UNKNOWN, NONE, NONE, UNKNOWN: a false answer is what
    // rearms internetSeen.
    if (internet && internetSeen)
        return CONNECTION_NONE;
    internetSeen = internet;
    return internet ? CONNECTION_UNKNOWN : CONNECTION_NONE;
}

} // namespace Ombrik::Talveen::Network
