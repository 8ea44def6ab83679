#include "Server/Core/Network/HTTPServerConnectionFactory.h"

#include "Server/Core/Network/HTTPServerConnection.h"

#include <Poco/Exception.h>

namespace Ombrik::Talveen::Network {

HTTPServerConnectionFactory::HTTPServerConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                                                         const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory,
                                                         const Poco::SharedPtr<ConnectionRegistry>& registry)
    : params(params), factory(factory), connections(registry)
{
    if (factory.isNull())
        throw Poco::NullPointerException("pFactory");
}

HTTPServerConnectionFactory::~HTTPServerConnectionFactory() = default;

Poco::Net::TCPServerConnection* HTTPServerConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket)
{
    auto* connection = new HTTPServerConnection(socket, params, factory, connections);
    // The connection subscribed to the stop event before this check, so a stop that has
    // begun is seen here or reaches it through the event.
    if (stopped)
        connection->onServerStopped(true);
    return connection;
}

void HTTPServerConnectionFactory::stopConnections()
{
    stopped = true;
}

} // namespace Ombrik::Talveen::Network
