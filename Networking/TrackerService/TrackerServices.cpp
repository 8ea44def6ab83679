/*
 * Registers the server with the tracker and withdraws it again, in the background. The public
 * calls abort exchanges in progress and queue a procedure under a rising ticket number; a single
 * drain task on a separate thread pool runs the procedures in that order. A procedure reads the
 * stored identities, obtains a pin if needed and sends the resulting state. The queue is
 * process-wide, so all TrackerServices objects share it. The destructor and waitUntilIdle wait by
 * comparing their ticket with the last finished one.
 */
#include "Networking/TrackerService/TrackerServices.h"

#include "Networking/TrackerService/AddressAndPort.h"
#include "Networking/TrackerService/ServerState.h"
#include "Networking/TrackerService/TrackerMethodCall.h"
#include "Networking/TrackerService/TrackerServerMethods.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::TrackerServices, "core.trackerService")

namespace Ombrik::Talveen::Networking::TrackerService {

namespace {

// Scope ids mean something only on this machine.
Foundation::String withoutScope(const Poco::Net::SocketAddress& address)
{
    // Rebuilding the address from its raw bytes drops the scope: fe80::1%2 with port 8000 becomes
    // [fe80::1]:8000.
    const Poco::Net::IPAddress host(address.host().addr(), address.host().length());
    return Poco::Net::SocketAddress(host, address.port()).toString();
}

// The tracker's own pool and executor. At exit, as for the process-wide executor, queued work
// is cancelled and the pool joins its threads.
struct TrackerExecutor
{
    Poco::ThreadPool pool{"XMPP thread pool", Foundation::AsyncExecutor::kMinThreads,
                          Foundation::AsyncExecutor::kMaxThreads, Foundation::AsyncExecutor::kIdleTimeSeconds};
    // Declared after the pool whose address it takes, so it is destroyed before the pool.
    Foundation::AsyncExecutor executor{&pool};

    ~TrackerExecutor()
    {
        executor.cancelAll();
        pool.stopAll();
        executor.poolStopped();
    }
};

Foundation::AsyncExecutor& trackerExecutor()
{
    static TrackerExecutor tracker;
    return tracker.executor;
}

// The procedures, by ticket in request order; one drain task on the executor runs them one
// after the other.
struct ProcedureQueue
{
    // Guards the pending procedures, the flag and the ticket numbers below.
    std::mutex mutex;
    std::condition_variable finishedChanged;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> pending;
    // True from the request that starts a drain until that drain finds the queue empty; this keeps
    // it to one drain at a time.
    bool draining = false;
    // The first ticket is 1, which leaves 0 free to mean "none".
    std::uint64_t requested = 0;
    // Procedures end in ticket order, so this one number tells about all earlier tickets too.
    std::uint64_t finished = 0;
    // The ticket of the newest request when that is an unregistration, else 0.
    std::uint64_t lastUnregistration = 0;
};

ProcedureQueue& procedures()
{
    // Not freed, unlike the executor, so a thread that still drains or waits while statics are
    // destroyed can use the mutex.
    static auto* queue = new ProcedureQueue;
    return *queue;
}

// Atomic because the setter may run on one thread while a destructor reads it on another.
std::atomic<long long> unregistrationWaitMs{TrackerServices::kUnregistrationWait.count()};

void drainProcedures()
{
    ProcedureQueue& queue = procedures();
    for (;;)
    {
        std::pair<std::uint64_t, std::function<void()>> next;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            // The test and the clearing of the flag share one lock. A request queued before it is
            // seen here, and one queued after it finds the flag clear and starts a new drain, so
            // none is left stranded.
            if (queue.pending.empty())
            {
                queue.draining = false;
                return;
            }
            next = std::move(queue.pending.front());
            queue.pending.pop_front();
        }
        try
        {
            // Runs without the lock, so requests can be queued during a slow exchange. An
            // exception must not leave the loop: the flag would stay set, and no later request
            // would start a drain.
            next.second();
        }
        catch (const Poco::Exception& e)
        {
            OMBRIK_LOG_TO(TrackerServices::logger(), Error, nullptr, TrackerServices::loggingContext(), "Exception caught in a tracker procedure: %s",
                                Logging::escapeControlCharacters(e.displayText()).c_str());
        }
        catch (const std::exception& e)
        {
            OMBRIK_LOG_TO(TrackerServices::logger(), Error, nullptr, TrackerServices::loggingContext(), "Exception caught in a tracker procedure: %s",
                                Logging::escapeControlCharacters(e.what()).c_str());
        }
        catch (...)
        {
            OMBRIK_LOG_TO(TrackerServices::logger(), Error, nullptr, TrackerServices::loggingContext(), "Unknown exception caught in a tracker procedure");
        }
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            // Advances after a failed procedure too; finished means ended, not succeeded.
            queue.finished = next.first;
        }
        queue.finishedChanged.notify_all();
    }
}

std::uint64_t schedule(std::function<void()> procedure, bool unregistration)
{
    ProcedureQueue& queue = procedures();
    bool startDrain = false;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        ticket = ++queue.requested;
        // Any newer request replaces the mark. After a registration (1) and an unregistration (2)
        // it is 2; another registration (3) sets it back to 0.
        queue.lastUnregistration = unregistration ? ticket : 0;
        // Queued under the same lock that gave out the ticket, so the deque stays in ticket order.
        queue.pending.emplace_back(ticket, std::move(procedure));
        if (!queue.draining)
            startDrain = queue.draining = true;
    }
    // Done after the lock is released, since the drain takes the same mutex.
    if (startDrain)
        trackerExecutor().execute(Foundation::Callback<void>(&drainProcedures));
    return ticket;
}

bool waitForTicket(std::uint64_t ticket, std::chrono::milliseconds timeout)
{
    ProcedureQueue& queue = procedures();
    std::unique_lock<std::mutex> lock(queue.mutex);
    // The condition is tested before sleeping, so a ticket that has already ended, or ticket 0,
    // returns true at once. False means the time ran out first.
    return queue.finishedChanged.wait_for(lock, timeout, [&] { return queue.finished >= ticket; });
}

// Called from within a procedure, so it takes the identities as they are when the procedure runs,
// not when it was requested. It adds no addresses, which unregistration relies on.
Foundation::AutoPtr<ServerState> stateWithIdentities(const Foundation::String& pin)
{
    Core::InfoUtil& info = Core::InfoUtil::instance();
    Foundation::AutoPtr<ServerState> state(new ServerState);
    state->setServerPin(pin);
    state->setServerId(info.publicServerId());
    state->setRemoteId(info.remoteServerId());
    state->setCertificateHash(info.certificateHash());
    return state;
}

} // namespace

TrackerServices::TrackerServices() = default;

TrackerServices::~TrackerServices()
{
    try
    {
        std::uint64_t ticket = 0;
        {
            ProcedureQueue& queue = procedures();
            std::lock_guard<std::mutex> lock(queue.mutex);
            ticket = queue.lastUnregistration;
        }
        // When the newest request is an unregistration it is left alone, pending or done:
        // aborting a pending one for another would leave the server listed as available.
        if (ticket == 0 && unregisterServer())
        {
            // unregisterServer doesn't return its ticket, so it is read back here. If another
            // object registered in between, this gives 0 and the wait below is skipped.
            ProcedureQueue& queue = procedures();
            std::lock_guard<std::mutex> lock(queue.mutex);
            ticket = queue.lastUnregistration;
        }
        // After a time-out the procedure may still run; it uses only static functions and
        // process-wide data, so it doesn't need this object.
        if (ticket != 0 && !waitForTicket(ticket, std::chrono::milliseconds(unregistrationWaitMs.load())))
            OMBRIK_LOG(Error, "The tracker unregistration did not end in time");
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG(Error, "Exception caught while stopping tracker services: %s", e.displayText().c_str());
    }
}

bool TrackerServices::registerServer(Foundation::List<Poco::Net::SocketAddress> list)
{
    // Makes a running exchange fail early so that the new procedure isn't held up behind it. This
    // happens even when the service turns out to be disabled. Procedures still pending stay in the
    // queue and run first.
    TrackerMethodCall::abortAllCalls();
    if (!Core::InfoUtil::instance().isTrackerServiceAllowed()) {
        OMBRIK_LOG(Info, "Tracker service is remotely disabled");
        return false;
    }
    Foundation::List<Foundation::String> texts;
    for (const Poco::Net::SocketAddress& address : list)
        texts.append(withoutScope(address));
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        // Recorded before the procedure has run, so registeredAddresses() tells what was
        // requested, not what the tracker accepted.
        addresses = texts;
    }
    // The list is captured by value and nothing of this object is, so the procedure may outlive
    // both. True below means only that it was queued; its own outcome is dropped and shows up in
    // the log alone.
    schedule([list] { registerServerInternal(list); }, false);
    return true;
}

bool TrackerServices::unregisterServer()
{
    TrackerMethodCall::abortAllCalls();
    if (!Core::InfoUtil::instance().isTrackerServiceAllowed()) {
        OMBRIK_LOG(Info, "Tracker service is remotely disabled");
        return false;
    }
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        addresses->clear();
    }
    // The flag marks the ticket as an unregistration, which the destructor looks for before it
    // requests one itself.
    schedule([] { unregisterServerInternal(); }, true);
    return true;
}

Foundation::List<Foundation::String> TrackerServices::registeredAddresses()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return addresses;
}

bool TrackerServices::registerServerInternal(const Foundation::List<Poco::Net::SocketAddress>& list)
{
    OMBRIK_SLOG(Info, "=============================");
    OMBRIK_SLOG(Info, "Configuring tracker services.");
    OMBRIK_SLOG(Info, "=============================");
    OMBRIK_SLOG(Info, "Available network addresses:");
    Foundation::List<Foundation::AutoPtr<AddressAndPort>> reachable;
    for (const Poco::Net::SocketAddress& address : list)
    {
        // An address that throws here is logged and left out; the remaining ones are still sent.
        try
        {
            OMBRIK_SLOG(Info, "address: %s:%d", address.host().toString().c_str(), int(address.port()));
            reachable.append(Foundation::AutoPtr<AddressAndPort>(new AddressAndPort(address, true)));
        }
        catch (...)
        {
            OMBRIK_SLOG(Error, "exception while printing network address");
        }
    }

    Foundation::String pin = Core::InfoUtil::instance().serverPin();
    bool newPin = false;
    if (pin.isEmpty())
    {
        OMBRIK_SLOG(Info, "Server pin is empty. Generating new pin");
        if (!generateServerPin(pin))
        {
            OMBRIK_SLOG(Error, "Couldn't generate server pin, can't register server to the tracker service!");
            return false;
        }
        OMBRIK_SLOG(Info, "Generated pin: %s", Logging::escapeControlCharacters(pin.c_str()).c_str());
        // Skips the fast update below, so a server without a stored pin goes straight to
        // submitting its whole state.
        newPin = true;
    }

    Foundation::AutoPtr<ServerState> state = stateWithIdentities(pin);
    for (const Foundation::AutoPtr<AddressAndPort>& address : reachable)
        state->addAddress(address);

    if (!newPin)
    {
        // The fast path for a pin already stored. Any failure, a network error included, falls
        // through to the full resubmission.
        if (UpdateServerState()(state).code == 0)
        {
            OMBRIK_SLOG(Info, "Server state successfully updated");
            return true;
        }
        OMBRIK_SLOG(Info, "Fast update of server state failed. Resubmitting full server state.");
    }
    if (ResubmitServerState()(state).code == 0)
    {
        // Stored only once the tracker has taken the full state. A new pin whose resubmission
        // fails is lost with this call, and the next registration generates another.
        Core::InfoUtil::instance().setServerPin(pin);
        OMBRIK_SLOG(Info, "Server state successfully resubmitted");
        return true;
    }
    OMBRIK_SLOG(Error, "Resubmit of server state failed, server will be most probably invisible to clients!");
    return false;
}

bool TrackerServices::unregisterServerInternal()
{
    const Foundation::String pin = Core::InfoUtil::instance().serverPin();
    // Registration stores a pin only after a successful resubmission, so without one no update is
    // sent.
    if (pin.isEmpty())
    {
        OMBRIK_SLOG(Error, "Server pin is empty, unregisterServer() call makes no sense!");
        return false;
    }
    // The state holds the identities but no addresses; that empty list is what withdraws the
    // server. Unlike registration, a failure here isn't followed by a full resubmission.
    if (UpdateServerState()(stateWithIdentities(pin)).code != 0)
    {
        OMBRIK_SLOG(Error,
                   "Update of server state failed, server will be present as 'available' to all the clients.");
        return false;
    }
    OMBRIK_SLOG(Info, "Server has been successfully unregistered.");
    return true;
}

bool TrackerServices::generateServerPin(Foundation::String& pin)
{
    pin = Foundation::String();
    if (GenerateServerPin()(pin).code == 0)
        return true;
    OMBRIK_SLOG(Error, "Server pin generation failed!");
    return false;
}

void TrackerServices::setUnregistrationWait(std::chrono::milliseconds wait)
{
    // Process-wide, so it applies to every TrackerServices object destroyed from now on.
    unregistrationWaitMs = wait.count();
}

bool TrackerServices::waitUntilIdle(std::chrono::milliseconds timeout)
{
    std::uint64_t ticket = 0;
    {
        ProcedureQueue& queue = procedures();
        std::lock_guard<std::mutex> lock(queue.mutex);
        // Takes the newest ticket at this moment, so requests made during the wait don't prolong
        // it. If nothing was ever requested this is 0 and the call returns true at once.
        ticket = queue.requested;
    }
    return waitForTicket(ticket, timeout);
}

} // namespace Ombrik::Talveen::Networking::TrackerService
