/*
 * Creates a new handler for URIs beginning with "/itemDownload" and returns null otherwise; rfind
 * from position 0 tests only the prefix.
 */
#include "Server/Core/Services/ItemDownloadRequestHandlerFactory.h"

#include "Server/Core/Services/ItemDownloadRequestHandler.h"

namespace Ombrik::Talveen::Network {

Poco::Net::HTTPRequestHandler* ItemDownloadRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    if (request.getURI().rfind("/itemDownload", 0) == 0)
        return new ItemDownloadRequestHandler;
    return nullptr;
}

} // namespace Ombrik::Talveen::Network
