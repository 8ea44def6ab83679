/*
 * Builds an HTTP server on TCPServer by giving the accept loop and the connections one shared
 * ConnectionRegistry, and stops it in a fixed order: the factory's flag, the stop event, then the
 * base server.
 */
#include "Server/Core/Network/HTTPServer.h"

namespace Ombrik::Talveen::Network {

namespace {

Poco::SharedPtr<ConnectionRegistry> registryFor(Poco::SharedPtr<ConnectionRegistry> registry,
                                                const Poco::Net::HTTPServerParams::Ptr& params)
{
    // A registry passed in is kept as it is; a null one is replaced by a new one with the default
    // limit.
    if (registry.isNull())
        registry = new ConnectionRegistry(ConnectionRegistry::kDefaultMaxPerPeer, params->getTimeout());
    return registry;
}

} // namespace

HTTPServer::HTTPServer(const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory, Poco::ThreadPool& threadPool,
                       const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                       ErrorCallback errorCallback, Poco::SharedPtr<ConnectionRegistry> registry)
    : HTTPServer(new HTTPServerConnectionFactory(params, factory, registryFor(registry, params)), factory, threadPool,
                 socket, params, std::move(errorCallback))
{
}

// The base is built before the members, so its registry comes from the connectionFactory
// parameter, which hides the member of that name.
HTTPServer::HTTPServer(const Poco::SharedPtr<HTTPServerConnectionFactory>& connectionFactory,
                       const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory, Poco::ThreadPool& threadPool,
                       const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                       ErrorCallback errorCallback)
    : TCPServer(connectionFactory, threadPool, socket, params, std::move(errorCallback), connectionFactory->registry()),
      connectionFactory(connectionFactory),
      factory(factory)
{
}

HTTPServer::~HTTPServer() = default;

void HTTPServer::stopAll(bool abortCurrent)
{
    // Set before the event: were the order reversed, a connection created between the two steps
    // would see neither.
    connectionFactory->stopConnections();
    factory->serverStopped.notify(this, abortCurrent);
    stop();
}

} // namespace Ombrik::Talveen::Network
