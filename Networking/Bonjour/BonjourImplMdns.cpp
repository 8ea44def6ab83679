#include "Networking/Bonjour/BonjourImplMdns.h"

#include "Server/Foundation/AsyncExecutor.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::Bonjour::BonjourImplMdns, "bonjour")

namespace Ombrik::Talveen::Networking::Bonjour {

OMBRIK_DEFINE_FILE_LOGGER("bonjour")

namespace {

// A TXT entry ("key=value") is at most 255 bytes.
constexpr std::size_t kMaxTxtEntry = 255;
constexpr int kMaxNameAttempts = 20;
std::atomic<int> answerTimeoutMs{10000};
std::atomic<int> selectTimeoutMs{5000};
std::function<void()> requestedHook;

// Bonjour's code for a daemon that does not run (this header version lacks its name), and the
// one Avahi's compatibility layer answers in its place.
constexpr DNSServiceErrorType kServiceNotRunning = -65563;

bool isDaemonNotRunning(DNSServiceErrorType error)
{
    return error == kServiceNotRunning || error == kDNSServiceErr_Unknown;
}

// The value cut so that the entry fits, at a UTF-8 character boundary.
std::string txtValue(const char* key, const Foundation::String& value)
{
    const std::string& text = value.str();
    const std::size_t limit = kMaxTxtEntry - std::strlen(key) - 1;
    if (text.size() <= limit)
        return text;
    std::size_t length = limit;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return text.substr(0, length);
}

void addTxt(TXTRecordRef& record, const char* key, const Foundation::String& value)
{
    const std::string text = txtValue(key, value);
    const DNSServiceErrorType error =
        TXTRecordSetValue(&record, key, static_cast<uint8_t>(text.size()), text.data());
    if (error != kDNSServiceErr_NoError)
        OMBRIK_SLOG(Error, "TXTRecordSetValue(%s) failed, error = %d", key, static_cast<int>(error));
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

void BonjourImplMdns::setSelectTimeout(int milliseconds)
{
    selectTimeoutMs = milliseconds;
}

void BonjourImplMdns::setRequestedHookForTesting(std::function<void()> hook)
{
    requestedHook = std::move(hook);
}

bool BonjourImplMdns::registerService(const Foundation::String& computerName, const Foundation::String& serviceType,
                                      const Foundation::String& certificateHash, const Foundation::String& serverId,
                                      int port)
{
    unregisterService();
    OMBRIK_LOG(Debug, "Registering Service %s.%s", computerName.c_str(), serviceType.c_str());

    TXTRecordRef txt;
    TXTRecordCreate(&txt, 0, nullptr);
    addTxt(txt, "Name", computerName);
    addTxt(txt, "CHash", certificateHash);
    addTxt(txt, "OS", Foundation::String("W"));

    std::unique_ptr<ProcessEventsContext> created;
    DNSServiceErrorType error = kDNSServiceErr_NameConflict;
    // Flags 0 ask the daemon to rename the service on a conflict, which Avahi's layer does for
    // a conflict on the network only; a name that this machine publishes already is refused
    // at once, and the next name is tried here, in the form the daemon renames to.
    for (int attempt = 1; error == kDNSServiceErr_NameConflict && attempt <= kMaxNameAttempts; ++attempt) {
        const std::string instance =
            attempt == 1 ? serverId.str() : serverId.str() + " #" + std::to_string(attempt);
        created = std::make_unique<ProcessEventsContext>(mutex);
        Poco::FastMutex::ScopedLock lock(mutex);
        error = DNSServiceRegister(created->serviceRef(), 0, 0, instance.c_str(), serviceType.c_str(), nullptr,
                                   nullptr, htons(static_cast<uint16_t>(port)), TXTRecordGetLength(&txt),
                                   TXTRecordGetBytesPtr(&txt), &ProcessEventsContext::regReply, created.get());
        if (error == kDNSServiceErr_NameConflict)
            OMBRIK_LOG(Debug, "Name in use, please choose another");
    }
    TXTRecordDeallocate(&txt);
    if (error != kDNSServiceErr_NoError) {
        OMBRIK_LOG(Error, "DNSServiceRegister() failed, error = %d", static_cast<int>(error));
        if (isDaemonNotRunning(error))
            OMBRIK_LOG(Info, "The DNS-SD daemon is not running.");
        return false;
    }

    if (requestedHook)
        requestedHook();
    const Foundation::Future<bool> first = created->firstRound();
    try {
        created->startProcessing();
    }
    catch (const Poco::Exception& exc) {
        // The executor refuses work only while the process ends.
        OMBRIK_LOG(Error, "Can't start DNS-SD processing: %s", exc.displayText().c_str());
        return false;
    }
    std::unique_ptr<ProcessEventsContext> replaced;
    {
        Poco::FastMutex::ScopedLock lock(contextMutex);
        replaced = std::move(context);
        context = std::move(created);
    }
    // A registration made at the same time on another thread gives way to this one.
    replaced.reset();

    // The first round decides the answer; unregisterService on another thread ends the wait.
    // A daemon that accepted the request but never answers does not keep the caller waiting
    // for ever: the loop goes on, and a late answer still completes the registration.
    if (first.tryWait(answerTimeoutMs) && !first.isFailed() && !first.isCancelled() && first.result()) {
        OMBRIK_LOG(Debug, "DNSServiceRegister() succeeded");
        return true;
    }
    OMBRIK_LOG(Error, "DNSServiceRegister() failed.");
    return false;
}

void BonjourImplMdns::unregisterService()
{
    std::unique_ptr<ProcessEventsContext> current;
    {
        Poco::FastMutex::ScopedLock lock(contextMutex);
        current = std::move(context);
    }
    // The destructor stops the loop and withdraws the registration.
    current.reset();
}

BonjourImplMdns::ProcessEventsContext::ProcessEventsContext(Poco::FastMutex& mutex)
    : mutex(mutex), wakeDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

BonjourImplMdns::ProcessEventsContext::~ProcessEventsContext()
{
    stop();
    if (wakeDescriptor >= 0)
        ::close(wakeDescriptor);
}

Foundation::Future<bool> BonjourImplMdns::ProcessEventsContext::startProcessing()
{
    round = Foundation::AsyncExecutor::instance()->execute(Foundation::Callback<bool>(
        this, &ProcessEventsContext::processEvents, Foundation::DoNothingOwnershipPolicy<ProcessEventsContext>(),
        Foundation::DoNothingOwnershipPolicy<ProcessEventsContext>()));
    started = true;
    return round;
}

void BonjourImplMdns::ProcessEventsContext::stop()
{
    bool wasRunning;
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        if (stopped)
            return;
        stopped = true;
        wasRunning = running;
        running = false;
    }
    if (wakeDescriptor >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor, &one, sizeof one);
    }
    if (wasRunning && started) {
        round.wait();
        descriptor = 0;
    }
    Poco::FastMutex::ScopedLock lock(mutex);
    if (ref) {
        DNSServiceRefDeallocate(ref);
        ref = nullptr;
    }
}

bool BonjourImplMdns::ProcessEventsContext::isRunning()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return running;
}

bool BonjourImplMdns::ProcessEventsContext::processEvents()
{
    // The first reply decides the registration; a round can also end on the library's own
    // wake-ups without one.
    bool ok = true;
    bool decided = false;
    while (ok && isRunning()) {
        ok = processRound();
        if (!decided && (replied || !ok || !isRunning())) {
            first.setResult(ok && replied && replyError == kDNSServiceErr_NoError);
            first.complete();
            decided = true;
        }
    }
    if (!decided) {
        first.setResult(false);
        first.complete();
    }
    return ok;
}

bool BonjourImplMdns::ProcessEventsContext::processRound()
{
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        if (!ref)
            return false;
        descriptor = DNSServiceRefSockFD(ref);
        if (descriptor <= 0) {
            OMBRIK_SLOG(Error, "DNSServiceRefSockFD returned invalid value (%i)", descriptor);
            return false;
        }
    }
    for (;;) {
        if (!isRunning())
            return true;
        pollfd fds[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
        const int ready = ::poll(fds, wakeDescriptor >= 0 ? 2 : 1, selectTimeoutMs);
        if (ready <= 0)
            continue;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        break;
    }
    DNSServiceErrorType result;
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        if (!ref)
            return false;
        result = DNSServiceProcessResult(ref);
    }
    if (result == kDNSServiceErr_NoError)
        return true;
    if (isDaemonNotRunning(result)) {
        if (!isRunning()) {
            OMBRIK_SLOG(Info, "mDNS thread has been interrupted from the outside.");
            return true;
        }
        OMBRIK_SLOG(Error, "DNSServiceRefSockFD returned invalid value (%i)", descriptor);
        return false;
    }
    OMBRIK_SLOG(Error, "DNSServiceProcessResult returned %d (bonjour descriptor: %i)\n", static_cast<int>(result),
                descriptor);
    return false;
}

void DNSSD_API BonjourImplMdns::ProcessEventsContext::regReply(DNSServiceRef, DNSServiceFlags flags,
                                                                DNSServiceErrorType error, const char* name,
                                                                const char* type, const char* domain, void* context)
{
    OMBRIK_SLOG(Debug, "Got a reply for service %s.%s%s: ", name ? name : "", type ? type : "",
                domain ? domain : "");
    ProcessEventsContext* self = static_cast<ProcessEventsContext*>(context);
    const bool firstReply = !self->replied;
    self->replied = true;
    if (error == kDNSServiceErr_NoError) {
        // Avahi's layer sets no flags on the confirmation of a registration.
        if ((flags & kDNSServiceFlagsAdd) || firstReply)
            OMBRIK_SLOG(Debug, "Name now registered and active");
        else
            OMBRIK_SLOG(Debug, "Name registration removed");
        return;
    }
    if (error == kDNSServiceErr_NameConflict) {
        OMBRIK_SLOG(Debug, "Name in use, please choose another");
        return;
    }
    OMBRIK_SLOG(Debug, "Error %d\n", static_cast<int>(error));
    self->replyError = error;
}

} // namespace Ombrik::Talveen::Networking::Bonjour
