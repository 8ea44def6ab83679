/*
 * Gates requests by transport: the two-argument handleRequest looks at the socket type and either
 * passes the request on to the three-argument overload or answers 403 with an empty body.
 */
#include "Server/Core/Network/SecureHTTPRequestHandler.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>

namespace Ombrik::Talveen::Network {

bool SecureHTTPRequestHandler::isSecureRequest(Poco::Net::HTTPServerRequest& request)
{
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    // Only Poco's own request implementation gives access to the socket; any other request counts
    // as plain.
    if (!impl)
        return false;
    return dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(impl->socket().impl()) != nullptr;
}

void SecureHTTPRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response)
{
    const bool secure = isSecureRequest(request);
    if (!requiresSecureConnection(request) || secure)
    {
        handleRequest(request, response, secure);
        return;
    }
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
    response.setContentLength(0);
    response.send();
}

} // namespace Ombrik::Talveen::Network
