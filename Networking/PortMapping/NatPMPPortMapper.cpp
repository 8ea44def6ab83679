/*
 * Asks the gateway for its public address and then for a TCP port mapping, over one libnatpmp
 * handle. init must succeed before mapPort; both send a request and loop on poll until a matching
 * answer, an error, the deadline or a cancel. mutex is held for a whole operation, while
 * valuesMutex is held briefly around the address, the external port and the detected flag, so
 * other threads can read them during a wait. close sets the cancel event, which is never cleared,
 * so a closed mapper can't be started again.
 */
#include "Networking/PortMapping/NatPMPPortMapper.h"

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::PortMapping::NatPMPPortMapper, "portmapper.natpmp")

namespace Ombrik::Talveen::Networking::PortMapping {

namespace {

// No renewal is sent by this class, so the lease asked for is long: 99000000 / 86400 is about 1145
// days.
constexpr std::uint32_t kLifetimeSeconds = 99000000;
// Extra requests allowed when an answer doesn't match. Once they are used up, the loops pause
// kPauseMs between reads instead.
constexpr int kMappingResends = 100;
constexpr int kDeletionResends = 1;
constexpr long kPauseMs = 100;

// Microseconds, shared by every mapper in the process; atomic because setTimeLimits may run while
// another thread starts a wait.
std::atomic<Poco::Timespan::TimeDiff> publicAddressLimit{5 * Poco::Timespan::SECONDS};
std::atomic<Poco::Timespan::TimeDiff> mappingLimit{30 * Poco::Timespan::SECONDS};

} // namespace

NatPMPPortMapper::NatPMPPortMapper(const Foundation::AutoPtr<PortMappingState>& state, const Poco::Net::IPAddress& gateway)
    : state(state), gateway(gateway)
{
    handle.s = -1;
}

NatPMPPortMapper::~NatPMPPortMapper()
{
    // Cancelling before locking makes a wait that holds the mutex leave early. No deletion is sent
    // here, so a mapping that close didn't remove stays on the gateway.
    cancel.set();
    Poco::Mutex::ScopedLock lock(mutex);
    closeHandleLocked();
}

// A wait turns its limit into a deadline when it starts, so a change reaches only waits begun
// afterwards.
void NatPMPPortMapper::setTimeLimits(const Poco::Timespan& publicAddress, const Poco::Timespan& mapping)
{
    publicAddressLimit = publicAddress.totalMicroseconds();
    mappingLimit = mapping.totalMicroseconds();
}

// The caller must hold mutex but not valuesMutex, which isn't recursive. Afterwards
// isGatewayDetected and hasMapping are false, and a second call finds handle.s at -1 and closes
// nothing.
void NatPMPPortMapper::closeHandleLocked()
{
    if (handle.s >= 0)
        closenatpmp(&handle);
    handle.s = -1;
    Poco::FastMutex::ScopedLock values(valuesMutex);
    initialized = false;
    externalPort = 0;
    publicAddress = Poco::Net::IPAddress();
}

bool NatPMPPortMapper::pause(bool cancellable)
{
    // close deletes the mapping when the event is already set; cancel.wait would then return at
    // once and there would be no pause.
    if (!cancellable) {
        Poco::Thread::sleep(kPauseMs);
        return true;
    }
    return cancel.wait(-1, kPauseMs) != CancelEvent::Cancelled;
}

// Goes round again while the library reports NATPMP_TRYAGAIN, so callers see only an answer, a
// final error, the passed deadline or a cancel.
NatPMPPortMapper::Outcome NatPMPPortMapper::poll(natpmpresp_t& answer, const Poco::Timestamp& deadline, bool cancellable,
                                                 int& code)
{
    for (;;) {
        const Poco::Timestamp::TimeDiff left = deadline - Poco::Timestamp();
        if (left <= 0)
            return Outcome::TimedOut;
        // Sleep until data, the library's next resend or the deadline: a silent gateway costs
        // no CPU.
        timeval resend{};
        // Rounded up: 300 microseconds left give a wait of 1 ms, where rounding down would give 0
        // and spin until the deadline.
        long waitMs = static_cast<long>((left + 999) / 1000);
        if (getnatpmprequesttimeout(&handle, &resend) == 0) {
            const long resendMs = resend.tv_sec * 1000 + (resend.tv_usec + 999) / 1000;
            if (resendMs < waitMs)
                waitMs = resendMs;
        }
        if (cancellable) {
            // Only a cancel ends the round here. After any other result the library call below
            // finds out whether there is data and sends a due request again.
            if (cancel.wait(handle.s, waitMs) == CancelEvent::Cancelled)
                return Outcome::Interrupted;
        } else {
            pollfd fd{handle.s, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(waitMs));
        }
        code = readnatpmpresponseorretry(&handle, &answer);
        if (code == 0)
            return Outcome::Answer;
        if (code != NATPMP_TRYAGAIN)
            return Outcome::Error;
    }
}

// Starts afresh on each call, so a repeated init leaks no socket and keeps no stale address.
// Returns true only once the gateway has told its public address.
bool NatPMPPortMapper::init()
{
    Poco::Mutex::ScopedLock lock(mutex);
    closeHandleLocked();
    internalPort = 0;
    if (cancel.isSet())
        return false;

    // The wildcard leaves the choice of gateway to the library. Any other address is passed as its
    // raw four bytes in network order, so it must be IPv4.
    const int opened = gateway.isWildcard()
                           ? initnatpmp(&handle, 0, 0)
                           : initnatpmp(&handle, 1, *static_cast<const in_addr_t*>(gateway.addr()));
    if (opened != 0) {
        OMBRIK_LOG(Debug, "initnatpmp() failed, initnatpmp() returned %d (%s)", opened, errorText(opened).c_str());
        closeHandleLocked();
        return false;
    }
    {
        Poco::FastMutex::ScopedLock values(valuesMutex);
        // Set as soon as the handle is open, before the gateway has answered; an error or a
        // time-out below takes it back through closeHandleLocked.
        initialized = true;
    }
    OMBRIK_LOG(Debug, "initnatpmp(): NAT-PMP device initialized.");
    state->setStatus(PortMappingState::LOOKING_FOR_GATEWAY, "Looking for NAT-PMP gateway");

    const int sent = sendpublicaddressrequest(&handle);
    // The library returns the number of bytes sent, and this request is two bytes long.
    if (sent != 2) {
        OMBRIK_LOG(Debug, "initnatpmp() failed, sendpublicaddressrequest() returned %d (%s)", sent, errorText(sent).c_str());
        closeHandleLocked();
        return false;
    }
    const Poco::Timestamp deadline = Poco::Timestamp() + publicAddressLimit.load();
    for (;;) {
        natpmpresp_t answer{};
        int code = 0;
        switch (poll(answer, deadline, true, code)) {
        case Outcome::Answer:
            if (answer.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
                const Poco::Net::IPAddress address(&answer.pnu.publicaddress.addr, sizeof(in_addr));
                {
                    Poco::FastMutex::ScopedLock values(valuesMutex);
                    publicAddress = address;
                }
                OMBRIK_LOG(Debug, "initnatpmp() succeeded, readnatpmpresponseorretry() found public address (%s)",
                           address.toString().c_str());
                return true;
            }
            // An answer of another type doesn't end the search; the loop reads on after a short
            // pause unless cancelled.
            if (!pause(true)) {
                OMBRIK_LOG(Debug, "initnatpmp() failed, readnatpmpresponseorretry() returned wrong response type (%d)",
                           static_cast<int>(answer.type));
                return false;
            }
            break;
        case Outcome::Error:
            // A refused datagram (no daemon on the gateway) is a receive failure: keep waiting,
            // the library sends again.
            if (code == NATPMP_ERR_RECVFROM && pause(true))
                break;
            // A receive failure gets this far only when its pause was cancelled, so it is reported
            // as an interruption.
            if (code == NATPMP_ERR_RECVFROM || cancel.isSet()) {
                OMBRIK_LOG(Debug, "initnatpmp() failed, readnatpmpresponseorretry() interrupted from the outside: %d (%s)",
                           NATPMP_ERR_RECVFROM, errorText(NATPMP_ERR_RECVFROM).c_str());
                return false;
            }
            OMBRIK_LOG(Debug, "initnatpmp() failed, readnatpmpresponseorretry() returned %d (%s)", code,
                       errorText(code).c_str());
            closeHandleLocked();
            return false;
        case Outcome::Interrupted:
            OMBRIK_LOG(Debug, "initnatpmp() failed, readnatpmpresponseorretry() interrupted from the outside: %d (%s)",
                       NATPMP_ERR_RECVFROM, errorText(NATPMP_ERR_RECVFROM).c_str());
            // The handle stays open on a cancel: only close and the destructor set the event, and
            // both close the handle once they get the mutex.
            return false;
        case Outcome::TimedOut:
        case Outcome::TryAgain:
            OMBRIK_LOG(Debug, "initnatpmp() failed, readnatpmpresponseorretry() timed out");
            closeHandleLocked();
            return false;
        }
    }
}

// Asks for the same port outside as inside, but the gateway may choose another: for local port
// 8080 it may answer 50080, which becomes externalPort while localPort stays 8080. A failure
// leaves the handle open, so unless cancelled the call can be repeated.
bool NatPMPPortMapper::mapPort(int& localPort)
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (!isGatewayDetected()) {
        {
            Poco::FastMutex::ScopedLock values(valuesMutex);
            externalPort = 0;
        }
        OMBRIK_LOG(Error, "Port forwarding failed! NatPMP gateway has not been detected");
        return false;
    }
    // The mapper remembers one mapping, so the old one is deleted before its ports are
    // overwritten. The result isn't checked; the new request goes out either way.
    if (hasMapping())
        unmapLocked(true);
    state->setStatus(PortMappingState::MAPPING_CONFIGURATION, "Configuring NAT-PMP port mapping");

    const auto port = static_cast<std::uint16_t>(localPort);
    auto send = [&] {
        const int sent = sendnewportmappingrequest(&handle, NATPMP_PROTOCOL_TCP, port, port, kLifetimeSeconds);
        if (sent < 0)
            OMBRIK_LOG(Debug, "mapPort() failed, sendnewportmappingrequest() returned %d (%s)", sent,
                       errorText(sent).c_str());
        return sent >= 0;
    };
    if (!send())
        return false;
    int resends = kMappingResends;
    // Fixed before the loop, so resends don't extend it: with the default limit the exchange ends
    // after about 30 s however many answers don't match.
    const Poco::Timestamp deadline = Poco::Timestamp() + mappingLimit.load();
    for (;;) {
        natpmpresp_t answer{};
        int code = 0;
        switch (poll(answer, deadline, true, code)) {
        case Outcome::Answer:
            // Only the answer to this request: the port asked for and a lease. A late answer
            // of a deletion (lifetime 0) or of another port is of another kind.
            if (answer.type == NATPMP_RESPTYPE_TCPPORTMAPPING && answer.pnu.newportmapping.privateport == port &&
                answer.pnu.newportmapping.lifetime > 0) {
                // Both ports change under one lock. As it isn't recursive, the log line reads the
                // members directly; calling getExternalAddress here would deadlock.
                Poco::FastMutex::ScopedLock values(valuesMutex);
                internalPort = answer.pnu.newportmapping.privateport;
                externalPort = answer.pnu.newportmapping.mappedpublicport;
                OMBRIK_LOG(Debug, "mapPort() succeeded, remote address %s:%d mapped to local port %d",
                           publicAddress.toString().c_str(), externalPort, internalPort);
                return true;
            }
            // A mismatch is followed by a new request at once, up to kMappingResends times; after
            // that the loop only pauses and reads on until the deadline.
            if (resends > 0) {
                --resends;
                if (!send())
                    return false;
            } else if (!pause(true)) {
                OMBRIK_LOG(Debug, "mapPort() failed, readnatpmpresponseorretry() returned wrong response type (%d)",
                           static_cast<int>(answer.type));
                return false;
            }
            break;
        case Outcome::Interrupted:
            OMBRIK_LOG(Debug, "mapPort() failed, readnatpmpresponseorretry() interrupted from the outside");
            return false;
        // Unlike in init, a receive failure isn't waited out: the first final error ends the
        // attempt.
        case Outcome::Error:
            OMBRIK_LOG(Debug, "mapPort() failed, readnatpmpresponseorretry() returned %d (%s)", code,
                       errorText(code).c_str());
            return false;
        case Outcome::TimedOut:
        case Outcome::TryAgain:
            OMBRIK_LOG(Debug, "mapPort() failed, readnatpmpresponseorretry() timed out");
            return false;
        }
    }
}

bool NatPMPPortMapper::unmapPort()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return unmapLocked(true);
}

// Deletes by sending a mapping request with lifetime 0; the caller must hold mutex. The ports are
// cleared only when the gateway confirms, so after a failure hasMapping stays true and the removal
// can be tried again.
bool NatPMPPortMapper::unmapLocked(bool cancellable)
{
    state->setStatus(PortMappingState::MAPPING_DEREGISTRATION, "Unmapping port");
    if (!isGatewayDetected()) {
        OMBRIK_LOG(Error, "Port unmapping failed, gateway has not been detected!");
        return false;
    }
    int external = 0;
    {
        Poco::FastMutex::ScopedLock values(valuesMutex);
        external = externalPort;
    }
    if (external <= 0) {
        OMBRIK_LOG(Error, "Port unmapping failed, remote port is invalid!");
        return false;
    }
    auto send = [&] {
        // internalPort is read without valuesMutex because it is written only under mutex. It must
        // be the port the mapping was made for, since the gateway finds the mapping by it.
        const int sent = sendnewportmappingrequest(&handle, NATPMP_PROTOCOL_TCP, static_cast<std::uint16_t>(internalPort),
                                                   static_cast<std::uint16_t>(external), 0);
        if (sent < 0)
            OMBRIK_LOG(Debug, "unmapPort() failed, sendnewportmappingrequest() returned %d (%s)", sent,
                       errorText(sent).c_str());
        return sent >= 0;
    };
    if (!send())
        return false;
    int resends = kDeletionResends;
    const Poco::Timestamp deadline = Poco::Timestamp() + mappingLimit.load();
    for (;;) {
        natpmpresp_t answer{};
        int code = 0;
        switch (poll(answer, deadline, cancellable, code)) {
        case Outcome::Answer:
            // A deletion is answered with lifetime 0; a late answer of the mapping request is not it.
            if (answer.type == NATPMP_RESPTYPE_TCPPORTMAPPING && answer.pnu.newportmapping.lifetime == 0) {
                {
                    Poco::FastMutex::ScopedLock values(valuesMutex);
                    internalPort = 0;
                    externalPort = 0;
                }
                OMBRIK_LOG(Debug, "unmapPort() succeeded");
                return true;
            }
            // Counts down as in mapPort, but from 1: the first mismatch sends again, later ones
            // only pause.
            if (resends > 0) {
                --resends;
                if (!send())
                    return false;
            } else if (!pause(cancellable)) {
                OMBRIK_LOG(Debug, "unmapPort() failed, readnatpmpresponseorretry() returned wrong response type (%d)",
                           static_cast<int>(answer.type));
                return false;
            }
            break;
        case Outcome::Interrupted:
            OMBRIK_LOG(Debug, "unmapPort() failed, readnatpmpresponseorretry() interrupted from the outside");
            return false;
        case Outcome::Error:
            OMBRIK_LOG(Debug, "unmapPort() failed, readnatpmpresponseorretry() returned %d (%s)", code,
                       errorText(code).c_str());
            return false;
        case Outcome::TimedOut:
        case Outcome::TryAgain:
            OMBRIK_LOG(Debug, "unmapPort() failed, readnatpmpresponseorretry() timed out");
            return false;
        }
    }
}

void NatPMPPortMapper::close(bool unmap)
{
    // End a running wait first; the lock is free once it has left, and only then is the
    // handle used for the deletion and closed.
    cancel.set();
    Poco::Mutex::ScopedLock lock(mutex);
    // Not cancellable, because the event set above would end the wait for the gateway's
    // confirmation at once. This can therefore take as long as the mapping limit.
    if (unmap && hasMapping())
        unmapLocked(false);
    closeHandleLocked();
}

// Takes only valuesMutex, so it doesn't wait for an init or mapPort that holds mutex for seconds.
bool NatPMPPortMapper::isGatewayDetected()
{
    Poco::FastMutex::ScopedLock values(valuesMutex);
    return initialized;
}

bool NatPMPPortMapper::hasMapping()
{
    Poco::FastMutex::ScopedLock values(valuesMutex);
    return externalPort != 0;
}

// One lock for both values keeps address and port from different moments from being paired.
// Without a mapping the port is 0.
Poco::Net::SocketAddress NatPMPPortMapper::getExternalAddress()
{
    Poco::FastMutex::ScopedLock values(valuesMutex);
    return Poco::Net::SocketAddress(publicAddress, static_cast<Poco::UInt16>(externalPort));
}

// Codes not listed, such as -13 or an unexpected positive byte count from a send, get the default
// text.
Foundation::String NatPMPPortMapper::errorText(int code)
{
    switch (code) {
    case -1: return "invalid arguments passed to the function";
    case -2: return "socket() failed. check errno for details";
    case -3: return "can't get default gateway IP";
    case -4: return "close() failed. check errno for details";
    case -5: return "recvfrom() failed. check errno for details";
    case -6: return "readnatpmpresponseorretry() called while no NAT-PMP request was pending";
    case -7: return "the gateway does not support NAT-PMP";
    case -8: return "connect() failed. check errno for details";
    case -9: return "packet not received from the network gateway";
    case -10: return "send() failed. check errno for details";
    case -11: return "fcntl() failed. check errno for details";
    case -12: return "gettimeofday() failed. check errno for details";
    case -14: return "unsupported version";
    case -15: return "unsupported operation code";
    case -49: return "undefined error";
    case -51: return "unauthorized";
    case -52: return "network failure";
    case -53: return "out of resources";
    case -100: return "no data available for the moment. try again later";
    default: return "unknown error";
    }
}

} // namespace Ombrik::Talveen::Networking::PortMapping
