/*
 * Serves the JSON methods that set a client's download queue, tell file sizes, report a finished
 * download, and map or unmap an item. The two handler classes register under their method names,
 * and handleMethod then picks the code by the same name. Item ids are checked for type and length,
 * and lists for their count too, before the work goes to the process-wide DownloadQueue,
 * ConversionService, ItemCleanupManager or ItemMap. A refused list sets errorMessage, whereas a
 * single item without an answer is left out or ends in a null result.
 */
#include "Server/Core/Services/DownloadQueueRequestHandler.h"

#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Services/DownloadQueue.h"
#include "Server/Core/Services/ItemCleanupManager.h"
#include "Server/Core/Services/ItemDownloadRequestHandler.h"
#include "Server/Core/Services/ItemMap.h"
#include "Server/Core/Services/ItemRequestCommon.h"

#include <Poco/File.h>

#include <cstdint>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::DownloadQueueRequestHandler, "core.downloadQueue")
OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ItemMapRequestHandler, "core.itemMap")

namespace Ombrik::Talveen::Network {

using Foundation::AutoPtr;
using Foundation::String;
using Foundation::Vector;
using Model::ConversionService;
using Model::ItemId;
namespace Common = ItemRequestCommon;

namespace {

// The item-id texts of an array member: false with the error text when it is not an array of
// texts, or holds more than maxCount of them or one too long.
bool itemIdTexts(const Json::Value& array, std::size_t maxCount, Vector<String>& texts, String& errorMessage)
{
    // A missing member reads as null and counts as an empty list, so "updateDownloadQueue" without
    // "queuedItemIds" empties the client's queue instead of failing.
    if (array.isNull())
        return true;
    if (!array.isArray())
    {
        errorMessage = "Expected array of item ids in request";
        return false;
    }
    // Checked before the loop, so an oversized array is refused without looking at its elements;
    // exactly maxCount items still pass.
    if (array.size() > maxCount)
    {
        errorMessage = "Too many items in request";
        return false;
    }
    for (const Json::Value& element : array)
    {
        // Needed before asString, which would turn the number 5 into "5" and throw for a nested
        // array.
        if (!element.isString())
        {
            errorMessage = "Expected array of item ids in request";
            return false;
        }
        if (!Common::isAcceptableItemIdText(element.asString()))
        {
            errorMessage = "Invalid item id";
            return false;
        }
        // On a later bad element the texts gathered so far stay in the vector, so a caller must
        // not use it after false.
        texts->push_back(String(element.asString()));
    }
    return true;
}

// A text member that is at most one item id long; empty otherwise.
String boundedText(const Json::Value& params, const char* name)
{
    // The const operator[] gives null for a missing name but throws for a value such as a number
    // or a string, hence the isObject test first.
    const Json::Value& member = params.isObject() ? params[name] : Json::Value::nullSingleton();
    if (!member.isString() || !Common::isAcceptableItemIdText(member.asString()))
        return String();
    return String(member.asString());
}

// The size to expect of the item's file, -1 when there is none.
Poco::Int64 expectedSize(const ItemId& itemId, const String& userId, bool& estimated)
{
    ConversionService& conversion = ConversionService::instance();
    estimated = true;
    // The conversion is looked at before the file, because the file of an item still being
    // converted would give the size written so far and not the final one.
    if (conversion.isConverting(itemId))
    {
        const ConversionService::ConversionState state = conversion.getState();
        // The final size is projected from the share done: 30,000,000 bytes at progress 0.25 give
        // 120,000,000. Up to 0.05 the projection would be too rough, and at 0 a division by zero.
        // The id is compared again because the service may have moved on to another item since
        // isConverting.
        if (state.progress > 0.05f && state.currentItem.targetItemId == itemId)
            return static_cast<Poco::Int64>(static_cast<double>(state.bytesWritten) / state.progress);
        return -1;
    }
    if (conversion.isQueued(itemId))
    {
        // Stays -1 when the item left the queue between isQueued and getState.
        Poco::Int64 size = -1;
        for (const ConversionService::ConversionItem& item : conversion.getState().queue)
            if (item.targetItemId == itemId)
                size = item.estimatedTargetFileSize;
        return size;
    }
    estimated = false;
    // Only files inside a share that the caller may see have a size.
    const Model::CheckedItemFile checked = Model::checkedItemFile(itemId, userId);
    if (!checked.found())
        return -1;
    // The file can vanish or become unreadable between the checks and getSize, which then throws;
    // the item simply has no size.
    try
    {
        Poco::File file(checked.path.str());
        return file.exists() && file.isFile() ? static_cast<Poco::Int64>(file.getSize()) : -1;
    }
    catch (const Poco::Exception&)
    {
        return -1;
    }
}

} // namespace

void DownloadQueueRequestHandler::registerJsonHandler(JsonRequestHandlerFactory& factory)
{
    // One object serves all three names; the methods behind them are static and take what they
    // need from the request.
    const AutoPtr<JsonHandler> handler(new DownloadQueueRequestHandler);
    factory.addHandler(String("updateDownloadQueue"), handler);
    factory.addHandler(String("getFileSizes"), handler);
    factory.addHandler(String("finishDownload"), handler);
}

Json::Value DownloadQueueRequestHandler::handleMethod(const String& method, const Json::Value& params,
                                                      String& errorMessage, const ClientInfo& clientInfo)
{
    // These names must match those registered above: a name that is only registered would get a
    // null answer without an error text.
    if (method == "updateDownloadQueue")
        return updateDownloadQueue(params, errorMessage, clientInfo);
    if (method == "getFileSizes")
        return getFileSizes(params, errorMessage, clientInfo);
    if (method == "finishDownload")
        return finishDownload(params, clientInfo);
    return Json::Value();
}

Json::Value DownloadQueueRequestHandler::updateDownloadQueue(const Json::Value& params, String& errorMessage,
                                                             const ClientInfo& clientInfo)
{
    Vector<String> texts;
    const Json::Value& queued = params.isObject() ? params["queuedItemIds"] : Json::Value::nullSingleton();
    // The whole list is checked before setQueue, so one bad id leaves the client's earlier queue
    // as it was.
    if (!itemIdTexts(queued, DownloadQueue::kMaxItemsPerClient, texts, errorMessage))
        return Json::Value();
    if (!DownloadQueue::instance().setQueue(clientInfo.clientId, texts))
        errorMessage = "Too many items in request";
    return Json::Value();
}

Json::Value DownloadQueueRequestHandler::getFileSizes(const Json::Value& params, String& errorMessage,
                                                      const ClientInfo& clientInfo)
{
    Vector<String> texts;
    const Json::Value& ids = params.isObject() ? params["itemIds"] : Json::Value::nullSingleton();
    if (!itemIdTexts(ids, Common::kMaxItemIdsPerCall, texts, errorMessage))
        return Json::Value();
    // Stays null, not an empty object, when no item has a size; the first assignment below turns
    // it into an object.
    Json::Value sizes;
    for (const String& text : texts)
    {
        const ItemId itemId = ItemId::deserialize(text);
        if (itemId.isEmpty())
            continue;
        bool estimated = false;
        const Poco::Int64 size = expectedSize(itemId, clientInfo.userId, estimated);
        // Only negative means unknown; an empty file is answered with size 0.
        if (size < 0)
            continue;
        // The key is the text the caller sent, not a newly serialized id, so the caller can find
        // its own entry. A file of 1048576 bytes on disk gives "fileSizeActual": 1048576 under
        // that text.
        sizes[text.str()][estimated ? "fileSizeEstimated" : "fileSizeActual"] = Json::Int64(size);
    }
    return sizes;
}

Json::Value DownloadQueueRequestHandler::finishDownload(const Json::Value& params, const ClientInfo& clientInfo)
{
    const ItemId itemId = ItemId::deserialize(boundedText(params, "itemId"));
    // Items for which the conversion service knows no original are ignored, so the clean-up
    // manager gets no rows for them from here.
    if (itemId.isEmpty() || ConversionService::instance().getOriginalItemInfo(itemId).itemId.isEmpty())
        return Json::Value();
    // The caller need not log in: only a download that the client id made is reported, so
    // that no one else can write rows for it or ask for the file to go.
    if (!ItemDownloadRequestHandler::isDownloadedItem(clientInfo.clientId, itemId))
    {
        OMBRIK_SLOG(Warning, "Client %s reports a download it did not make",
                   Logging::escapeControlCharacters(clientInfo.clientId.str()).c_str());
        // The client gets the same null answer as after an accepted report; only the log tells the
        // difference.
        return Json::Value();
    }
    const Json::Value& cancelled = params["cancelled"];
    // A missing or non-boolean "cancelled" counts as finished. The choice matters: eFinished
    // starts a clean-up pass at once, while eCancelled gives the file a grace period.
    const bool wasCancelled = cancelled.isBool() && cancelled.asBool();
    Model::ItemCleanupManager::instance().clientDoneWithItem(
        clientInfo.clientId, itemId, wasCancelled ? Model::ItemCleanupManager::eCancelled : Model::ItemCleanupManager::eFinished);
    return Json::Value();
}

void ItemMapRequestHandler::registerJsonHandler(JsonRequestHandlerFactory& factory)
{
    const AutoPtr<JsonHandler> handler(new ItemMapRequestHandler);
    factory.addHandler(String("mapItem"), handler);
    factory.addHandler(String("unmapItem"), handler);
}

Json::Value ItemMapRequestHandler::handleMethod(const String& method, const Json::Value& params, String& errorMessage,
                                                const ClientInfo& clientInfo)
{
    if (method == "mapItem")
    {
        const Json::Value& member = params.isObject() ? params["itemId"] : Json::Value::nullSingleton();
        // Only a text that is present but not acceptable is an error here; a missing or non-text
        // member goes on as an empty text through boundedText.
        if (member.isString() && !Common::isAcceptableItemIdText(member.asString()))
        {
            errorMessage = "Invalid item id";
            return Json::Value();
        }
        ItemMap::Requester requester;
        requester.userName = clientInfo.userName;
        requester.deviceName = clientInfo.deviceName;
        requester.address = String(clientInfo.request.clientAddress().host().toString());
        const ItemId itemId = ItemId::deserialize(boundedText(params, "itemId"));
        return Json::Value(ItemMap::instance().mapItem(itemId, clientInfo.userId, requester).str());
    }
    if (method == "unmapItem")
    {
        const Json::Value& member = params.isObject() ? params["mappedId"] : Json::Value::nullSingleton();
        // A "mappedId" that is not a text is ignored, and the answer is null in either case.
        if (member.isString())
            ItemMap::instance().unmapItem(String(member.asString()));
        return Json::Value();
    }
    return Json::Value();
}

} // namespace Ombrik::Talveen::Network
