#pragma once

#include "Server/Core/Network/ConnectionRegistry.h"
#include "Server/Core/Network/HTTPRequestHandlerFactory.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/SharedPtr.h>

#include <atomic>

namespace Ombrik::Talveen::Network {

// Makes one HTTPServerConnection for each accepted socket.
class HTTPServerConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    // A null factory is a Poco null-pointer failure naming "pFactory".
    HTTPServerConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                                const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory,
                                const Poco::SharedPtr<ConnectionRegistry>& registry);
    ~HTTPServerConnectionFactory() override;

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

    // Connections made from now on are stopped at once: one that a dispatcher thread dequeues
    // while the server stops would otherwise miss the stop event.
    void stopConnections();

    // The registry that the server's accept loop and its connections share.
    const Poco::SharedPtr<ConnectionRegistry>& registry() const { return connections; }

private:
    Poco::Net::HTTPServerParams::Ptr params;
    Poco::SharedPtr<HTTPRequestHandlerFactory> factory;
    Poco::SharedPtr<ConnectionRegistry> connections;
    std::atomic<bool> stopped{false};
};

} // namespace Ombrik::Talveen::Network
