#include "Networking/Bonjour/BonjourImplMdns.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::Bonjour::BonjourImplMdns, "core.server")

namespace Ombrik::Talveen::Networking::Bonjour {

namespace {

constexpr std::size_t kMaxTxtValue = 255;
std::atomic<int> answerTimeoutMs{10000};

void addTxt(TXTRecordRef& record, const char* key, const Foundation::String& value)
{
    const std::string& text = value.str();
    const std::size_t length = std::min(text.size(), kMaxTxtValue);
    TXTRecordSetValue(&record, key, static_cast<uint8_t>(length), text.data());
}

} // namespace

Bonjour* Bonjour::create()
{
    return new BonjourImplMdns;
}

BonjourImplMdns::BonjourImplMdns()
{
    // The compatibility layer otherwise prints a warning to stderr at every use.
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
}

BonjourImplMdns::~BonjourImplMdns()
{
    unregisterService();
}

void BonjourImplMdns::setAnswerTimeout(int milliseconds)
{
    answerTimeoutMs = milliseconds;
}

void DNSSD_API BonjourImplMdns::onRegistered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*,
                                             const char*, const char*, void* context)
{
    static_cast<BonjourImplMdns*>(context)->answer = error;
}

bool BonjourImplMdns::registerService(const Foundation::String& computerName, const Foundation::String& serviceType,
                                      const Foundation::String& certificateHash, const Foundation::String& serverId,
                                      int port)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (registration) {
        DNSServiceRefDeallocate(registration);
        registration = nullptr;
    }
    OMBRIK_LOG(Log, "Registering Service %s.%s", computerName.c_str(), serviceType.c_str());

    TXTRecordRef txt;
    TXTRecordCreate(&txt, 0, nullptr);
    addTxt(txt, "Name", computerName);
    addTxt(txt, "CHash", certificateHash);
    addTxt(txt, "OS", Foundation::String("W"));
    answer = kDNSServiceErr_NoError;
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error = DNSServiceRegister(
        &ref, 0, 0, serverId.c_str(), serviceType.c_str(), nullptr, nullptr, htons(static_cast<uint16_t>(port)),
        TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), &BonjourImplMdns::onRegistered, this);
    TXTRecordDeallocate(&txt);
    if (error != kDNSServiceErr_NoError) {
        OMBRIK_LOG(Error, "DNSServiceRegister() failed, error = %d", static_cast<int>(error));
        if (ref)
            DNSServiceRefDeallocate(ref);
        return false;
    }
    // One processing round delivers the daemon's answer to onRegistered.
    pollfd fd{DNSServiceRefSockFD(ref), POLLIN, 0};
    DNSServiceErrorType processed = kDNSServiceErr_Unknown;
    if (fd.fd >= 0 && ::poll(&fd, 1, answerTimeoutMs) > 0)
        processed = DNSServiceProcessResult(ref);
    if (processed != kDNSServiceErr_NoError || answer != kDNSServiceErr_NoError) {
        OMBRIK_LOG(Error, "DNSServiceRegister() failed.");
        DNSServiceRefDeallocate(ref);
        return false;
    }
    registration = ref;
    OMBRIK_LOG(Info, "DNSServiceRegister() succeeded");
    return true;
}

void BonjourImplMdns::unregisterService()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (registration) {
        DNSServiceRefDeallocate(registration);
        registration = nullptr;
    }
}

} // namespace Ombrik::Talveen::Networking::Bonjour
