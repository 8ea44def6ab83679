#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/NetworkChangeNotifier.h"

#include <atomic>
#include <memory>

namespace Ombrik::Talveen::Network {

class ConnectionAvailabilityChecker;

// The checker's network-change observer.
class NotifierChecker : public NetworkChangeNotifier::NetworkChangeObserver
{
public:
    explicit NotifierChecker(ConnectionAvailabilityChecker* checker) : checker(checker) {}
    // Leaves the notifier's list, waiting for a notification in progress.
    ~NotifierChecker() override;

    void onNetworkChanged(NetworkChangeNotifier::ConnectionType type) override;

    OMBRIK_DECLARE_LOGGER();

private:
    ConnectionAvailabilityChecker* checker;
};

// Restarts the public server when internet connectivity comes back. Creates the process's
// network-change notifier on its first start; the notifier outlives every checker.
class ConnectionAvailabilityChecker
{
public:
    ConnectionAvailabilityChecker();
    ~ConnectionAvailabilityChecker();

    bool start();
    bool stop();
    void connectionAvailable();
    void connectionUnavailable();

    // The notifier the checkers observe; null before the first start.
    static NetworkChangeNotifier* notifier();

    OMBRIK_DECLARE_LOGGER();

private:
    std::unique_ptr<NotifierChecker> observer;
    std::atomic<bool> running{false};
};

} // namespace Ombrik::Talveen::Network
