#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"

namespace Ombrik::Talveen::Network {

// "/clear/mediaInfo" deletes the media-information cache, "/clear/mediaBlacklist" the crash
// blacklist; any other URI under "/clear/" is answered "Invalid command". Callers on this
// machine only.
class ClearRequestHandler : public SecureHTTPRequestHandler
{
public:
    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
