#pragma once

#include "Server/Core/Network/HTTPRequestHandlerFactory.h"

namespace Ombrik::Talveen::Network {

// Makes a ClearRequestHandler for the URIs it serves (see the handler).
class ClearRequestHandlerFactory : public HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Ombrik::Talveen::Network
