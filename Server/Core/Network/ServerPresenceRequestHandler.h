#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"

#include <Poco/Event.h>

namespace Ombrik::Talveen::Network {

class ServerPresenceRequestHandlerFactory;

// "/presence" over TLS: a chunked reply that sends one blank a minute for as long as the client
// stays connected, checking about once a second that the socket is still writable.
class ServerPresenceRequestHandler : public SecureHTTPRequestHandler
{
public:
    // The stop of the factory's server ends the reply.
    explicit ServerPresenceRequestHandler(ServerPresenceRequestHandlerFactory& factory);
    ~ServerPresenceRequestHandler() override;

    // The pause between two blanks; tests shorten it.
    static void setKeepaliveInterval(long milliseconds);

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;

    OMBRIK_DECLARE_LOGGER();

private:
    friend class ServerPresenceRequestHandlerFactory;

    ServerPresenceRequestHandlerFactory& factory;
    // Ends the reply when set.
    Poco::Event stopEvent{Poco::Event::EVENT_AUTORESET};
};

} // namespace Ombrik::Talveen::Network
