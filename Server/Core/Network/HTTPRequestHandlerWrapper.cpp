/*
 * Passes each request to the handler it owns, handing on the secure flag when that handler is a
 * SecureHTTPRequestHandler and dropping it otherwise.
 */
#include "Server/Core/Network/HTTPRequestHandlerWrapper.h"

#include <Poco/ThreadLocal.h>

namespace Ombrik::Talveen::Network {

HTTPRequestHandlerWrapper::HTTPRequestHandlerWrapper(Poco::Net::HTTPRequestHandler* inner) : inner(inner)
{
}

HTTPRequestHandlerWrapper::~HTTPRequestHandlerWrapper() = default;

void HTTPRequestHandlerWrapper::handleRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response, bool isSecure)
{
    // The destructor makes the second clearing happen even when the handler throws; the first
    // removes what earlier work on this thread left behind.
    struct ClearStorage
    {
        ClearStorage() { Poco::ThreadLocalStorage::clear(); }
        ~ClearStorage() { Poco::ThreadLocalStorage::clear(); }
    } clearStorage;

    if (auto* secure = dynamic_cast<SecureHTTPRequestHandler*>(inner.get()))
        secure->handleRequest(request, response, isSecure);
    else
        inner->handleRequest(request, response);
}

bool HTTPRequestHandlerWrapper::requiresSecureConnection(const Poco::Net::HTTPServerRequest& request)
{
    // A plain handler has no say on security, so the answer for it is false.
    auto* secure = dynamic_cast<SecureHTTPRequestHandler*>(inner.get());
    return secure && secure->requiresSecureConnection(request);
}

} // namespace Ombrik::Talveen::Network
