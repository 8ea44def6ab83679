/*
 * Allocates a new handler for each matching request and hands it to the caller; a null result
 * declines the request.
 */
#include "Server/Core/Services/StyleSheetRequestHandlerFactory.h"

#include "Server/Core/Services/StyleSheetRequestHandler.h"

namespace Ombrik::Talveen {

Poco::Net::HTTPRequestHandler* StyleSheetRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    if (request.getURI() == "/styleSheet")
        return new StyleSheetRequestHandler;
    return nullptr;
}

} // namespace Ombrik::Talveen
