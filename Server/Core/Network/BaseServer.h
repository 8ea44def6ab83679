#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/HTTPRequestHandlerFactory.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>
#include <Poco/Types.h>

#include <memory>
#include <vector>

namespace Ombrik::Talveen::Network {

// The life cycle of one HTTP server: binds the listening socket (trying consecutive ports),
// runs an HTTPServer over the factories in the order they were added, stops it, restarts it on
// request and 3000 ms after its accept loop failed, and keeps a small state machine whose
// changes subclasses publish through the hooks.
class BaseServer : public Foundation::RefCountedObject
{
public:
    enum State : int
    {
        eServerUndefined = 0,
        eServerStarting = 1,
        eServerRunning = 2,
        eServerStopping = 3,
        eServerStopped = 4,
        eServerDestroyed = 5
    };

    using FactoryPtr = Poco::SharedPtr<HTTPRequestHandlerFactory>;

    // The name of a state ("eServerRunning"); empty for a value without one.
    static Foundation::String serverStateName(State state);

    // Delays that tests shorten: the restart after an accept-loop failure (3000 ms) and the
    // connections' first-request (60 s) and keep-alive (8 s) time-outs.
    static void setRestartDelay(int milliseconds);
    static int restartDelay();
    static void setConnectionTimeouts(const Poco::Timespan& firstRequest, const Poco::Timespan& keepAlive);

    explicit BaseServer(bool reuseAddress);
    ~BaseServer() override;

    // Appends a factory; asked from the next start on. Takes no lock: add before starting.
    void addRequestHandlerFactory(const FactoryPtr& factory);

    // Starts asynchronously on the executor; nothing when running or already starting.
    void start();
    // Stops the server and returns when it is stopped, also when another thread's stop was
    // already under way.
    void stop();
    // Stops and starts again asynchronously; nothing unless starting or running.
    void restart();

    State getState() const;
    bool isStartingOrRunning() const;
    // The running HTTP server's port, -1 when none runs.
    int getPort() const;

    OMBRIK_DECLARE_LOGGER();

protected:
    virtual bool canStart();
    virtual void onServerStarted();
    virtual void onServerStopping();
    virtual void onServerStopped();
    // After every state change, with the mutex held.
    virtual void onStateChanged();
    virtual Poco::ThreadPool& threadPool() = 0;
    virtual int initialPort() = 0;
    // True for a server that only this machine may reach: it listens on 127.0.0.1 and ::1
    // instead of every interface. BaseServer: false.
    virtual bool loopbackOnly() const;

    void setState(State state);
    bool compareAndSetState(State newState, State expected);
    void startServerInternal();
    void stopServerInternal();
    // False when the server is stopped already; waits for a stop under way first.
    bool prepareStop();
    void waitForPendingStart();
    void restartInternal();
    void restartServerOnError();
    HTTPServer* createHTTPServer(const Poco::Net::ServerSocket& socket);
    // Cancels a pending restart on error and waits for every restart that may still run: the
    // subclasses' destructors call it before they stop, since a restart works on the object.
    void waitForRestarts();

    const int tryPorts = 20;
    const bool reuseAddress;
    Poco::Event startFinished{Poco::Event::EVENT_AUTORESET};
    State state = eServerUndefined;
    std::unique_ptr<HTTPServer> runningServer;
    Poco::Int64 pendingRestartId = 0;
    Poco::SharedPtr<Poco::Net::ServerSocket> listeningSocket;
    // The ::1 socket of a loopback-only server beside listeningSocket (127.0.0.1), same port.
    Poco::SharedPtr<Poco::Net::ServerSocket> loopbackSocket6;
    Foundation::List<FactoryPtr> factories;
    FactoryPtr defaultFactory;
    // Recursive (Poco::Mutex is): guards state, runningServer, pendingRestartId and restarts.
    mutable Poco::Mutex mutex;
    // Broadcast on every change of state; wait on it with mutex held once.
    Poco::Condition stateChanged;
    // The restarts handed to the executor or the run loop that may not have run yet.
    std::vector<Foundation::Future<void>> restarts;

private:
    void bindListeningSocket(int port);
    void closeListeningSockets();
    // Keeps the future of a restart, dropping those that are done; mutex held.
    void keepRestart(const Foundation::Future<void>& restart);
    // Serialises runs of startServerInternal, so two never share the socket at once; stop
    // takes it to wait for a start to leave. Recursive, for a hook of the start that stops.
    Poco::Mutex startMutex;
};

} // namespace Ombrik::Talveen::Network
