#pragma once

#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Network/JsonHandler.h"

namespace Ombrik::Talveen::Network {
class JsonRequestHandlerFactory;
}

namespace Ombrik::Talveen::Model {

// The item loaders on the JSON endpoint: "listTopLevelItems", "loadItems" and
// "cancelItemLoad". A call runs the loaders on the connection's thread into a
// SimpleLoadResult and answers once; buffers go inline as Base64. A caller that is not logged
// in may load one item per call, and only one that the download handler sent to its client id.
// A call names at most kMaxItemIdsPerCall items, each at most kMaxItemIdTextLength bytes long.
class ItemLoader::JsonHandler : public Network::JsonHandler
{
public:
    // Registers one handler under the three names, in this order.
    static void install(Network::JsonRequestHandlerFactory& factory);

    Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                             Foundation::String& errorMessage, const CallInfo& callInfo) override;
    bool requiresAuthentication() override { return false; }
    bool isLocalhostOnly() override { return false; }

private:
    static Json::Value listTopLevelItems(const CallInfo& callInfo);
    static Json::Value loadItems(const Json::Value& params, Foundation::String& errorMessage, const CallInfo& callInfo);
    static Json::Value cancelItemLoad(const Json::Value& params);
};

// Whether the download handler has sent the item to the client id.
bool isDownloadedItem(const Foundation::String& clientId, const ItemId& itemId);

} // namespace Ombrik::Talveen::Model
