#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace Ombrik::Talveen::Network {

// Base of the system's request handlers: tells the handler whether its connection is TLS and
// answers 403 for a handler that demands TLS on a plain connection.
class SecureHTTPRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    SecureHTTPRequestHandler() = default;
    ~SecureHTTPRequestHandler() override = default;

    // The entry point the connection calls; decides whether the request may be served.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // The handler's work; isSecure is true on a TLS connection.
    virtual void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                               bool isSecure) = 0;

    // True when this handler must only be served over TLS.
    virtual bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) = 0;

    // Whether the request arrived on a TLS connection.
    static bool isSecureRequest(Poco::Net::HTTPServerRequest& request);
};

} // namespace Ombrik::Talveen::Network
