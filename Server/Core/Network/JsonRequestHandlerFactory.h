#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/HTTPRequestHandlerFactory.h"
#include "Server/Core/Network/JsonHandler.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace Ombrik::Talveen::Network {

/// The JSON endpoint: serves POSTs to exactly "/json-1.0", each one JSON document naming a
/// method, its params and the caller, and answers the document with the method's result or
/// a numbered error beside a description of the server. Holds the table of methods; one
/// instance serves both HTTP servers.
class JsonRequestHandlerFactory : public HTTPRequestHandlerFactory
{
public:
    OMBRIK_DECLARE_LOGGER();

    /// The request handler of one call: parses, checks, dispatches and answers.
    class Handler : public SecureHTTPRequestHandler
    {
    public:
        explicit Handler(JsonRequestHandlerFactory* factory);

        using SecureHTTPRequestHandler::handleRequest;
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                           bool isSecure) override;
        /// Always true: the endpoint is served over TLS only.
        bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;

        /// The "serverInfo" object of a reply; "remoteId" only when authenticated, "userId"
        /// only when not empty.
        static Json::Value serverInfo(const Foundation::String& userId, std::int64_t timeDifference,
                                      bool authenticated);

    private:
        struct Outcome;
        /// Parses, checks and calls the method; root receives the request document and "result".
        Outcome process(Poco::Net::HTTPServerRequest& request, Json::Value& root);

        JsonRequestHandlerFactory* factory;
    };

    /// The largest request body that is read; a longer one is answered as malformed.
    static constexpr std::size_t kMaxRequestSize = 16 * 1024 * 1024;

    /// Registers the built-in method "add".
    JsonRequestHandlerFactory();
    ~JsonRequestHandlerFactory() override;

    /// A Handler when the request URI is exactly "/json-1.0", else null.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    /// Stores the handler under the method name, replacing (and releasing) an earlier one.
    /// A null handler makes the method unknown.
    void addHandler(Foundation::String method, Foundation::AutoPtr<JsonHandler> handler);

private:
    /// A new reference to the handler of the method; null when there is none. The lock is
    /// not held while the method runs.
    Foundation::AutoPtr<JsonHandler> findHandler(const Foundation::String& method);

    Foundation::Map<Foundation::String, Foundation::AutoPtr<JsonHandler>> handlers;
    // Lookups of every request share it; registrations take it alone.
    std::shared_mutex lock;
};

} // namespace Ombrik::Talveen::Network
