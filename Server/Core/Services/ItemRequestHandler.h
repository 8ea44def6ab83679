#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/HTTPRequestHandlerFactory.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"

namespace Ombrik::Talveen::Network {

// "/itemDirectStream": sends an item's file unchanged, with byte ranges. The item is named
// either by "mappedId" (an id from "mapItem", which stands for the item and the account that
// mapped it and works over plain HTTP) or, over TLS only, by "itemId" with "userName" and
// "password". Every stream of a converted file reports to the clean-up manager as the one
// client "ItemRequestHandler"; the file counts as open while it is sent, so no clean-up
// deletes it under a running stream.
class ItemRequestHandler : public SecureHTTPRequestHandler
{
public:
    OMBRIK_DECLARE_LOGGER();

    // The clean-up manager's client id of every direct stream.
    static constexpr const char* kCleanupClientId = "ItemRequestHandler";

    // The pause before a refusal of credentials or access; tests shorten it.
    static void setRefusalPauseForTesting(long milliseconds);

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    // Plain HTTP is served too (mapped ids only).
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;
};

// Makes an ItemRequestHandler for every URI that begins with "/itemDirectStream".
class ItemRequestHandlerFactory : public HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Ombrik::Talveen::Network
