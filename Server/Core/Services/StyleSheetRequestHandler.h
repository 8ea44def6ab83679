#pragma once

#include "Server/Core/Network/SecureHTTPRequestHandler.h"

namespace Ombrik::Talveen {

// "/styleSheet": sends the file "stylesheet.cas" of the data folder as plain text, whole, or
// 404 without a body when there is none. The server never writes that file. Any other failure
// (a folder of that name, a file that cannot be opened or read) leaves as an exception, which
// the server answers with 500 before anything was sent.
class StyleSheetRequestHandler : public Network::SecureHTTPRequestHandler
{
public:
    // The file's name in the data folder.
    static constexpr const char* kFileName = "stylesheet.cas";

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    // False: the file is served over plain connections too.
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Ombrik::Talveen
