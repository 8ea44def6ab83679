#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"

namespace Ombrik::Talveen::Network {

// Answers "/verify..." with "ServerId=" and the SHA-1 of the public server id, and "/" with the
// product name and version on a line before it: tells a client which server answers.
class ServerVerificationRequestHandler : public SecureHTTPRequestHandler
{
public:
    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
