/*
 * Answers a request for an item's file in one pass: identify the item, check access, settle the
 * entity tag and range, then copy bytes to the socket. Each refusal sends its own status and
 * returns, so later steps rely on the earlier ones having passed. ItemMap or AuthenticationManager
 * supplies the account that checkedItemFile tests, and answerRange decides the span that the copy
 * loop sends. Guard objects hold the sleep usage, the open-file mark and the clean-up report, so
 * early returns and exceptions release them too, in reverse order of declaration.
 */
#include "Server/Core/Services/ItemRequestHandler.h"

#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Services/ItemCleanupManager.h"
#include "Server/Core/Services/ItemMap.h"
#include "Server/Core/Services/ItemRequestCommon.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Thread.h>
#include <Poco/URI.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <unistd.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ItemRequestHandler, "core.itemRequestHandler")

namespace Ombrik::Talveen::Network {

using Foundation::String;
using Model::ConversionService;
using Model::ItemId;

namespace {

// Atomic because request threads read it while a test may set it.
std::atomic<long> refusalPauseMilliseconds{1000};

constexpr std::streamsize kCopyChunk = 131072;

std::string escaped(const String& text)
{
    return Logging::escapeControlCharacters(text.str());
}

// The reason text serves codes without a standard phrase, such as 700. The length is set first
// because send() writes the header.
void sendEmpty(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& reason = std::string())
{
    if (reason.empty())
        response.setStatusAndReason(status);
    else
        response.setStatusAndReason(status, reason);
    response.setContentLength(0);
    response.send();
}

bool isQueuedForConversion(const ItemId& itemId)
{
    const ConversionService::ConversionState state = ConversionService::instance().getState();
    for (const ConversionService::ConversionItem& item : state.queue)
        if (item.targetItemId == itemId)
            return true;
    return false;
}

} // namespace

void ItemRequestHandler::setRefusalPauseForTesting(long milliseconds)
{
    refusalPauseMilliseconds = milliseconds;
}

// handleRequest judges the transport itself, since only the query tells whether plain HTTP is
// enough.
bool ItemRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return false;
}

void ItemRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                       bool isSecure)
{
    // Declared outside the try block, so the usage lasts until the catch handlers have logged too.
    const ItemRequestCommon::SleepUsage usage;
    try
    {
        Poco::Net::HTMLForm form;
        // HTMLForm decodes the query itself, so it gets the raw text. Decoded beforehand, a
        // password sent as "a%26b" would arrive as "a&b" and be split at the ampersand.
        form.read(Poco::URI(request.getURI()).getRawQuery());
        const String mappedId(form.get("mappedId", ""));
        if (mappedId.isEmpty() && !isSecure)
        {
            OMBRIK_LOG(Warning, "Trying to access file that is not mapped through HTTP.");
            sendEmpty(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }

        ItemId itemId;
        String userId;
        bool authenticated = false;
        // A mapped id wins over an itemId, userName or password in the same query. authenticated
        // is set even for an unknown mapped id, whose empty item is then refused with 400 below.
        if (!mappedId.isEmpty())
        {
            OMBRIK_LOG(Debug, "ItemRequestHandler::handleRequest() for mappedId %s", ItemMap::logForm(mappedId).c_str());
            itemId = ItemMap::instance().lookup(mappedId, userId);
            authenticated = true;
        }
        else
        {
            const String itemText(form.get("itemId", ""));
            authenticated = Model::AuthenticationManager::instance().authenticate(String(form.get("userName", "")),
                                                                                   String(form.get("password", "")), userId);
            OMBRIK_LOG(Debug, "ItemRequestHandler::handleRequest() for itemId %s", escaped(itemText).c_str());
            itemId = ItemId::deserialize(itemText);
        }
        if (itemId.isEmpty())
        {
            OMBRIK_LOG(Warning, "Bad request - invalid itemId");
            sendEmpty(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }

        // The loader's access check and its path rules: nothing outside a share is served.
        const Model::CheckedItemFile checked = Model::checkedItemFile(itemId, userId);
        if (!authenticated || checked.status == Model::CheckedItemFile::eNotAuthorized)
        {
            OMBRIK_LOG(Warning, "Attempting to stream file without proper authentication");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "Authentication Failed");
            // The pause comes before send(), so the client sees the 401 only after it, one second
            // by default. The thread serving the request sleeps meanwhile.
            Poco::Thread::sleep(refusalPauseMilliseconds);
            response.setContentLength(0);
            response.send();
            return;
        }

        // Asked after the access check, so an account without access gets 401 and learns nothing
        // about the queue.
        if (isQueuedForConversion(itemId))
        {
            OMBRIK_LOG(Info, "Trying to download file still in conversion queue");
            sendEmpty(response, static_cast<Poco::Net::HTTPResponse::HTTPStatus>(700), "File is still in conversion queue");
            return;
        }

        const String path = checked.path;
        bool exists = false;
        try
        {
            // found() is tested before the path is used. A directory, or a Poco exception from
            // these calls, ends in the same 404 as a missing file.
            exists = checked.found() && Poco::File(path.str()).exists() && Poco::File(path.str()).isFile();
        }
        catch (const Poco::Exception&)
        {
        }
        if (!exists)
        {
            sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            OMBRIK_LOG(Error, "File %s not found", escaped(checked.found() ? path : itemId.serialize()).c_str());
            return;
        }
        if (::access(path.c_str(), R_OK) != 0)
        {
            sendEmpty(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            OMBRIK_LOG(Error, "File %s can not be read", escaped(path).c_str());
            return;
        }

        // The entity tag is the fixed one unless the client sent a stream tag, which is then
        // checked against the file's resource hash.
        const String fixedTag = ItemRequestCommon::makeETag(path, true);
        String range(request.get("Range", ""));
        String ifRange(request.get("If-Range", ""));
        String eTag;
        // Without a stream tag, If-Range is ignored, the Range stands and the fixed tag is sent.
        // The fixed tag matches itself, and no hash is computed. Any other stream tag is compared
        // with the file's hash tag: if they differ, the range is cleared and the client gets 200
        // with the whole file instead of a part that may not fit what it already holds.
        if (!ItemRequestCommon::isETag(ifRange))
        {
            ifRange = String();
            eTag = fixedTag;
        }
        else
            eTag = ifRange == fixedTag ? fixedTag : ItemRequestCommon::makeETag(path, false);
        if (!ifRange.isEmpty() && !(ifRange == eTag))
            range = String();

        // Open for the clean-up from before the file is opened until the copy ends.
        const Model::ItemCleanupManager::Reader reader(path);
        std::ifstream file(path.str(), std::ios::in | std::ios::binary);
        if (!file)
        {
            sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            OMBRIK_LOG(Error, "File %s not found", escaped(path).c_str());
            return;
        }
        const Poco::Int64 fileSize = static_cast<Poco::Int64>(Poco::File(path.str()).getSize());
        const ItemRequestCommon::RangeAnswer answer = ItemRequestCommon::answerRange(!range.isEmpty(), range, fileSize);
        // Answered before the clean-up manager hears of an access, so an unsatisfiable range is
        // not reported to it.
        if (answer.status == 416)
        {
            response.set("Content-Range", answer.contentRange.str());
            response.set("ETag", eTag.str());
            sendEmpty(response, Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
            return;
        }

        // A converted file: every direct stream is the one clean-up client.
        const bool converted = !ConversionService::instance().getOriginalItemInfo(itemId).itemId.isEmpty();
        if (converted)
            Model::ItemCleanupManager::instance().clientAccessedItem(String(kCleanupClientId), itemId);
        // The destructor runs however the function is left from here: after HEAD, after the copy
        // or through an exception. Declared after reader, it reports while reader still marks the
        // file as open. The catch is needed because an exception leaving a destructor would end
        // the process.
        struct DoneReport
        {
            const ItemId& itemId;
            bool armed;
            ~DoneReport()
            {
                if (!armed)
                    return;
                try
                {
                    Model::ItemCleanupManager::instance().clientDoneWithItem(
                        String(kCleanupClientId), itemId, Model::ItemCleanupManager::eReleased);
                }
                catch (...)
                {
                }
            }
        } done{itemId, converted};

        if (answer.status == 206)
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
            response.set("Content-Range", answer.contentRange.str());
        }
        else
            response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentLength64(answer.length);
        ItemRequestCommon::setFileHeaders(response, path, eTag);

        file.seekg(answer.start);
        std::ostream& body = response.send();
        // The header waits in the body's buffer; the copy below writes past it.
        body.flush();
        // HEAD gets the header that GET would, length included, and stops before the first file
        // byte.
        if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
            return;
        OMBRIK_LOG(Info, "Streaming file %s from offset %lli", escaped(path).c_str(), static_cast<long long>(answer.start));

        Poco::Net::StreamSocket* const socket = ItemRequestCommon::socketOf(request);
        // A zero timeout lets a send block without limit, so a client that stops reading for a
        // while keeps its stream.
        if (socket)
            socket->setSendTimeout(Poco::Timespan(0));
        const std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
        Poco::Int64 remaining = answer.length;
        // Each read is capped at what remains, so nothing past the range is sent: 300000 bytes go
        // out as 131072, 131072 and 37856. If the file has become shorter, the bytes still read
        // are sent and the loop ends with remaining above 0.
        while (remaining > 0 && file.good())
        {
            file.read(buffer.get(), static_cast<std::streamsize>(std::min<Poco::Int64>(remaining, kCopyChunk)));
            const std::streamsize count = file.gcount();
            if (count <= 0)
                break;
            if (socket)
                ItemRequestCommon::sendAll(*socket, buffer.get(), static_cast<std::size_t>(count));
            else if (!body.write(buffer.get(), count))
                break;
            remaining -= count;
        }
        if (remaining > 0)
            OMBRIK_LOG(Warning, "Stream of %s ended %lli bytes short", escaped(path).c_str(), static_cast<long long>(remaining));
    }
    catch (const Poco::Exception& exception)
    {
        // The header may already have gone out, so the error is logged and no second answer is
        // tried.
        OMBRIK_LOG(Warning, "Exception caught: %s", escaped(String(exception.displayText())).c_str());
    }
    catch (...)
    {
        OMBRIK_LOG(Warning, "Unknown exception occured");
    }
}

Poco::Net::HTTPRequestHandler* ItemRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    // rfind from position 0 can match only at the start, so this is a prefix test that also
    // accepts longer paths. Other URIs get null.
    if (request.getURI().rfind("/itemDirectStream", 0) == 0)
        return new ItemRequestHandler;
    return nullptr;
}

} // namespace Ombrik::Talveen::Network
