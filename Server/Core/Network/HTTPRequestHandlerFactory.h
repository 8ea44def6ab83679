#pragma once

#include <Poco/BasicEvent.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>

namespace Ombrik::Talveen::Network {

class HTTPServer;
class HTTPServerConnection;

// Base of every request-handler factory: looks at one request and either creates the handler
// that answers it or declines with null. Called on many connection threads at once.
class HTTPRequestHandlerFactory
{
public:
    HTTPRequestHandlerFactory() = default;
    HTTPRequestHandlerFactory(const HTTPRequestHandlerFactory&) = delete;
    HTTPRequestHandlerFactory& operator=(const HTTPRequestHandlerFactory&) = delete;
    virtual ~HTTPRequestHandlerFactory() = default;

    // A new handler that the caller owns, or null when this factory does not serve the request.
    virtual Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) = 0;

protected:
    // Fired by the stopping HTTP server (sender) with abortCurrent; its connections listen, and
    // a compound factory hands it on to its factories.
    Poco::BasicEvent<const bool> serverStopped;

    friend class CompoundFactory;
    friend class HTTPServer;
    friend class HTTPServerConnection;
};

} // namespace Ombrik::Talveen::Network
