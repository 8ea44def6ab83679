#pragma once

#include "Networking/PortMapping/CancelEvent.h"
#include "Networking/PortMapping/IPortMapper.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <miniupnpc/miniupnpc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Ombrik::Talveen::Networking::PortMapping {

// Maps the public server's TCP port on a UPnP Internet Gateway Device through miniupnpc. The
// SSDP search is our own, on a socket polled beside a cancel event, so close from another
// thread ends it at once; a SOAP action ends by the library's own time-outs. Recognises and
// reuses a mapping it made before and never takes an external port another mapping uses.
class UPnPPortMapper : public IPortMapper
{
public:
    // searchTarget: where the SSDP search goes, the SSDP multicast group unless a test says.
    explicit UPnPPortMapper(const Foundation::AutoPtr<PortMappingState>& state,
                            const Poco::Net::SocketAddress& searchTarget = Poco::Net::SocketAddress("239.255.255.250", 1900));
    ~UPnPPortMapper() override;
    UPnPPortMapper(const UPnPPortMapper&) = delete;
    UPnPPortMapper& operator=(const UPnPPortMapper&) = delete;

    bool init() override;
    void close(bool unmap) override;
    bool isGatewayDetected() override;
    bool hasMapping() override;
    bool mapPort(int& localPort) override;
    bool unmapPort() override;
    Poco::Net::SocketAddress getExternalAddress() override;

    static Foundation::String errorText(int code);
    static int commonPrefixLength(std::uint32_t a, std::uint32_t b);
    // Among private, non-loopback candidates the one sharing the most leading bits with the
    // gateway (the first of equals); 0.0.0.0 when none qualifies.
    static Poco::Net::IPAddress chooseLocalAddress(const Poco::Net::IPAddress& gateway,
                                                   const std::vector<Poco::Net::IPAddress>& candidates);
    // How long the SSDP search waits for answers (5000 ms).
    static void setDiscoveryDelay(long milliseconds);
    // A gateway that never rejects an index would make the table walk endless.
    static constexpr int kMaxTableEntries = 1024;

    OMBRIK_DECLARE_LOGGER();

private:
    UPNPDev* discover(long delayMs);
    bool isMapped(const char* protocol, const std::string& prefixA, const std::string& prefixB,
                  const std::string& localAddress, int& localPort, int& remotePort);
    int addPortMapping(const char* protocol, const std::string& prefix, int localPort, int remotePort);
    bool deletePortMapping(const char* protocol, int externalPort);
    bool getSpecificPortMappingEntry(const char* protocol, int externalPort, std::string& internalClient, int& internalPort);
    bool unmapLocked();
    void resetLocked();
    static bool resolveDomain(const std::string& host, std::string& address);

    bool gatewayDetected = false;
    UPNPUrls urls{};
    IGDdatas data{};
    int mappedRemotePort = 0;
    char lanAddress[40] = {};
    char externalIPAddress[40] = {};
    Foundation::AutoPtr<PortMappingState> state;
    // Held by every operation on the gateway, so close frees nothing a running call uses.
    Poco::Mutex mutex;
    // Guards the values that other threads read while an operation runs.
    Poco::FastMutex valuesMutex;
    CancelEvent cancel;
    Poco::Net::SocketAddress searchTarget;
};

} // namespace Ombrik::Talveen::Networking::PortMapping
