#pragma once

#include "Networking/PortMapping/CancelEvent.h"
#include "Networking/PortMapping/IPortMapper.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Timespan.h>

#include <natpmp.h>

namespace Ombrik::Talveen::Networking::PortMapping {

// Maps the public server's TCP port on a NAT-PMP gateway (RFC 6886) through libnatpmp. Waits
// poll the library's socket beside a cancel event, so close from another thread ends them at
// once; the handle is closed only once no wait uses it.
class NatPMPPortMapper : public IPortMapper
{
public:
    // gateway: the wildcard address asks the routing table for the default gateway.
    explicit NatPMPPortMapper(const Foundation::AutoPtr<PortMappingState>& state,
                              const Poco::Net::IPAddress& gateway = Poco::Net::IPAddress());
    ~NatPMPPortMapper() override;
    NatPMPPortMapper(const NatPMPPortMapper&) = delete;
    NatPMPPortMapper& operator=(const NatPMPPortMapper&) = delete;

    bool init() override;
    void close(bool unmap) override;
    bool isGatewayDetected() override;
    bool hasMapping() override;
    bool mapPort(int& localPort) override;
    bool unmapPort() override;
    Poco::Net::SocketAddress getExternalAddress() override;

    static Foundation::String errorText(int code);
    // The limits of the public-address wait (5 s) and of a mapping or deletion wait (30 s).
    static void setTimeLimits(const Poco::Timespan& publicAddress, const Poco::Timespan& mapping);

    OMBRIK_DECLARE_LOGGER();

private:
    enum class Outcome
    {
        Answer,
        TryAgain,
        TimedOut,
        Interrupted,
        Error
    };
    // One round of the wait for an answer: polls until data, the library's resend time, the
    // deadline or a cancel, then reads. code holds the library's result.
    Outcome poll(natpmpresp_t& answer, const Poco::Timestamp& deadline, bool cancellable, int& code);
    // Sleeps 100 ms unless cancelled; false when cancelled.
    bool pause(bool cancellable);
    bool unmapLocked(bool cancellable);
    void closeHandleLocked();

    bool initialized = false;
    int internalPort = 0;
    int externalPort = 0;
    Poco::Net::IPAddress publicAddress;
    natpmp_t handle{};
    Foundation::AutoPtr<PortMappingState> state;
    // Held by every operation on the handle, so close waits for a running wait to leave.
    Poco::Mutex mutex;
    // Guards the values that other threads read while an operation runs.
    Poco::FastMutex valuesMutex;
    CancelEvent cancel;
    Poco::Net::IPAddress gateway;
};

} // namespace Ombrik::Talveen::Networking::PortMapping
