#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

namespace Ombrik::Talveen::Network {

// "/itemDownload": waits until one of the client's queued items can be sent and sends its file,
// also while the conversion service is still writing it, followed by a second copy of the
// file's first 128 bytes. A resume names the item by the entity tag of the first answer
// ("If-Range") and a "Range". Credentials and the client come from the query: "clientId",
// "userName", "password", "clientVersion".
//
// While a client waits for more than 45 s, it gets the start of a 307 answer written straight
// to the socket, then a "D: H" line every 45 s; once an item is ready the redirect is finished
// with a "Location" to the same URI and the connection closed, and the client's next request
// takes the item.
class ItemDownloadRequestHandler : public SecureHTTPRequestHandler
{
public:
    OMBRIK_DECLARE_LOGGER();

    // Bytes of the file's start that follow the file once more.
    static constexpr int kDuplicateBytes = 128;
    // A client may wait through this many polls that found its queue empty.
    static constexpr int kEmptyPollLimit = 20;
    // The total announced while the file is still being converted: 2 to the power 40.
    static constexpr Poco::Int64 kConvertingTotal = 1099511627776LL;
    // Clients from this version on get no "Content-Length" for a file being converted.
    static constexpr double kNoLengthWhileConvertingVersion = 201.01;

    // The waits of a request, which tests shorten.
    struct Timing
    {
        long pollPauseMilliseconds = 1000;
        long disconnectWaitMilliseconds = 1000;
        Poco::Int64 keepWaitingMicroseconds = 45000000;
        int convertedFileTests = 30;
        long convertedFileTestMilliseconds = 1000;
        long refusedAccessPauseMilliseconds = 1000;
        long growingFilePauseMilliseconds = 100;
        long duplicatePauseMilliseconds = 1000;
    };
    static void setTimingForTesting(const Timing& timing);

    // A client that has been sent an item it may access.
    struct ItemRecord
    {
        Foundation::String clientId;
        Model::ItemId itemId;

        bool operator==(const ItemRecord& other) const
        {
            return clientId == other.clientId && itemId == other.itemId;
        }
    };

    // Every (client, item) pair about to be sent since the process started, each once; read
    // and written only under downloadedItemsMutex.
    static Foundation::List<ItemRecord> downloadedItems;
    static Poco::FastMutex downloadedItemsMutex;
    // Whether the pair is in downloadedItems.
    static bool isDownloadedItem(const Foundation::String& clientId, const Model::ItemId& itemId);

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    // Plain HTTP is served too.
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Ombrik::Talveen::Network
