/*
 * Picks an item, from the If-Range tag or by polling the client's queue, checks the user's access
 * to its file and streams that file in chunks, even while a conversion still extends it. The order
 * matters: authenticate, choose the item, authorize, record the pair in downloadedItems, locate
 * the file, settle range and headers, copy, then append the duplicate bytes. Requests share two
 * pieces of static state, the pair list and the timing values, each behind its own mutex. Once the
 * raw redirect has started, the response object must no longer be used to answer.
 */
#include "Server/Core/Services/ItemDownloadRequestHandler.h"

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/SleepPreventer.h"
#include "Server/Core/Services/DownloadQueue.h"
#include "Server/Core/Services/ItemCleanupManager.h"
#include "Server/Core/Services/ItemRequestCommon.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unistd.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ItemDownloadRequestHandler, "core.itemDownloadRequestHandler")

namespace Ombrik::Talveen::Network {

using Foundation::String;
using Model::ConversionService;
using Model::ItemId;

Foundation::List<ItemDownloadRequestHandler::ItemRecord> ItemDownloadRequestHandler::downloadedItems;
Poco::FastMutex ItemDownloadRequestHandler::downloadedItemsMutex;

using ItemRequestCommon::sendAll;
using ItemRequestCommon::SleepUsage;
using ItemRequestCommon::socketOf;

namespace {

// Outside text (client ids, file names, error texts) as it goes into a log line.
std::string escaped(const std::string& text)
{
    return Logging::escapeControlCharacters(text);
}

std::string escaped(const Foundation::String& text)
{
    return Logging::escapeControlCharacters(text.str());
}

constexpr std::streamsize kCopyChunk = 131072;
// Room for a chunk's size line ("20000" and CR LF) in front of the block.
constexpr int kChunkHeaderRoom = 16;

std::mutex timingMutex;
ItemDownloadRequestHandler::Timing timing;

// Returns a copy, so the lock is held only for the copying and not during the waits that use the
// values.
ItemDownloadRequestHandler::Timing currentTiming()
{
    std::lock_guard<std::mutex> lock(timingMutex);
    return timing;
}

bool isReadableFile(const String& path)
{
    return !path.isEmpty() && ::access(path.c_str(), R_OK) == 0;
}

bool fileExists(const String& path)
{
    // Poco throws when it cannot examine a path, for example in a directory without search
    // permission; that counts as "does not exist" here, so the copy loop can call this without
    // handling exceptions.
    try
    {
        return !path.isEmpty() && Poco::File(path.str()).exists();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Ends a connection whose answer went out past the response object: the front door sees a
// closed socket, sends nothing more and does not keep the connection.
void closeConnection(Poco::Net::HTTPServerRequest& request)
{
    Poco::Net::StreamSocket* socket = socketOf(request);
    if (!socket || !socket->impl()->initialized())
        return;
    // Shutdown and close have separate try blocks so that a failed shutdown, for instance on a
    // connection the peer has already reset, does not skip the close.
    try
    {
        socket->shutdownSend();
    }
    catch (const Poco::Exception&)
    {
    }
    try
    {
        socket->close();
    }
    catch (const Poco::Exception&)
    {
    }
}

// Bypasses the response object. A missing socket is reported by an exception, which ends up in the
// catch blocks of handleRequest.
void writeRaw(Poco::Net::HTTPServerRequest& request, const std::string& bytes)
{
    Poco::Net::StreamSocket* socket = socketOf(request);
    if (!socket)
        throw Poco::IOException("No connection to write to");
    sendAll(*socket, bytes.data(), bytes.size());
}

} // namespace

void ItemDownloadRequestHandler::setTimingForTesting(const Timing& newTiming)
{
    std::lock_guard<std::mutex> lock(timingMutex);
    timing = newTiming;
}

// Both the client id and the item must match. ItemLoader::JsonHandler asks this before it loads an
// item for a caller who is not logged in.
bool ItemDownloadRequestHandler::isDownloadedItem(const String& clientId, const ItemId& itemId)
{
    Poco::FastMutex::ScopedLock lock(downloadedItemsMutex);
    const ItemRecord wanted{clientId, itemId};
    return std::find(downloadedItems.begin(), downloadedItems.end(), wanted) != downloadedItems.end();
}

bool ItemDownloadRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return false;
}

void ItemDownloadRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response, bool)
{
    SleepUsage usage;
    // One snapshot serves the whole request, so a later setTimingForTesting affects only requests
    // that start after it.
    const Timing waits = currentTiming();
    // Once the raw 307 line is out, the exchange can only end as a redirect or a close.
    bool redirectStarted = false;
    // Ends the header block begun by the raw 307 line: the first line feed closes the Location
    // line, the second is the empty line that ends the headers. The socket is then closed because
    // no regular answer may follow.
    auto finishRedirect = [&] {
        writeRaw(request, "Location: " + request.getURI() + "\n\n");
        closeConnection(request);
    };
    try
    {
        Poco::Net::HTMLForm form;
        // The raw query keeps its percent escapes for the form to decode. Decoding beforehand
        // would turn a "%26" inside a password into "&" and split the field there.
        form.read(Poco::URI(request.getURI()).getRawQuery());
        const String clientId(form.get("clientId", ""));
        const String userName(form.get("userName", ""));
        const String password(form.get("password", ""));
        // A missing version counts as 0, which is below kNoLengthWhileConvertingVersion, so such a
        // client still gets a Content-Length during a conversion.
        const double clientVersion = String(form.get("clientVersion", "0")).toDouble(0);

        String userId;
        if (!Model::AuthenticationManager::instance().authenticate(userName, password, userId))
        {
            OMBRIK_LOG(Warning, "Authentication failed");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            response.setContentLength(0);
            response.send();
            return;
        }

        ItemId itemId;
        bool tagValid = false;
        // A tag that yields an item id skips the queue, which is how a resume gets the same item
        // again. Without one the request waits in the polling loop below.
        const String ifRange(request.get("If-Range", ""));
        if (!ifRange.isEmpty())
            itemId = ItemRequestCommon::parseETag(ifRange, tagValid);

        if (itemId.isEmpty())
        {
            // Counts the empty polls of the whole request, not consecutive ones: nothing resets
            // it. A poll that finds a queue with entries but no item ready does not count, so
            // waiting for such an item is not bounded by this limit.
            int emptyPolls = 0;
            Poco::Timestamp timer;
            for (;;)
            {
                if (emptyPolls >= kEmptyPollLimit)
                {
                    if (redirectStarted)
                    {
                        // The raw status line is out: a regular answer would follow it on
                        // the same connection, so the redirect is finished instead.
                        OMBRIK_LOG(Debug, "Finishing garbage redirect");
                        finishRedirect();
                        return;
                    }
                    OMBRIK_LOG(Info, "Nothing queued, returning empty response");
                    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
                    response.setContentLength(0);
                    response.send();
                    return;
                }
                if (ItemRequestCommon::isClientDisconnected(request, waits.disconnectWaitMilliseconds))
                {
                    OMBRIK_LOG(Debug, "Client got tired of waiting for item to download and disconnected");
                    closeConnection(request);
                    return;
                }
                // Poco::Timestamp measures in microseconds, unlike the other waits. The update at
                // the end of the block restarts the interval, so one dummy header goes out per
                // interval.
                if (timer.elapsed() > waits.keepWaitingMicroseconds)
                {
                    if (!redirectStarted)
                    {
                        OMBRIK_LOG(Debug, "Starting garbage redirect to keep client connected");
                        // Set before the write: if the write fails halfway, the catch blocks must
                        // already know that only closing the connection is left.
                        redirectStarted = true;
                        writeRaw(request, "HTTP/1.1 307\n");
                    }
                    OMBRIK_LOG(Debug, "Sending dummy garbage redirect header to keep client connected");
                    writeRaw(request, "D: H\n");
                    timer.update();
                }
                bool queueWasEmpty = true;
                // The second argument turns false once the redirect has started, because an item
                // found then is not sent on this connection; the client has to come back for it
                // through the Location.
                itemId = DownloadQueue::instance().nextItem(clientId, !redirectStarted, queueWasEmpty);
                if (!itemId.isEmpty() && redirectStarted)
                {
                    OMBRIK_LOG(Debug, "Finishing garbage redirect");
                    finishRedirect();
                    return;
                }
                if (queueWasEmpty)
                    ++emptyPolls;
                if (!itemId.isEmpty())
                    break;
                OMBRIK_LOG(Trace, "Did not get itemId to download, waiting...");
                Poco::Thread::sleep(waits.pollPauseMilliseconds);
            }
        }

        // Set before the checks below, so the 401, 404 and 416 answers also carry the item id.
        response.set("X-BHT-ItemId", itemId.serialize().str());

        Model::CheckedItemFile checked = Model::checkedItemFile(itemId, userId);
        if (checked.status == Model::CheckedItemFile::eNotAuthorized)
        {
            OMBRIK_LOG(Warning, "Attempting to download file without proper authentication");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "Authentication Failed");
            Poco::Thread::sleep(waits.refusedAccessPauseMilliseconds);
            response.setContentLength(0);
            response.send();
            return;
        }

        {
            // Reached only after the access check, but before the file is known to exist: a pair
            // is recorded even if the answer turns out to be 404. Search and append share one
            // lock, otherwise two requests could add the same pair twice.
            Poco::FastMutex::ScopedLock lock(downloadedItemsMutex);
            const ItemRecord record{clientId, itemId};
            if (std::find(downloadedItems.begin(), downloadedItems.end(), record) == downloadedItems.end())
                downloadedItems.append(record);
        }

        ConversionService& conversion = ConversionService::instance();
        String path = checked.path;
        if (!checked.found() || !fileExists(path))
        {
            // Gives a running conversion time to create its file, with the default values up to 30
            // tests of one second. The loop also ends when the conversion stops or the file
            // appears, which is why the file is checked again afterwards.
            for (int test = 0; test < waits.convertedFileTests && conversion.isConverting(itemId); ++test)
            {
                Poco::Thread::sleep(waits.convertedFileTestMilliseconds);
                checked = Model::checkedItemFile(itemId, userId);
                if (checked.found() && fileExists(checked.path))
                    break;
            }
            path = checked.path;
            if (!checked.found() || !fileExists(path))
            {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                response.setContentLength(0);
                response.send();
                OMBRIK_LOG(Error, "File %s not found", escaped(Model::pathForItemId(itemId)).c_str());
                return;
            }
        }
        if (!isReadableFile(path))
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            response.setContentLength(0);
            response.send();
            OMBRIK_LOG(Error, "File %s can not be read", escaped(path).c_str());
            return;
        }

        // Only an item for which the conversion service names an original item is reported as
        // accessed to the clean-up manager.
        if (!conversion.getOriginalItemInfo(itemId).itemId.isEmpty())
            Model::ItemCleanupManager::instance().clientAccessedItem(clientId, itemId);

        const String eTag = ItemRequestCommon::computeETag(itemId);
        response.set("ETag", eTag.str());
        bool converting = conversion.isConverting(itemId);
        // Keeps the state on which the announced total is based. The variable converting changes
        // during the copy, but the duplicate bytes at the end still depend on this first value.
        const bool convertingAtStart = converting;

        const Poco::Int64 fileSize = static_cast<Poco::Int64>(Poco::File(path.str()).getSize());
        // A finished file of 1000 bytes is announced as 1128: offsets 0 to 999 are the file and
        // 1000 to 1127 the duplicate. During a conversion the final size is unknown, so the fixed
        // large total stands in.
        const Poco::Int64 total = converting ? kConvertingTotal : fileSize + kDuplicateBytes;
        // The Range header counts only together with a valid entity tag, since an offset has a
        // meaning only for the item the client began with.
        const ItemRequestCommon::RangeAnswer answer =
            ItemRequestCommon::answerRange(tagValid && request.has("Range"), String(request.get("Range", "")), total);
        if (answer.status == 416)
        {
            response.set("Content-Range", answer.contentRange.str());
            response.setContentLength(0);
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
            response.send();
            return;
        }
        Poco::Int64 start = answer.start;
        Poco::Int64 length = answer.length;
        // Where the duplicate of the file's start begins: a resumed range past the end of a
        // complete file continues inside the duplicate, at its own offset and length.
        Poco::Int64 duplicateOffset = 0;
        if (answer.status == 206)
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
            response.set("Content-Range", answer.contentRange.str());
            if (start > fileSize)
            {
                // With a finished file of 1000 bytes, a start of 1050 and a length of 78,
                // duplicateOffset becomes 50 and start 1000. The copy loop then meets the end of
                // the file at once, and the last step sends bytes 50 to 127 of the file.
                if (!convertingAtStart)
                    duplicateOffset = start - fileSize;
                else
                    length = kDuplicateBytes;
                start = fileSize;
            }
        }
        else
            response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);

        if (!converting || clientVersion < kNoLengthWhileConvertingVersion)
            response.setContentLength64(length);
        ItemRequestCommon::setFileHeaders(response, path, eTag);
        response.set("X-BHT-Duplicate-Bytes", std::to_string(kDuplicateBytes));
        response.setChunkedTransferEncoding(true);

        // The file counts as open from before it is opened, so that no clean-up deletes it under
        // the copy.
        const Model::ItemCleanupManager::Reader reader(path);
        std::ifstream file(path.str(), std::ios::in | std::ios::binary);
        file.seekg(start);
        std::ostream& body = response.send();
        OMBRIK_LOG(Info, "Downloading file %s from offset %lli", escaped(path).c_str(), static_cast<long long>(start));
        // A send timeout of zero means no limit, so a client that takes the data slowly does not
        // make a write fail.
        if (Poco::Net::StreamSocket* socket = socketOf(request))
            socket->setSendTimeout(Poco::Timespan(0));

        if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
            return;

        // Each block goes out as one chunk of the chunked coding that the response began, in
        // one write: Poco's own stream would cut it into 4 KiB chunks of three writes each.
        // Its stream stays empty and ends the body with the last chunk when the response goes.
        char frame[kChunkHeaderRoom + kCopyChunk + 2];
        // File data is read to this place, which leaves room in front for the size line, so the
        // block need not be moved. For a full block the line is "20000" plus CR LF, 7 bytes; it
        // starts at frame + 9 and 131081 bytes go out in one write.
        char* const buffer = frame + kChunkHeaderRoom;
        Poco::Net::StreamSocket* const chunkSocket = socketOf(request);
        bool bodyGood = true;
        Poco::Int64 remaining = length;
        int written = 0;
        // Frames and sends the first count bytes of buffer. An empty block must be skipped,
        // because a chunk of size zero would end the body. A failure does not leave the lambda as
        // an exception: it clears bodyGood, which stops the copy loop and turns later calls into
        // no-ops.
        auto write = [&](std::streamsize count) {
            if (count <= 0 || !bodyGood)
                return;
            try
            {
                if (!chunkSocket)
                {
                    body.write(buffer, count);
                    bodyGood = body.good();
                    return;
                }
                char header[kChunkHeaderRoom + 1];
                const int headerLength = std::snprintf(header, sizeof header, "%lX\r\n", static_cast<unsigned long>(count));
                char* const chunk = buffer - headerLength;
                std::memcpy(chunk, header, static_cast<std::size_t>(headerLength));
                std::memcpy(buffer + count, "\r\n", 2);
                sendAll(*chunkSocket, chunk, static_cast<std::size_t>(headerLength + count + 2));
            }
            catch (const Poco::Exception& exception)
            {
                OMBRIK_LOG(Debug, "Exception caught: %s", escaped(exception.displayText()).c_str());
                bodyGood = false;
            }
            catch (...)
            {
                OMBRIK_LOG(Warning, "Unknown exception occured, last written position = %d", written);
                bodyGood = false;
            }
        };
        bool clientGone = false;
        for (;;)
        {
            // Existence and readability are tested again before each block, so the copy stops if
            // the file is removed or its permissions change. Reading to the end sets the eof and
            // fail bits, which ends this inner loop while remaining is still above zero.
            while (remaining != 0 && file.good() && bodyGood && fileExists(path) && isReadableFile(path))
            {
                file.read(buffer, static_cast<std::streamsize>(std::min<Poco::Int64>(remaining, kCopyChunk)));
                const std::streamsize count = file.gcount();
                write(count);
                remaining -= count;
                written += static_cast<int>(count);
            }
            body.flush();
            if (!converting || file.bad() || !bodyGood || !fileExists(path) || !isReadableFile(path) ||
                remaining == 0)
                break;
            if (ItemRequestCommon::isClientDisconnected(request, waits.disconnectWaitMilliseconds))
            {
                OMBRIK_LOG(Warning, "Got disconnected while waiting for more converted data");
                clientGone = true;
                break;
            }
            Poco::Thread::sleep(waits.growingFilePauseMilliseconds);
            // Asked before the next pass over the file, not after it: when the conversion has just
            // finished, one more pass still picks up the bytes written since the last read.
            converting = conversion.isConverting(itemId);
            // Without clearing the eof state the stream would refuse further reads; the read
            // position stays where the last pass stopped.
            file.clear();
        }

        // During a conversion remaining was counted down from the huge announced total and says
        // nothing about the end of the file, so the tail is set to the full duplicate.
        if (convertingAtStart)
            remaining = kDuplicateBytes;
        // For a finished file, what is left at eof is the duplicate part: 1000 bytes with a length
        // of 1128 leave 128. A range that ends inside the file leaves 0 and gets no duplicate.
        if (!clientGone && !file.bad() && file.eof() && remaining <= kDuplicateBytes && remaining > 0)
        {
            Poco::Thread::sleep(waits.duplicatePauseMilliseconds);
            file.clear();
            file.seekg(duplicateOffset);
            file.read(buffer, static_cast<std::streamsize>(remaining));
            write(file.gcount());
            body.flush();
        }
    }
    catch (const Poco::Exception& exception)
    {
        OMBRIK_LOG(Warning, "Exception caught: %s", escaped(exception.displayText()).c_str());
        // After the raw status line no regular answer can follow, so closing the connection is the
        // only way left to end the exchange.
        if (redirectStarted)
            closeConnection(request);
    }
    catch (...)
    {
        OMBRIK_LOG(Warning, "Unknown exception occured");
        if (redirectStarted)
            closeConnection(request);
    }
}

} // namespace Ombrik::Talveen::Network
