/*
 * Turns a URI under "/clear/" into the deletion of one store and a short text reply. The factory
 * picks requests by prefix alone and makes a new handler for each; the handler then checks the
 * peer, compares the whole URI and deletes before it answers, so a "Cleared" text is sent only
 * after the deletion call has returned.
 */
#include "Server/Core/Network/ClearRequestHandler.h"

#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/Network/ClearRequestHandlerFactory.h"
#include "Server/Core/Network/LoopbackAddress.h"

#include <Poco/Exception.h>

#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ClearRequestHandler, "clear")

namespace Ombrik::Talveen::Network {

Poco::Net::HTTPRequestHandler* ClearRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    // rfind() from position 0 can match only at the very beginning: "/clear/x" gets a handler,
    // "/clear" and "/a/clear/" don't.
    if (request.getURI().rfind("/clear/", 0) == 0)
        return new ClearRequestHandler;
    return nullptr;
}

void ClearRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response, bool)
{
    try
    {
        OMBRIK_LOG(Debug, "ClearRequestHandler::handleRequest()");
        // The public server is reachable from other computers and this request deletes data
        // of every client, so it is served to callers on this machine only.
        const Poco::Net::IPAddress peer = request.clientAddress().host();
        if (!isLoopbackAddress(peer))
        {
            OMBRIK_LOG(Info, "Refused clear request from %s", peer.toString().c_str());
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
            // The explicit zero length tells a client on a kept-alive connection that no body
            // follows.
            response.setContentLength(0);
            response.send();
            return;
        }
        const std::string& uri = request.getURI();
        std::string body;
        // The comparison is exact: a trailing slash or a query string, as in
        // "/clear/mediaInfo?x=1", leads to "Invalid command" and deletes nothing.
        if (uri == "/clear/mediaInfo")
        {
            Model::MediaInfoStore::instance().deleteDatabase();
            body = "Media Info Cleared";
        }
        else if (uri == "/clear/mediaBlacklist")
        {
            Model::MediaInfoService::instance().deleteDatabaseOf();
            body = "Media Blacklist Cleared";
        }
        else
        {
            body = "Invalid command";
        }
        response.sendBuffer(body.data(), body.size());
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Info, "Received Exception: %s", exc.name());
    }
    catch (...)
    {
        OMBRIK_LOG(Info, "Unknown exception occured");
    }
}

bool ClearRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return false;
}

} // namespace Ombrik::Talveen::Network
