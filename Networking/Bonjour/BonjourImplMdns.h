#pragma once

#include "Networking/Bonjour/Bonjour.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/Future.h"

#include <Poco/Mutex.h>

#include <dns_sd.h>

#include <functional>
#include <memory>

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

    // How long registerService waits for the daemon's first answer (10 s).
    static void setAnswerTimeout(int milliseconds);
    // How long one wait for the daemon's socket lasts before the loop looks at its flag again (5 s).
    static void setSelectTimeout(int milliseconds);
    // Called once the daemon took a registration request, before its answer is awaited.
    static void setRequestedHookForTesting(std::function<void()> hook);

    OMBRIK_DECLARE_LOGGER();

private:
    class ProcessEventsContext;

    // Guards the context's service reference, descriptor and running flag.
    Poco::FastMutex mutex;
    // Guards which context is the current one.
    Poco::FastMutex contextMutex;
    std::unique_ptr<ProcessEventsContext> context;
};

// One registration in progress or in force: its service reference and the processing loop,
// which runs on the process-wide executor for the registration's whole life, so that later
// replies of the daemon (a rename after a name conflict) are read too.
class BonjourImplMdns::ProcessEventsContext
{
public:
    explicit ProcessEventsContext(Poco::FastMutex& mutex);
    // Stops the loop when it still runs.
    ~ProcessEventsContext();

    DNSServiceRef* serviceRef() { return &ref; }

    // Starts the loop on the executor; its future completes when the loop ends.
    Foundation::Future<bool> startProcessing();
    // The outcome of the first round (the daemon's first reply); done when that round ended.
    Foundation::Future<bool> firstRound() const { return first; }
    // Ends the loop, waits for it and deallocates the service reference; once.
    void stop();

    static void DNSSD_API regReply(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                                   const char* name, const char* type, const char* domain, void* context);

private:
    bool processEvents();
    // One round: waits for the daemon's socket and dispatches one reply.
    bool processRound();
    bool isRunning();

    Poco::FastMutex& mutex;
    DNSServiceRef ref = nullptr;
    int descriptor = 0;
    // Woken by stop, so that a waiting round ends at once.
    int wakeDescriptor = -1;
    bool running = true;
    bool stopped = false;
    bool started = false;
    // Whether a reply arrived, and whether one reported an error other than a name conflict.
    bool replied = false;
    DNSServiceErrorType replyError = kDNSServiceErr_NoError;
    Foundation::Future<bool> round;
    Foundation::Future<bool> first;
};

} // namespace Ombrik::Talveen::Networking::Bonjour
