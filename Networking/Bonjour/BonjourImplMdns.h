#pragma once

#include "Networking/Bonjour/Bonjour.h"
#include "Server/Core/Logging/Logging.h"

#include <Poco/Mutex.h>

#include <dns_sd.h>

namespace Ombrik::Talveen::Networking::Bonjour {

// DNS-SD through the system's DNS-SD library (Avahi's compatibility layer on Linux).
class BonjourImplMdns : public Bonjour
{
public:
    BonjourImplMdns();
    ~BonjourImplMdns() override;

    bool registerService(const Foundation::String& computerName, const Foundation::String& serviceType,
                         const Foundation::String& certificateHash, const Foundation::String& serverId,
                         int port) override;
    void unregisterService() override;

    // How long a registration waits for the daemon's answer (10 s).
    static void setAnswerTimeout(int milliseconds);

    OMBRIK_DECLARE_LOGGER();

private:
    static void DNSSD_API onRegistered(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                                       const char* name, const char* type, const char* domain, void* context);

    Poco::FastMutex mutex;
    DNSServiceRef registration = nullptr;
    DNSServiceErrorType answer = kDNSServiceErr_NoError;
};

} // namespace Ombrik::Talveen::Networking::Bonjour
