/*
 * Runs the item loaders for three JSON methods and turns their results into JSON. handleMethod
 * dispatches by name; the loaders fill a local SimpleLoadResult, which is serialized before the
 * call returns. Since the handler itself admits callers who are not logged in, listing and loading
 * make their own access checks, and loading falls back on the pairs recorded by the download
 * handler. Failures are reported through errorMessage with a null value, or by an
 * AuthenticationException.
 */
#include "Server/Core/Services/ItemLoaderJsonHandler.h"

#include "Server/Core/Library/SimpleLoadResult.h"
#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Core/Network/AuthenticationException.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Services/ItemDownloadRequestHandler.h"
#include "Server/Core/Services/ItemRequestCommon.h"

#include <utility>
#include <vector>

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;
namespace Common = Network::ItemRequestCommon;

bool isDownloadedItem(const String& clientId, const ItemId& itemId)
{
    return Network::ItemDownloadRequestHandler::isDownloadedItem(clientId, itemId);
}

void ItemLoader::JsonHandler::install(Network::JsonRequestHandlerFactory& factory)
{
    // The three names share this one reference-counted instance; the handler keeps no state of its
    // own between calls.
    const AutoPtr<Network::JsonHandler> handler(new JsonHandler);
    factory.addHandler(String("listTopLevelItems"), handler);
    factory.addHandler(String("loadItems"), handler);
    factory.addHandler(String("cancelItemLoad"), handler);
}

Json::Value ItemLoader::JsonHandler::handleMethod(const String& method, const Json::Value& params, String& errorMessage,
                                                  const CallInfo& callInfo)
{
    if (method == "listTopLevelItems")
        return listTopLevelItems(callInfo);
    if (method == "loadItems")
        return loadItems(params, errorMessage, callInfo);
    if (method == "cancelItemLoad")
        return cancelItemLoad(params);
    // An unknown method gives null and leaves errorMessage untouched.
    return Json::Value();
}

Json::Value ItemLoader::JsonHandler::listTopLevelItems(const CallInfo& callInfo)
{
    if (!callInfo.authenticated)
        throw Network::AuthenticationException();
    LoadSettings settings;
    (*settings)[String("LoadChildren")] = Value(true);
    settings.userId = callInfo.userId;
    settings.clientVersion = callInfo.version;
    SimpleLoadResult result;
    // The empty item id asks for the top level. The loaders all write into the same result, so its
    // children end up as one combined list.
    for (ItemLoader* loader : getLoaders())
        loader->load(ItemId(), settings, &result, nullptr);
    Json::Value items;
    for (const AutoPtr<Item>& child : result.children)
    {
        Json::Value json;
        JsonSerializer::serializeItem(child, json, nullptr);
        // Items that serialize to null are left out. If none remain, the answer is null and not an
        // empty array, because items becomes an array only with the first append.
        if (!json.isNull())
            items.append(json);
    }
    return items;
}

Json::Value ItemLoader::JsonHandler::loadItems(const Json::Value& params, String& errorMessage, const CallInfo& callInfo)
{
    if (!params.isArray())
    {
        errorMessage = "Expected array in request";
        return Json::Value();
    }
    if (params.size() > Common::kMaxItemIdsPerCall)
    {
        errorMessage = "Too many items in request";
        return Json::Value();
    }
    // The whole call is checked and collected before a loader runs, so a bad element at the end of
    // the array prevents the loads of those before it.
    std::vector<std::pair<String, LoadSettings>> requests;
    for (const Json::Value& element : params)
    {
        if (!element.isObject())
        {
            errorMessage = "Expected array in request";
            return Json::Value();
        }
        // A missing "itemId" gives null here, passes the text check and later becomes an empty id
        // text.
        const Json::Value& text = element["itemId"];
        if (text.isString() && !Common::isAcceptableItemIdText(text.asString()))
        {
            errorMessage = "Invalid item id";
            return Json::Value();
        }
        LoadSettings settings;
        const Foundation::Map<String, Value> properties =
            JsonSerializer::deserializeProperties(element.get("properties", Json::Value()), nullptr);
        for (const auto& [key, value] : properties)
            (*settings)[key] = value;
        // User and version come from the connection's call info, not from the request's
        // properties. Access starts as not granted and is raised only in the loop below.
        settings.userId = callInfo.userId;
        settings.clientVersion = callInfo.version;
        settings.accessGranted = false;
        requests.emplace_back(String(text.isNull() ? std::string() : text.asString()), settings);
    }

    Json::Value answer;
    for (const auto& [text, settings] : requests)
    {
        const ItemId itemId = ItemId::deserialize(text);
        // There is no break after a match: an item that several loaders accept gives several
        // entries, and one that no loader accepts gives none, without an error.
        for (ItemLoader* loader : getLoaders())
        {
            if (!loader->canLoad(itemId))
                continue;
            // The collected settings are read-only here, so the grant is made on a copy that
            // serves this one load.
            LoadSettings copy = settings;
            if (!callInfo.authenticated)
            {
                // A caller who is not logged in gets through only with a single-item call for an
                // item recorded under its client id. Two items in one call are refused even if
                // both were recorded.
                if (requests.size() != 1 || !isDownloadedItem(callInfo.clientId, itemId))
                    throw Network::AuthenticationException();
                copy.accessGranted = true;
            }
            SimpleLoadResult result;
            loader->load(itemId, copy, &result, nullptr);
            const auto error = result.properties->find(String("ErrorMessage"));
            // The first failing item ends the call, and the entries already built for earlier
            // items are dropped.
            if (error != result.properties->end())
            {
                errorMessage = error->second.stringValue();
                return Json::Value();
            }
            if (!result.item)
            {
                errorMessage = "Could not load requested item";
                return Json::Value();
            }
            Json::Value entry(Json::objectValue);
            JsonSerializer::serializeItem(result.item, entry["item"], nullptr);
            for (const AutoPtr<Item>& child : result.children)
            {
                Json::Value json;
                JsonSerializer::serializeItem(child, json, nullptr);
                entry["children"].append(json);
            }
            JsonSerializer::serializeProperties(result.properties, entry["properties"], nullptr);
            answer.append(entry);
        }
    }
    return answer;
}

Json::Value ItemLoader::JsonHandler::cancelItemLoad(const Json::Value& params)
{
    // The object test comes first because looking up a member by name in a JSON array or string is
    // an error in JsonCpp.
    const Json::Value& text = params.isObject() ? params["itemId"] : Json::Value::nullSingleton();
    if (!text.isString() || !Common::isAcceptableItemIdText(text.asString()))
        return Json::Value();
    const ItemId itemId = ItemId::deserialize(String(text.asString()));
    // Without a matching loader nothing happens; the caller gets null in either case.
    if (ItemLoader* loader = findLoader(itemId))
        loader->cancelLoad(itemId);
    return Json::Value();
}

} // namespace Ombrik::Talveen::Model
