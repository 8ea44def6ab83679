#include "Server/Core/Network/HTTPServer.h"

namespace Ombrik::Talveen::Network {

HTTPServer::HTTPServer(const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory, Poco::ThreadPool& threadPool,
                       const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                       ErrorCallback errorCallback)
    : HTTPServer(new HTTPServerConnectionFactory(params, factory), factory, threadPool, socket, params,
                 std::move(errorCallback))
{
}

HTTPServer::HTTPServer(const Poco::SharedPtr<HTTPServerConnectionFactory>& connectionFactory,
                       const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory, Poco::ThreadPool& threadPool,
                       const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                       ErrorCallback errorCallback)
    : TCPServer(connectionFactory, threadPool, socket, params, std::move(errorCallback)),
      connectionFactory(connectionFactory),
      factory(factory)
{
}

HTTPServer::~HTTPServer() = default;

void HTTPServer::stopAll(bool abortCurrent)
{
    connectionFactory->stopConnections();
    factory->serverStopped.notify(this, abortCurrent);
    stop();
}

} // namespace Ombrik::Talveen::Network
