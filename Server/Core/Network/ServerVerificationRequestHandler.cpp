/*
 * Lets a client identify the server with one small text reply. The factory picks the handler by
 * URI, and the handler reads the server's details from InfoUtil, builds the whole body in memory
 * and sends it in one call. Exceptions end in the log, so the caller sees a normal return even
 * when no reply went out.
 */
#include "Server/Core/Network/ServerVerificationRequestHandler.h"

#include "Server/Core/Network/ServerVerificationRequestHandlerFactory.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/Buffer.h"

#include <Poco/Exception.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ServerVerificationRequestHandler, "serverVerification")

namespace Ombrik::Talveen::Network {

namespace {

Foundation::String sha1Of(const Foundation::String& text)
{
    // The hash covers exactly length() bytes, without the terminating zero.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.c_str());
    return Foundation::Buffer::fromRange(bytes, bytes + text.length()).sha1Hex();
}

} // namespace

Poco::Net::HTTPRequestHandler* ServerVerificationRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    const std::string& uri = request.getURI();
    // rfind at position 0 is a prefix test, so "/verify?x=1" and "/verifyAll" both match, while
    // "/" must be the whole URI; "/index" yields null.
    if (uri.rfind("/verify", 0) == 0 || uri == "/")
        return new ServerVerificationRequestHandler;
    return nullptr;
}

void ServerVerificationRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                     Poco::Net::HTTPServerResponse& response, bool)
{
    try
    {
        OMBRIK_LOG(Debug, "ServerVerificationRequestHandler::handleRequest()");
        Core::InfoUtil& info = Core::InfoUtil::instance();
        const Foundation::String publicId = info.publicServerId();
        // Must precede sendBuffer, which sends the headers along with the body.
        response.setContentType("text/plain");
        std::string body;
        if (request.getURI() == "/")
            body = info.displayName().str() + " " + info.version().str() + "\n";
        body += "ServerId=" + sha1Of(publicId).str();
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

bool ServerVerificationRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return false;
}

} // namespace Ombrik::Talveen::Network
