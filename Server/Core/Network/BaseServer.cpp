/*
 * Runs an HTTP server through its start, stop and restart, with the state variable as the meeting
 * point of the threads involved. A start is queued on the executor, binds a port, creates the
 * HTTPServer and moves the state from starting to running. A stop sets stopping first, which makes
 * a start in progress give up, waits for startFinished and then takes the server down. A restart
 * does both in one task. Where both locks are needed, startMutex is taken before mutex, and waits
 * for other threads' work happen with mutex released.
 */
#include "Server/Core/Network/BaseServer.h"

#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <atomic>
#include <utility>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::BaseServer, "core.server")

namespace Ombrik::Talveen::Network {

namespace {

constexpr int kListenBacklog = 64;
constexpr int kLargeBufferSize = 262144;
constexpr int kSmallBufferSize = 65536;
// 120 seconds, set on the listening sockets for receiving and sending.
const Poco::Timespan kSocketTimeout(120, 0);

// Atomic because the setters may run on one thread while a start or a failure callback reads the
// values on another. The time-outs are held in microseconds, so 8 seconds is 8000000.
std::atomic<int> restartDelayMs{3000};
std::atomic<Poco::Timespan::TimeDiff> firstRequestTimeout{60 * Poco::Timespan::SECONDS};
std::atomic<Poco::Timespan::TimeDiff> keepAliveTimeout{8 * Poco::Timespan::SECONDS};

// Wraps a member function as a callback that does not keep the server alive. Whoever destroys the
// server must therefore first make sure that no such callback is still to run; waitForRestarts
// does this for restarts.
template <class Method>
Foundation::Callback<void> callbackOn(BaseServer* server, Method method)
{
    return Foundation::Callback<void>(server, method, Foundation::DoNothingOwnershipPolicy<BaseServer>(),
                                      Foundation::DoNothingOwnershipPolicy<BaseServer>());
}

// The -1 for a socket without a readable address equals no valid port, so startServerInternal
// closes such a socket instead of reusing it.
int localPortOf(const Poco::Net::ServerSocket& socket)
{
    try
    {
        return socket.address().port();
    }
    catch (const Poco::Exception&)
    {
        return -1;
    }
}

// Asks for a buffer size and falls back to the smaller one when the system grants less. Linux
// reports twice the size it was given, so any report of at least the asked size is a grant.
template <class Set, class Get>
void setBufferSize(Set set, Get get)
{
    set(kLargeBufferSize);
    // A report of 524288 passes, while one of 200000 is below 262144 and leads to a second request
    // for 65536.
    if (get() < kLargeBufferSize)
        set(kSmallBufferSize);
}

} // namespace

// eServerDestroyed has no entry in the table and so gives the empty string.
Foundation::String BaseServer::serverStateName(State state)
{
    static const std::pair<State, const char*> names[] = {{eServerUndefined, "eServerUndefined"},
                                                          {eServerStarting, "eServerStarting"},
                                                          {eServerRunning, "eServerRunning"},
                                                          {eServerStopping, "eServerStopping"},
                                                          {eServerStopped, "eServerStopped"}};
    for (const auto& [value, name] : names)
        if (value == state)
            return Foundation::String(name);
    return Foundation::String();
}

void BaseServer::setRestartDelay(int milliseconds)
{
    restartDelayMs = milliseconds;
}

int BaseServer::restartDelay()
{
    return restartDelayMs;
}

// Running servers keep their values: createHTTPServer reads these when it builds the next one.
void BaseServer::setConnectionTimeouts(const Poco::Timespan& firstRequest, const Poco::Timespan& keepAlive)
{
    firstRequestTimeout = firstRequest.totalMicroseconds();
    keepAliveTimeout = keepAlive.totalMicroseconds();
}

BaseServer::BaseServer(bool reuseAddress) : reuseAddress(reuseAddress)
{
}

// Cancels only a restart still waiting for its delay; one already running must have been waited
// for by the subclass. Exceptions are swallowed because a destructor must not let them out.
BaseServer::~BaseServer()
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    if (pendingRestartId == 0)
        return;
    try
    {
        Foundation::RunLoop::instance().cancel(pendingRestartId);
    }
    catch (const Poco::Exception&)
    {
    }
}

void BaseServer::addRequestHandlerFactory(const FactoryPtr& factory)
{
    factories.append(factory);
}

void BaseServer::start()
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    // A start in progress is not doubled: it ends running or stopped.
    if (state == eServerRunning || state == eServerStarting)
        return;
    setState(eServerStarting);
    // Clears a signal left by an earlier run. With it still set, a stop would return from
    // waitForPendingStart before this start has finished.
    startFinished.reset();
    Foundation::AsyncExecutor::instance()->execute(callbackOn(this, &BaseServer::startServerInternal));
}

void BaseServer::stop()
{
    const bool stopping = prepareStop();
    // A start that has already set its last state may still be on its way out of
    // startServerInternal: let it leave, so the server can be torn down after stop.
    {
        Poco::ScopedLock<Poco::Mutex> startLock(startMutex);
    }
    // Only the thread that moved the state to stopping takes the server down; for the others
    // prepareStop has returned false.
    if (stopping)
        stopServerInternal();
}

void BaseServer::restart()
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    keepRestart(Foundation::AsyncExecutor::instance()->execute(callbackOn(this, &BaseServer::restartInternal)));
}

// Dropping finished futures on each call keeps the list from growing with every restart over the
// server's life.
void BaseServer::keepRestart(const Foundation::Future<void>& restart)
{
    restarts.erase(std::remove_if(restarts.begin(), restarts.end(),
                                  [](const Foundation::Future<void>& kept) { return kept.isDone(); }),
                   restarts.end());
    restarts.push_back(restart);
}

// Must not be called from within a restart, which would then wait for its own future.
void BaseServer::waitForRestarts()
{
    std::vector<Foundation::Future<void>> pending;
    {
        Poco::ScopedLock<Poco::Mutex> lock(mutex);
        if (pendingRestartId != 0)
        {
            try
            {
                Foundation::RunLoop::instance().cancel(pendingRestartId);
            }
            catch (const Poco::Exception&)
            {
            }
            pendingRestartId = 0;
        }
        // The futures are taken out so that the wait below runs without the mutex: a restart needs
        // it for its state changes and could not finish otherwise.
        std::swap(pending, restarts);
    }
    for (const Foundation::Future<void>& restart : pending)
        restart.wait();
}

BaseServer::State BaseServer::getState() const
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    return state;
}

bool BaseServer::isStartingOrRunning() const
{
    // Read once, so that both comparisons judge the same state.
    const State current = getState();
    return current == eServerStarting || current == eServerRunning;
}

// May differ from initialPort(), since a start moves on to higher ports when the first is taken.
int BaseServer::getPort() const
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    if (!runningServer)
        return -1;
    try
    {
        return runningServer->port();
    }
    catch (const Poco::Exception&)
    {
        return -1;
    }
}

// When an override returns false, the start ends in eServerStopped without binding a socket.
bool BaseServer::canStart()
{
    return true;
}

void BaseServer::onServerStarted()
{
}

// Called without the mutex, after the state became stopping and before a pending start is waited
// for.
void BaseServer::onServerStopping()
{
}

// Called only if there was an HTTP server to stop, and before the state becomes eServerStopped, so
// other threads waiting in prepareStop go on only after this hook.
void BaseServer::onServerStopped()
{
}

void BaseServer::onStateChanged()
{
}

void BaseServer::setState(State newState)
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    // Setting the current state again neither wakes waiters nor calls the hook.
    if (newState == state)
        return;
    OMBRIK_LOG(Debug, "Setting server state from %s to %s", serverStateName(state).c_str(),
               serverStateName(newState).c_str());
    state = newState;
    stateChanged.broadcast();
    onStateChanged();
}

// Check and change happen under one lock, so a stop on another thread cannot slip in between and
// have its state overwritten. The recursive mutex lets setState lock again.
bool BaseServer::compareAndSetState(State newState, State expected)
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    if (state != expected)
        return false;
    setState(newState);
    return true;
}

namespace {

// Only the start of the message is compared, so details after it, such as the address, do not
// matter.
bool isAddressInUse(const Poco::Exception& exc)
{
    return exc.message().rfind("Address already in use", 0) == 0;
}

// Shutdown and close have separate try blocks, so that a failed shutdown does not skip the close.
// The pointer is cleared in either case, which makes the next start bind afresh.
void closeSocket(Poco::SharedPtr<Poco::Net::ServerSocket>& socket)
{
    if (!socket)
        return;
    try
    {
        socket->impl()->shutdown();
    }
    catch (...)
    {
    }
    try
    {
        socket->close();
    }
    catch (...)
    {
    }
    socket = nullptr;
}

} // namespace

void BaseServer::closeListeningSockets()
{
    closeSocket(listeningSocket);
    closeSocket(loopbackSocket6);
}

void BaseServer::bindListeningSocket(int port)
{
    const bool secure = Core::InfoUtil::instance().isSecureConnectionEnabled();
    auto makeSocket = [secure]() -> Poco::SharedPtr<Poco::Net::ServerSocket> {
        if (secure)
            return new Poco::Net::SecureServerSocket;
        return new Poco::Net::ServerSocket;
    };
    const auto portNumber = static_cast<Poco::UInt16>(port);
    // Bound without SO_REUSEPORT: with it a port in use would look free and be shared. A port
    // whose IPv6 half another process holds is taken: falling back to IPv4 alone would let
    // IPv6 clients reach that process.
    if (loopbackOnly())
    {
        listeningSocket = makeSocket();
        listeningSocket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress("127.0.0.1"), portNumber), reuseAddress,
                              false);
        try
        {
            // Held in a local until the bind has succeeded, so loopbackSocket6 never refers to an
            // unbound socket.
            Poco::SharedPtr<Poco::Net::ServerSocket> ipv6 = makeSocket();
            ipv6->bind6(Poco::Net::SocketAddress(Poco::Net::IPAddress("::1"), portNumber), reuseAddress, false, true);
            loopbackSocket6 = ipv6;
        }
        catch (const Poco::Exception& exc)
        {
            if (isAddressInUse(exc))
            {
                // The IPv4 half is given up as well: both sockets must share one port, so the
                // caller tries the next number for the pair.
                closeListeningSockets();
                throw;
            }
            // No IPv6 loopback here: IPv4 alone.
            loopbackSocket6 = nullptr;
        }
    }
    else
    {
        try
        {
            listeningSocket = makeSocket();
            // With the last argument false the IPv6 socket also accepts IPv4 clients, so one
            // socket serves both families.
            listeningSocket->bind6(
                Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv6), portNumber),
                reuseAddress, false, false);
        }
        catch (const Poco::Exception& exc)
        {
            if (isAddressInUse(exc))
            {
                listeningSocket = nullptr;
                throw;
            }
            OMBRIK_LOG(Error, "binding of server socket in ipv6 mode failed, running in ipv4 mode only!");
            listeningSocket = makeSocket();
            listeningSocket->bind(
                Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv4), portNumber),
                reuseAddress, false);
        }
    }
    for (Poco::Net::ServerSocket* socket : {listeningSocket.get(), loopbackSocket6.get()})
    {
        // loopbackSocket6 is null unless the server is loopback-only and the IPv6 bind succeeded.
        if (!socket)
            continue;
        socket->listen(kListenBacklog);
        setBufferSize([&](int size) { socket->setReceiveBufferSize(size); },
                      [&] { return socket->getReceiveBufferSize(); });
        setBufferSize([&](int size) { socket->setSendBufferSize(size); }, [&] { return socket->getSendBufferSize(); });
        socket->setReceiveTimeout(kSocketTimeout);
        socket->setSendTimeout(kSocketTimeout);
    }
}

bool BaseServer::loopbackOnly() const
{
    return false;
}

// Runs on the executor, or within restartInternal, and expects the state to be eServerStarting
// already. Ports are tried upwards from initialPort() with a budget of 20 attempts: from 8080 the
// last one is 8099 if each is in use.
void BaseServer::startServerInternal()
{
    Poco::ScopedLock<Poco::Mutex> startLock(startMutex);
    bool started = false;
    try
    {
        if (!canStart())
        {
            setState(eServerStopped);
        }
        else
        {
            int port = initialPort();
            int remaining = tryPorts;
            bool lastFailureWasPortInUse = false;
            OMBRIK_LOG(Log, "Starting HTTP Server with initialPort: %i, tryPorts: %i", port, remaining);
            while (remaining >= 1)
            {
                // A stop has changed the state meanwhile; leaving the loop lets it go on soon.
                if (getState() != eServerStarting)
                    break;
                // Past the last port number the probe would wrap round to an ephemeral port.
                if (port > 65535)
                {
                    remaining = 0;
                    break;
                }
                try
                {
                    // stopServerInternal does not reset the listening socket, so a restart can
                    // reuse it if it still has the initial port. A socket on a fallback port is
                    // closed, so that the initial port gets another chance. This also drops a
                    // socket left unbound by a failed attempt.
                    if (listeningSocket && localPortOf(*listeningSocket) != initialPort())
                        closeListeningSockets();
                    if (!listeningSocket)
                        bindListeningSocket(port);

                    if (HTTPServer* server = createHTTPServer(*listeningSocket))
                    {
                        {
                            // The server is stored and started under one lock, so getPort on
                            // another thread does not meet it half started.
                            Poco::ScopedLock<Poco::Mutex> lock(mutex);
                            runningServer.reset(server);
                            server->start();
                            OMBRIK_LOG(Info, "Started HTTP Server on port %i.", server->port());
                        }
                        started = true;
                        // Fails when a stop came in during the start. The hook is then skipped,
                        // and the waiting stop finds the server in runningServer and takes it
                        // down.
                        if (compareAndSetState(eServerRunning, eServerStarting))
                        {
                            try
                            {
                                onServerStarted();
                            }
                            catch (...)
                            {
                                // A failing hook does not undo the start: the server keeps
                                // running.
                                OMBRIK_LOG(Error, "Exception caught in onServerStarted()");
                            }
                        }
                    }
                    else
                    {
                        OMBRIK_LOG(Error, "Failed to create HTTP Server instance\n");
                    }
                    // Also reached when no server was created; that case is not retried and ends
                    // in eServerStopped.
                    break;
                }
                catch (const Poco::IOException& exc)
                {
                    if (exc.message().rfind("Address already in use", 0) == 0)
                    {
                        OMBRIK_LOG(Warning, "Port %i is already in use. Will try next", port);
                        lastFailureWasPortInUse = true;
                        ++port;
                    }
                    else
                    {
                        // Retried on the same port, counted against the same budget.
                        OMBRIK_LOG(Error, "Exception: %s", exc.message().c_str());
                        lastFailureWasPortInUse = false;
                    }
                    --remaining;
                }
            }
            // Zero only when the budget is used up or the port range has ended. Success on the
            // last attempt leaves 1, because the break comes before the decrement.
            if (remaining == 0)
            {
                if (lastFailureWasPortInUse)
                    OMBRIK_LOG(Error, "All requested ports were already in use. Server start failed.");
                else
                    OMBRIK_LOG(Error, "Repeated socket errors. Server start failed.");
            }
        }
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Unexpected exception when trying to start HTTP Server %s\n", exc.displayText().c_str());
    }
    // A start that ends without a server leaves "starting", so a later start can try again.
    if (!started)
        compareAndSetState(eServerStopped, eServerStarting);
    // Releases a stop blocked in waitForPendingStart, so it comes after the last state change.
    startFinished.set();
}

void BaseServer::stopServerInternal()
{
    std::unique_ptr<HTTPServer> server;
    {
        Poco::ScopedLock<Poco::Mutex> lock(mutex);
        // Taken out under the lock but stopped without it, so that threads calling getState or
        // getPort meanwhile are not blocked. From here on getPort gives -1.
        server = std::move(runningServer);
    }
    if (server)
    {
        try
        {
            OMBRIK_LOG(Info, "Stopping HTTP Server on port %i", server->port());
            server->stopAll(true);
            server.reset();
        }
        catch (const Poco::Exception& exc)
        {
            OMBRIK_LOG(Error, "Couldn't stop server: %s", exc.displayText().c_str());
        }
        onServerStopped();
    }
    setState(eServerStopped);
}

// Only one thread gets true for each stop. A server that was never started passes through here too
// and ends as stopped.
bool BaseServer::prepareStop()
{
    {
        Poco::ScopedLock<Poco::Mutex> lock(mutex);
        // A caller may tear the server down once stop returns, so a stop under way on another
        // thread is waited for, not joined.
        while (state == eServerStopping)
            stateChanged.wait(mutex);
        if (state == eServerStopped)
            return false;
        const State oldState = state;
        setState(eServerStopping);
        // No start is pending in this case, so the event is set here; otherwise
        // waitForPendingStart would block for good. When the old state was starting,
        // startServerInternal sets it.
        if (oldState != eServerStarting)
            startFinished.set();
    }
    onServerStopping();
    waitForPendingStart();
    return true;
}

void BaseServer::waitForPendingStart()
{
    mutex.lock();
    if (state == eServerStarting || state == eServerStopping)
    {
        // Released before the wait, since the start needs the mutex to read and change the state
        // before it can signal.
        mutex.unlock();
        startFinished.wait();
        mutex.lock();
    }
    mutex.unlock();
}

// Stops and starts on the same thread instead of calling start(), which would queue a second task:
// this way the future kept in restarts covers the whole restart. A restart that comes up after the
// server was stopped does nothing.
void BaseServer::restartInternal()
{
    if (!isStartingOrRunning())
        return;
    stop();
    {
        Poco::ScopedLock<Poco::Mutex> lock(mutex);
        setState(eServerStarting);
        startFinished.reset();
    }
    startServerInternal();
}

// The HTTP server calls this when its accept loop fails. The restart goes through the run loop
// instead of running here, because it destroys the very server that is making the call. Cancelling
// the earlier one first keeps repeated failures from piling up restarts.
void BaseServer::restartServerOnError()
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    const int delay = restartDelayMs;
    OMBRIK_LOG(Debug, "Restarting server on error, timeout = %d ms", delay);
    Foundation::RunLoop::instance().cancel(pendingRestartId);
    keepRestart(Foundation::RunLoop::instance().schedule(callbackOn(this, &BaseServer::restartInternal), delay,
                                                         &pendingRestartId));
}

// The caller owns the returned server; startServerInternal puts it into runningServer. Factories
// and time-outs are read here, so changes to them take effect with the next start.
HTTPServer* BaseServer::createHTTPServer(const Poco::Net::ServerSocket& socket)
{
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setServerName("MyrtaskServer");
    params->setTimeout(Poco::Timespan(firstRequestTimeout.load()));
    params->setKeepAliveTimeout(Poco::Timespan(keepAliveTimeout.load()));
    params->setMaxQueued(64);
    Poco::SharedPtr<HTTPRequestHandlerFactory> compound = new CompoundFactory(factories, defaultFactory);
    auto* server = new HTTPServer(compound, threadPool(), socket, params,
                                  callbackOn(this, &BaseServer::restartServerOnError));
    // Lets the one server accept on ::1 as well as on 127.0.0.1.
    if (loopbackSocket6)
        server->addListeningSocket(*loopbackSocket6);
    return server;
}

} // namespace Ombrik::Talveen::Network
