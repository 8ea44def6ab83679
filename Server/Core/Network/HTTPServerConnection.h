#pragma once

#include "Server/Core/Network/ConnectionRegistry.h"
#include "Server/Core/Network/HTTPRequestHandlerFactory.h"

#include <Poco/Mutex.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/SharedPtr.h>

#include <atomic>

namespace Ombrik::Talveen::Network {

// The request loop of one accepted connection: reads requests, asks the factory for a handler,
// runs it and answers protocol errors (400, 500, 501). Each request header (and the TLS handshake
// before the first) must arrive by a total deadline that the registry enforces: the parameters'
// time-out from the accept for the first request, the keep-alive time-out for each later one.
class HTTPServerConnection : public Poco::Net::TCPServerConnection
{
public:
    // How long after the keep-alive time-out a next request header that began in time may
    // still take before the registry cuts the connection.
    static constexpr int kIdleCloseMarginSeconds = 5;

    // A null factory is a Poco null-pointer failure naming "pFactory".
    HTTPServerConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                         const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory,
                         const Poco::SharedPtr<ConnectionRegistry>& registry = nullptr);
    ~HTTPServerConnection() override;

    void run() override;

    // Ends the connection: with abortCurrent at once (a blocked read or write fails), else
    // after the request in progress.
    void onServerStopped(const bool& abortCurrent);

private:
    void processRequest(Poco::Net::HTTPServerSession& session, const std::string& server);
    void endSocket();
    // True when the registry ended the connection for missing its deadline.
    bool deadlinePassed();
    static void sendErrorResponse(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);

    Poco::Net::HTTPServerParams::Ptr params;
    Poco::SharedPtr<HTTPRequestHandlerFactory> factory;
    Poco::SharedPtr<ConnectionRegistry> registry;
    std::atomic<bool> stopped{false};
    Poco::FastMutex mutex;
    // Guards the socket between a stop from another thread and the end of the session.
    Poco::FastMutex socketMutex;
    bool socketDone = false;
};

} // namespace Ombrik::Talveen::Network
