#pragma once

#include "Server/Core/Network/SecureHTTPRequestHandler.h"

#include <memory>

namespace Ombrik::Talveen::Network {

// Wraps the handler a factory made: runs it between two clearings of the thread's Poco
// thread-local storage, so nothing a handler keeps there outlives its request.
class HTTPRequestHandlerWrapper : public SecureHTTPRequestHandler
{
public:
    // Takes ownership of inner.
    explicit HTTPRequestHandlerWrapper(Poco::Net::HTTPRequestHandler* inner);
    ~HTTPRequestHandlerWrapper() override;

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;

private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> inner;
};

} // namespace Ombrik::Talveen::Network
