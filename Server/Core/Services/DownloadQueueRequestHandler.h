#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/JsonHandler.h"

namespace Ombrik::Talveen::Network {

class JsonRequestHandlerFactory;

// The download methods of the JSON endpoint, open to callers that are not logged in:
// "updateDownloadQueue" sets the client's download queue (at most
// DownloadQueue::kMaxItemsPerClient items), "getFileSizes" answers the sizes to expect, also
// estimates for conversions, and "finishDownload" tells the clean-up manager that the client
// is done with a converted file it downloaded. Sizes are answered only for items whose file
// lies inside a share the caller may see.
class DownloadQueueRequestHandler : public JsonHandler
{
public:
    OMBRIK_DECLARE_LOGGER();

    // Registers one handler under "updateDownloadQueue", "getFileSizes" and "finishDownload".
    static void registerJsonHandler(JsonRequestHandlerFactory& factory);

    Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                             Foundation::String& errorMessage, const ClientInfo& clientInfo) override;
    bool requiresAuthentication() override { return false; }
    bool isLocalhostOnly() override { return false; }

private:
    static Json::Value updateDownloadQueue(const Json::Value& params, Foundation::String& errorMessage,
                                           const ClientInfo& clientInfo);
    static Json::Value getFileSizes(const Json::Value& params, Foundation::String& errorMessage,
                                    const ClientInfo& clientInfo);
    static Json::Value finishDownload(const Json::Value& params, const ClientInfo& clientInfo);
};

// "mapItem" and "unmapItem": a logged-in client gets a mapped id for an item, which
// "/itemDirectStream" serves without credentials (see ItemMap), and withdraws it.
class ItemMapRequestHandler : public JsonHandler
{
public:
    OMBRIK_DECLARE_LOGGER();

    // Registers one handler under "mapItem" and "unmapItem".
    static void registerJsonHandler(JsonRequestHandlerFactory& factory);

    Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                             Foundation::String& errorMessage, const ClientInfo& clientInfo) override;
    bool requiresAuthentication() override { return true; }
    bool isLocalhostOnly() override { return false; }
};

} // namespace Ombrik::Talveen::Network
