#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>

#include "Server/Core/Network/ConnectionRegistry.h"
#include "Server/Foundation/Callback.h"

#include <Poco/SharedPtr.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <vector>

namespace Ombrik::Talveen::Network {

// Owns one accept thread over a listening socket that its creator binds and closes; hands each
// accepted connection to a Poco dispatcher on the given pool. The accept loop ends at its first
// failure and reports it once to the error callback. Between accepts it ends the connections of
// the registry that missed their deadline, lets the pool end threads idle past its idle time and
// gives freed memory back to the system.
class TCPServer : public Poco::Runnable
{
public:
    using ErrorCallback = Foundation::Callback<void>;

    TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& threadPool,
              const Poco::Net::ServerSocket& socket, Poco::Net::TCPServerParams::Ptr params,
              ErrorCallback errorCallback, Poco::SharedPtr<ConnectionRegistry> registry);
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;
    ~TCPServer() override;

    // One more socket to accept from, with the same dispatcher (a second address of the same
    // port); before start.
    void addListeningSocket(const Poco::Net::ServerSocket& socket);
    // Starts the accept thread; the server must be stopped.
    void start();
    // Joins the accept thread, then stops the dispatcher (queued connections are dropped).
    void stop();
    // The accept loop.
    void run() override;
    // The port of the listening socket's local address.
    int port() const;

    // Statistics of the dispatcher.
    int refusedConnections() const;
    int queuedConnections() const;

    // How often idle pool threads are ended and freed memory is returned; tests shorten it.
    static void setHousekeepingInterval(const Poco::Timespan& interval);

    // Asks the accept loop of any server to give freed memory back to the system at its next
    // pass, for work that frees much outside the connections (a transcoder's pipeline when a
    // session ends), whose memory would otherwise stay with the allocator until connections
    // change.
    static void returnFreedMemorySoon();

private:
    void reportError();
    // Hands the accepted socket to the dispatcher unless its peer holds too many connections.
    void admit(const Poco::Net::StreamSocket& socket);
    void housekeep();

    // Waits up to the accept wait for connections on the listening sockets; the ready ones.
    std::vector<Poco::Net::ServerSocket> waitForConnections();

    Poco::Net::ServerSocket socket;
    std::vector<Poco::Net::ServerSocket> moreSockets;
    ErrorCallback errorCallback;
    Poco::ThreadPool& pool;
    Poco::SharedPtr<ConnectionRegistry> registry;
    Poco::Net::TCPServerDispatcher* dispatcher;
    Poco::Timestamp lastHousekeeping;
    Poco::Thread thread;
    std::atomic<bool> stopped{true};
};

} // namespace Ombrik::Talveen::Network
