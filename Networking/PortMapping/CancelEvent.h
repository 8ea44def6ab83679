#pragma once

#include <Poco/Timestamp.h>

#include <atomic>

namespace Ombrik::Talveen::Networking::PortMapping {

// A one-way signal that a socket wait can poll beside its socket, so another thread ends the
// wait at once without closing a descriptor the waiter still uses. Once set it stays set.
class CancelEvent
{
public:
    CancelEvent();
    ~CancelEvent();
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;

    void set();
    bool isSet() const { return signalled.load(); }

    enum Result
    {
        Readable,
        TimedOut,
        Cancelled,
        Failed
    };
    // Waits until socket (-1: none) has data to read, the event is set or timeoutMs passed.
    Result wait(int socket, long timeoutMs) const;

private:
    int descriptor = -1;
    std::atomic<bool> signalled{false};
};

} // namespace Ombrik::Talveen::Networking::PortMapping
