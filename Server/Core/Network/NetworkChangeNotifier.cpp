/*
 * Passes raw network changes to observers and settles bursts of them into single announcements.
 * The calculator is itself an observer of raw changes: each one restarts its run-loop timer, and
 * when that fires, notify hands the settled type to the network-change observers. The add, remove
 * and notify functions work through currentInstance, which is set before the calculator registers
 * and cleared after it is dropped. Each observer list has its own mutex, held while its observers
 * are called.
 */
#include "Server/Core/Network/NetworkChangeNotifier.h"

#include "Server/Core/Network/NetworkChangeNotifierLinux.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/TypeList.h"

#include <atomic>
#include <utility>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::NetworkChangeNotifier, "core.server")
OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::NetworkChangeNotifier::NetworkChangeCalculator, "core.server")

namespace Ombrik::Talveen::Network {

// Held by the calculator and by every notification it schedules: a notification that the run
// loop has already taken out of its list finds the calculator gone instead of freed.
struct NetworkChangeNotifier::NetworkChangeCalculator::Link
{
    // Held for the whole of a notification, so clearing calculator under it means none is running.
    // A network-change observer must not destroy the notifier from its callback: the destructor
    // would wait for this non-recursive mutex on the thread that holds it.
    Poco::FastMutex mutex;
    NetworkChangeCalculator* calculator = nullptr;

    static void run(Poco::SharedPtr<Link> link)
    {
        Poco::FastMutex::ScopedLock lock(link->mutex);
        if (link->calculator)
            link->calculator->notify();
    }
};

namespace {

std::atomic<NetworkChangeNotifier*> currentInstance{nullptr};

// Microseconds, in the calculator's order: address change offline and online, then type change
// offline and online. 1500 ms is stored as 1500000.
std::atomic<Poco::Timespan::TimeDiff> configuredDelays[4] = {{1500 * Poco::Timespan::MILLISECONDS},
                                                             {1500 * Poco::Timespan::MILLISECONDS},
                                                             {1500 * Poco::Timespan::MILLISECONDS},
                                                             {500 * Poco::Timespan::MILLISECONDS}};

const char* const kTypeNames[] = {"CONNECTION_UNKNOWN", "CONNECTION_ETHERNET", "CONNECTION_WIFI", "CONNECTION_2G",
                                  "CONNECTION_3G",      "CONNECTION_4G",       "CONNECTION_NONE"};

} // namespace

NetworkChangeNotifier::NetworkChangeCalculator::NetworkChangeCalculator(const Poco::Timespan& ipAddressOffline,
                                                                        const Poco::Timespan& ipAddressOnline,
                                                                        const Poco::Timespan& connectionTypeOffline,
                                                                        const Poco::Timespan& connectionTypeOnline)
    : delays{ipAddressOffline, ipAddressOnline, connectionTypeOffline, connectionTypeOnline}, link(new Link)
{
    link->calculator = this;
}

NetworkChangeNotifier::NetworkChangeCalculator::~NetworkChangeCalculator()
{
    {
        // This mutex is released before the link's is taken. A running notification holds the
        // link's and then takes this one, so nesting them the other way round could deadlock.
        Poco::Mutex::ScopedLock lock(mutex);
        try
        {
            Foundation::RunLoop::instance().cancel(timerId);
        }
        catch (const Poco::IllegalStateException&)
        {
        }
        timerId = 0;
    }
    {
        // Waits for a notification in progress.
        Poco::FastMutex::ScopedLock lock(link->mutex);
        link->calculator = nullptr;
    }
    NetworkChangeNotifier::removeConnectionTypeObserver(this);
    NetworkChangeNotifier::removeIPAddressObserver(this);
}

void NetworkChangeNotifier::NetworkChangeCalculator::onConnectionTypeChanged(ConnectionType type)
{
    OMBRIK_LOG(Debug, "onConnectionTypeChanged is: %s", connectionTypeName(type).c_str());
    Poco::Mutex::ScopedLock lock(mutex);
    // The flag remembers that the type moved even if it moved back. With CONNECTION_NONE
    // announced, an UNKNOWN and then a NONE within the delay leave pending equal to lastAnnounced,
    // yet notify still announces NONE.
    if (type != pending) {
        pending = type;
        changed = true;
    }
    // A repeated type restarts the wait too. The announced type picks the delay, so by default the
    // first UNKNOWN waits 1500 ms and a change after its announcement waits 500 ms.
    reschedule(lastAnnounced == CONNECTION_NONE ? delays[2] : delays[3]);
}

void NetworkChangeNotifier::NetworkChangeCalculator::onIPAddressChanged()
{
    Poco::Mutex::ScopedLock lock(mutex);
    reschedule(lastAnnounced == CONNECTION_NONE ? delays[0] : delays[1]);
}

// The caller must hold mutex. The callback is bound to the shared link rather than to this, so one
// that fires late still has valid memory to check.
void NetworkChangeNotifier::NetworkChangeCalculator::reschedule(const Poco::Timespan& delay)
{
    Foundation::RunLoop& runLoop = Foundation::RunLoop::instance();
    runLoop.cancel(timerId);
    Foundation::Callback<void, Foundation::TypeList<Poco::SharedPtr<Link>, Foundation::NullType>> run(&Link::run);
    runLoop.schedule(run.bind(link), delay.totalMilliseconds(), &timerId);
}

void NetworkChangeNotifier::NetworkChangeCalculator::notify()
{
    ConnectionType type;
    {
        // The mutex covers only the state and is released before observers run, so a raw change
        // arriving meanwhile need not wait for them.
        Poco::Mutex::ScopedLock lock(mutex);
        timerId = 0;
        if (pending == lastAnnounced && !changed)
            return;
        changed = false;
        lastAnnounced = pending;
        type = pending;
    }
    NetworkChangeNotifier::notifyObserversOfNetworkChange(type);
}

// Affects notifiers that create makes afterwards; an existing calculator keeps the delays it was
// built with.
void NetworkChangeNotifier::setDelays(const Poco::Timespan& ipAddressOffline, const Poco::Timespan& ipAddressOnline,
                                      const Poco::Timespan& connectionTypeOffline,
                                      const Poco::Timespan& connectionTypeOnline)
{
    configuredDelays[0] = ipAddressOffline.totalMicroseconds();
    configuredDelays[1] = ipAddressOnline.totalMicroseconds();
    configuredDelays[2] = connectionTypeOffline.totalMicroseconds();
    configuredDelays[3] = connectionTypeOnline.totalMicroseconds();
}

NetworkChangeNotifier::NetworkChangeNotifier(const Poco::Timespan& ipAddressOffline,
                                             const Poco::Timespan& ipAddressOnline,
                                             const Poco::Timespan& connectionTypeOffline,
                                             const Poco::Timespan& connectionTypeOnline)
    : calculator(new NetworkChangeCalculator(ipAddressOffline, ipAddressOnline, connectionTypeOffline,
                                             connectionTypeOnline))
{
    // The add functions find the lists through currentInstance, so it must be set first.
    currentInstance = this;
    addConnectionTypeObserver(calculator.get());
    addIPAddressObserver(calculator.get());
}

NetworkChangeNotifier::~NetworkChangeNotifier()
{
    // Dropping the calculator makes it unregister through currentInstance, so this comes before
    // the pointer is cleared.
    calculator = nullptr;
    NetworkChangeNotifier* self = this;
    // Clears the pointer only if it still names this notifier, so a later one that took its place
    // stays current.
    currentInstance.compare_exchange_strong(self, nullptr);
}

// Stores the raw pointer without checking for duplicates; the observer must be removed before it
// is destroyed. With no notifier the call registers nothing, and a later notifier does not learn
// of it.
void NetworkChangeNotifier::addIPAddressObserver(IPAddressObserver* observer)
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->ipAddressObserversMutex);
        notifier->ipAddressObservers.append(observer);
    }
}

void NetworkChangeNotifier::addConnectionTypeObserver(ConnectionTypeObserver* observer)
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->connectionTypeObserversMutex);
        notifier->connectionTypeObservers.append(observer);
    }
}

void NetworkChangeNotifier::addNetworkChangeObserver(NetworkChangeObserver* observer)
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->networkChangeObserversMutex);
        notifier->networkChangeObservers.append(observer);
    }
}

// Waits for a notification round on another thread, which holds the list's mutex while calling
// observers, so that round is over before the observer is taken out.
void NetworkChangeNotifier::removeIPAddressObserver(IPAddressObserver* observer)
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->ipAddressObserversMutex);
        notifier->ipAddressObservers->remove(observer);
    }
}

void NetworkChangeNotifier::removeConnectionTypeObserver(ConnectionTypeObserver* observer)
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->connectionTypeObserversMutex);
        notifier->connectionTypeObservers->remove(observer);
    }
}

void NetworkChangeNotifier::removeNetworkChangeObserver(NetworkChangeObserver* observer)
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->networkChangeObserversMutex);
        notifier->networkChangeObservers->remove(observer);
    }
}

void NetworkChangeNotifier::notifyObserversOfIPAddressChange()
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->ipAddressObserversMutex);
        for (IPAddressObserver* observer : notifier->ipAddressObservers)
            observer->onIPAddressChanged();
    }
}

void NetworkChangeNotifier::notifyObserversOfConnectionTypeChange()
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->connectionTypeObserversMutex);
        for (ConnectionTypeObserver* observer : notifier->connectionTypeObservers)
            observer->onConnectionTypeChanged(notifier->getCurrentConnectionType());
    }
}

void NetworkChangeNotifier::notifyObserversOfNetworkChange(ConnectionType type)
{
    if (NetworkChangeNotifier* notifier = currentInstance) {
        Poco::Mutex::ScopedLock lock(notifier->networkChangeObserversMutex);
        for (NetworkChangeObserver* observer : notifier->networkChangeObservers)
            observer->onNetworkChanged(type);
    }
}

NetworkChangeNotifier* NetworkChangeNotifier::create()
{
    auto* notifier = new NetworkChangeNotifierLinux(
        Poco::Timespan(configuredDelays[0]), Poco::Timespan(configuredDelays[1]), Poco::Timespan(configuredDelays[2]),
        Poco::Timespan(configuredDelays[3]));
    // Started only once construction is complete, because the watcher reaches the virtual
    // getCurrentConnectionType.
    notifier->start();
    return notifier;
}

NetworkChangeNotifier* NetworkChangeNotifier::ownedInstance = nullptr;
Poco::FastMutex NetworkChangeNotifier::ownedInstanceMutex;

void NetworkChangeNotifier::releaseInstance()
{
    NetworkChangeNotifier* notifier = nullptr;
    {
        // The pointer is taken under the mutex but deleted outside it, because the destructor
        // waits for the watcher and for a running notification. A second call finds null and
        // deletes nothing.
        Poco::FastMutex::ScopedLock lock(ownedInstanceMutex);
        std::swap(notifier, ownedInstance);
    }
    delete notifier;
}

Foundation::String NetworkChangeNotifier::connectionTypeName(ConnectionType type)
{
    // The unsigned cast lets one comparison catch negative values as well: -1 becomes 4294967295,
    // which exceeds 6 and yields CONNECTION_INVALID.
    const auto value = static_cast<Poco::UInt32>(type);
    if (value > CONNECTION_NONE)
        return "CONNECTION_INVALID";
    return kTypeNames[value];
}

} // namespace Ombrik::Talveen::Network
