#pragma once

#include "Server/Core/Network/HTTPRequestHandlerFactory.h"
#include "Server/Core/Network/HTTPServerConnectionFactory.h"
#include "Server/Core/Network/TCPServer.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/SharedPtr.h>

namespace Ombrik::Talveen::Network {

// A TCPServer whose connections are HTTP connections; tells its factory when it stops.
class HTTPServer : public TCPServer
{
public:
    // Without a registry, each peer outside this machine may hold
    // ConnectionRegistry::kDefaultMaxPerPeer connections.
    HTTPServer(const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory, Poco::ThreadPool& threadPool,
               const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
               ErrorCallback errorCallback, Poco::SharedPtr<ConnectionRegistry> registry = nullptr);
    ~HTTPServer() override;

    // Fires the factory's serverStopped (abortCurrent true closes every live connection at
    // once), then stops the accept loop and the dispatcher.
    void stopAll(bool abortCurrent = false);

private:
    HTTPServer(const Poco::SharedPtr<HTTPServerConnectionFactory>& connectionFactory,
               const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory, Poco::ThreadPool& threadPool,
               const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
               ErrorCallback errorCallback);

    Poco::SharedPtr<HTTPServerConnectionFactory> connectionFactory;
    Poco::SharedPtr<HTTPRequestHandlerFactory> factory;
};

} // namespace Ombrik::Talveen::Network
