#pragma once

#include "Server/Core/Network/HTTPRequestHandlerFactory.h"

namespace Ombrik::Talveen::Network {

// Makes an ItemDownloadRequestHandler for every URI that begins with "/itemDownload".
class ItemDownloadRequestHandlerFactory : public HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Ombrik::Talveen::Network
