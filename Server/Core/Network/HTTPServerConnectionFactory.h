#pragma once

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
                                const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory);
    ~HTTPServerConnectionFactory() override;

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

    // Connections made from now on are stopped at once: one that a dispatcher thread dequeues
    // while the server stops would otherwise miss the stop event.
    void stopConnections();

private:
    Poco::Net::HTTPServerParams::Ptr params;
    Poco::SharedPtr<HTTPRequestHandlerFactory> factory;
    std::atomic<bool> stopped{false};
};

} // namespace Ombrik::Talveen::Network
