#pragma once

#include "Platform/NetworkChange/NetworkEvent.h"
#include "Platform/NetworkChange/NetworkStateFilter.h"

#include <cstddef>
#include <vector>

namespace Ombrik {
namespace Platform {

// Waits for changes of the machine's links, addresses and default routes through rtnetlink
// notifications, in the network namespace of the thread that opens it. Notifications that
// change nothing (see NetworkStateFilter) don't end a wait. A wait can be ended from another
// thread with stop.
class NetlinkMonitor
{
public:
    enum WaitResult
    {
        Changed,
        Stopped,
        Failed
    };

    NetlinkMonitor();
    ~NetlinkMonitor();
    NetlinkMonitor(const NetlinkMonitor&) = delete;
    NetlinkMonitor& operator=(const NetlinkMonitor&) = delete;

    // Subscribes to the notifications and reads the current configuration as the starting
    // point. False with errno set when the kernel refuses; open may be called again then.
    bool open();

    // Blocks until the configuration changed, stop was called or reading failed.
    WaitResult waitForChange();

    // Ends the current or the next wait with Stopped. Any thread.
    void stop();

    // The events of a buffer of rtnetlink messages; messages of other types are skipped.
    static std::vector<NetworkEvent> parse(const void* data, std::size_t length);

private:
    void close();
    bool dump(int requestType);
    // Reads messages into the filter: -1 on failure, 2 when notifications were lost, else
    // whether the configuration changed.
    int readChanges(int fd, bool untilDone);

    int socketFd = -1;
    int stopFd = -1;
    NetworkStateFilter filter;
};

} // namespace Platform
} // namespace Ombrik
