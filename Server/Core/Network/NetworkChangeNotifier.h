#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>
#include <Poco/Types.h>

namespace Ombrik::Talveen::Network {

// Tells observers that the machine's network changed and what connection there now is. The
// platform part reports raw changes; the calculator waits for them to settle and announces
// one network change per burst. One instance exists in the process; the static functions
// work through it and do nothing without one.
class NetworkChangeNotifier
{
public:
    enum ConnectionType : Poco::Int32
    {
        CONNECTION_UNKNOWN = 0,
        CONNECTION_ETHERNET = 1,
        CONNECTION_WIFI = 2,
        CONNECTION_2G = 3,
        CONNECTION_3G = 4,
        CONNECTION_4G = 5,
        CONNECTION_NONE = 6
    };

    class IPAddressObserver
    {
    public:
        virtual void onIPAddressChanged() = 0;
        virtual ~IPAddressObserver() = default;
    };

    class ConnectionTypeObserver
    {
    public:
        virtual void onConnectionTypeChanged(ConnectionType type) = 0;
        virtual ~ConnectionTypeObserver() = default;
    };

    class NetworkChangeObserver
    {
    public:
        virtual void onNetworkChanged(ConnectionType type) = 0;
        virtual ~NetworkChangeObserver() = default;
    };

    // Debounces raw changes on the run loop: every change restarts the wait, and when it ends
    // observers hear of the last pending type, unless nothing but address changes came and
    // the type is the one already announced.
    class NetworkChangeCalculator : public ConnectionTypeObserver, public IPAddressObserver
    {
    public:
        // Delays for an address change and a type change, each while offline
        // (CONNECTION_NONE last announced) and while online.
        NetworkChangeCalculator(const Poco::Timespan& ipAddressOffline, const Poco::Timespan& ipAddressOnline,
                                const Poco::Timespan& connectionTypeOffline, const Poco::Timespan& connectionTypeOnline);
        // Cancels the pending notification and leaves the notifier's lists.
        ~NetworkChangeCalculator() override;

        void onConnectionTypeChanged(ConnectionType type) override;
        void onIPAddressChanged() override;
        void notify();

        OMBRIK_DECLARE_LOGGER();

    private:
        struct Link;

        void reschedule(const Poco::Timespan& delay);

        Poco::Timespan delays[4];
        bool changed = false;
        ConnectionType lastAnnounced = CONNECTION_NONE;
        ConnectionType pending = CONNECTION_NONE;
        Poco::Int64 timerId = 0;
        Poco::Mutex mutex;
        // What scheduled notifications reach the calculator through; cut at destruction.
        Poco::SharedPtr<Link> link;
    };

    // The settling delays of the notifier that create makes: 1500, 1500, 1500 and 500 ms.
    static void setDelays(const Poco::Timespan& ipAddressOffline, const Poco::Timespan& ipAddressOnline,
                          const Poco::Timespan& connectionTypeOffline, const Poco::Timespan& connectionTypeOnline);

    static void addIPAddressObserver(IPAddressObserver* observer);
    static void addConnectionTypeObserver(ConnectionTypeObserver* observer);
    static void addNetworkChangeObserver(NetworkChangeObserver* observer);
    static void removeIPAddressObserver(IPAddressObserver* observer);
    static void removeConnectionTypeObserver(ConnectionTypeObserver* observer);
    static void removeNetworkChangeObserver(NetworkChangeObserver* observer);

    static void notifyObserversOfIPAddressChange();
    static void notifyObserversOfConnectionTypeChange();
    static void notifyObserversOfNetworkChange(ConnectionType type);

    // Makes the platform's notifier and starts it watching; the caller owns it.
    static NetworkChangeNotifier* create();
    // Deletes the notifier that the connection-availability checker holds.
    static void releaseInstance();

    static Foundation::String connectionTypeName(ConnectionType type);

    virtual ~NetworkChangeNotifier();
    virtual ConnectionType getCurrentConnectionType() = 0;

    OMBRIK_DECLARE_LOGGER();

protected:
    NetworkChangeNotifier(const Poco::Timespan& ipAddressOffline, const Poco::Timespan& ipAddressOnline,
                          const Poco::Timespan& connectionTypeOffline, const Poco::Timespan& connectionTypeOnline);

private:
    friend class ConnectionAvailabilityChecker;

    // The owner of the process's notifier: set by the connection-availability checker's first
    // start, emptied by releaseInstance.
    static NetworkChangeNotifier* ownedInstance;
    static Poco::FastMutex ownedInstanceMutex;

    Foundation::List<IPAddressObserver*> ipAddressObservers;
    Foundation::List<ConnectionTypeObserver*> connectionTypeObservers;
    Foundation::List<NetworkChangeObserver*> networkChangeObservers;
    Poco::Mutex ipAddressObserversMutex;
    Poco::Mutex connectionTypeObserversMutex;
    Poco::Mutex networkChangeObserversMutex;
    Poco::SharedPtr<NetworkChangeCalculator> calculator;
};

} // namespace Ombrik::Talveen::Network
