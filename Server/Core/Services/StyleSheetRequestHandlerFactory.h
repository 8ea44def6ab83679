#pragma once

#include "Server/Core/Network/HTTPRequestHandlerFactory.h"

namespace Ombrik::Talveen {

// Makes a StyleSheetRequestHandler for the URI "/styleSheet" alone: no query, no further path.
class StyleSheetRequestHandlerFactory : public Network::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Ombrik::Talveen
