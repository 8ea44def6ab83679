/*
 * Answers the HTTP requests of live transcoding: playlists, media segments, keep-open calls and
 * the two cellular switches. The factory picks requests by path prefix and gives each its own
 * handler, which sorts the path again and calls the matching method. Playlists are built in memory
 * and sent in one piece, while segments are streamed as the transcoder produces them, encrypted if
 * the session asks for it. Session state is reached through the shared Sessions object. A fully
 * sent segment is reported back later on the run loop, by which time the handler may be gone.
 */
#include "Server/Transcoding/TranscodingRequestHandler.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/SocketShutdown.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/LiveTranscodingUrls.h"
#include "Server/Transcoding/PlaylistWriter.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Crypto/CryptoStream.h>
#include <Poco/DeflatingStream.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Stopwatch.h>
#include <Poco/Thread.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <sstream>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::TranscodingRequestHandler, "transcoding.request")

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

// Guards currentTiming, which request threads read while a test may replace it.
std::mutex timingMutex;
TranscodingRequestHandler::Timing currentTiming;

bool beginsWith(const String& text, const String& prefix)
{
    // compare cuts the range to the text's length, so a text shorter than the prefix compares
    // unequal instead of reading past its end.
    return text.str().compare(0, prefix.length(), prefix.str()) == 0;
}

// Needs at least one character after the prefix, so a bare prefix with no session behind it is not
// taken as a request.
bool strictlyBeginsWith(const String& text, const String& prefix)
{
    return text.length() > prefix.length() && beginsWith(text, prefix);
}

// The playlist name as the segment log lines show it: padded to 12 characters.
std::string padded(const String& playlist)
{
    // Escaping comes before padding, so the width counts what the log really shows: "video" gets 7
    // spaces, and a name of 12 or more characters stays uncut.
    std::string name = Logging::escapeControlCharacters(playlist.str());
    if (name.size() < 12)
        name.append(12 - name.size(), ' ');
    return name;
}

std::string escaped(const String& text)
{
    return Logging::escapeControlCharacters(text.str());
}

// Runs the delivered notice of one segment on the run loop.
class DeliveryNotice : public Foundation::RefCountedObject
{
public:
    // Holds its own references to the sessions and the segment, so both outlive the request
    // handler until the run loop has called deliver.
    DeliveryNotice(TranscodingRequestHandler::SessionsPtr sessions, const String& sessionId, const AutoPtr<Segment>& segment)
        : sessions(std::move(sessions)), sessionId(sessionId), segment(segment)
    {
    }

    void deliver()
    {
        // A Poco exception ends here as a warning, since on the run loop there is no request left
        // to report it to.
        try {
            sessions->segmentDelivered(sessionId, segment);
        } catch (const Poco::Exception& e) {
            OMBRIK_LOG_TO(TranscodingRequestHandler::logger(), Warning, this, Logging::LoggingContext(),
                          "Received Exception: %s", e.displayText().c_str());
        }
    }

private:
    // Private, so a notice can't be put on the stack or deleted directly; it goes away with its
    // last reference.
    ~DeliveryNotice() override = default;

    TranscodingRequestHandler::SessionsPtr sessions;
    String sessionId;
    AutoPtr<Segment> segment;
};

// Once armed, closes the connection under the response unless disarmed first: a segment whose
// delivery stopped must not end in the chunked body's last chunk, or the client would take
// the truncated segment as whole.
class IncompleteBodyGuard
{
public:
    explicit IncompleteBodyGuard(HTTPServerRequest& request) : request(request) {}
    // Runs on each way out of the segment method, exceptions included, so an early return there
    // needs no cleanup of its own. A request that is not Poco's own server implementation offers
    // no socket here and is left alone.
    ~IncompleteBodyGuard()
    {
        if (!armed)
            return;
        if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request))
            Network::shutdownDescriptor(impl->socket());
    }
    void arm() { armed = true; }
    void disarm() { armed = false; }

private:
    HTTPServerRequest& request;
    // Starts unarmed: until the header is out, an error reply can still be sent over the intact
    // connection.
    bool armed = false;
};

// The live sessions as the transcoding manager keeps them.
class ManagerSessions : public TranscodingRequestHandler::Sessions
{
public:
    TranscodingRequestHandler::TopologyVector getTopologies(const String& id) override { return manager().getTopologies(id); }
    AutoPtr<EncryptionState> getEncryptionState(const String& id) override { return manager().getEncryptionState(id); }
    // The item's duration, which every topology of the session carries.
    double getDuration(const String& id) override
    {
        // Fetched once, so the emptiness check and the access to the first element see the same
        // vector. An unknown session gives 0.0.
        const TranscodingRequestHandler::TopologyVector topologies = manager().getTopologies(id);
        return topologies->empty() ? 0.0 : topologies[0]->getDuration();
    }
    void preventSleep(const String& id) override { manager().preventSleep(id); }
    AutoPtr<Segment> getSegment(const String& id, const String& playlist, std::int32_t index, const String& userAgent) override
    {
        return manager().getSegment(id, playlist, index, userAgent);
    }
    bool hasError(const String& id) override { return manager().hasError(id); }
    bool isEncrypted(const String& id, const String& playlist) override { return manager().isEncrypted(id, playlist); }
    void segmentDelivered(const String& id, const AutoPtr<Segment>& segment) override
    {
        manager().segmentDelivered(id, segment);
    }
    bool keepOpen(const String& id) override { return manager().keepOpen(id); }

private:
    // Looked up on each call, so creating a factory does not yet touch the manager.
    static TranscodingManager& manager() { return TranscodingManager::instance(); }
};

} // namespace

const char* const TranscodingRequestHandler::kEnableCellularStreamPath = "/enableCellularStream";
const char* const TranscodingRequestHandler::kDisableCellularStreamPath = "/disableCellularStream";

TranscodingRequestHandler::Timing TranscodingRequestHandler::timing()
{
    // Returns a copy made under the lock. The segment loop asks anew on each pass, so a changed
    // value also reaches requests already running.
    std::lock_guard<std::mutex> lock(timingMutex);
    return currentTiming;
}

void TranscodingRequestHandler::setTimingForTesting(const Timing& value)
{
    std::lock_guard<std::mutex> lock(timingMutex);
    currentTiming = value;
}

TranscodingRequestHandler::Factory::Factory() : sessions(std::make_shared<ManagerSessions>()) {}

TranscodingRequestHandler::Factory::Factory(SessionsPtr sessions) : sessions(std::move(sessions)) {}

// The caller owns the returned handler; nullptr means the path is not served here. The tests cover
// the same kinds of path as handleRequestInternal, so a new kind has to be added in both places.
Poco::Net::HTTPRequestHandler* TranscodingRequestHandler::Factory::createRequestHandler(const HTTPServerRequest& request)
{
    const String uri(request.getURI());
    if (beginsWith(uri, kEnableCellularStreamPath) || beginsWith(uri, kDisableCellularStreamPath) ||
        isPlaylistRequest(uri) || isSegmentRequest(uri) || isKeepRequest(uri))
        return new TranscodingRequestHandler(sessions);
    return nullptr;
}

TranscodingRequestHandler::TranscodingRequestHandler(SessionsPtr sessions) : sessions(std::move(sessions)) {}

TranscodingRequestHandler::~TranscodingRequestHandler() = default;

bool TranscodingRequestHandler::requiresSecureConnection(const HTTPServerRequest&)
{
    return false;
}

bool TranscodingRequestHandler::isPlaylistRequest(const String& uri)
{
    return strictlyBeginsWith(uri, livePlaylistPathPrefix());
}

bool TranscodingRequestHandler::isSegmentRequest(const String& uri)
{
    return strictlyBeginsWith(uri, liveSegmentPathPrefix());
}

bool TranscodingRequestHandler::isKeepRequest(const String& uri)
{
    return strictlyBeginsWith(uri, liveKeepPathPrefix());
}

// Looks at the last two path components and ignores what precedes them: ".../abc.x/video.m3u8"
// gives session "abc", playlist "video" and extension "m3u8". With a single component the session
// stays empty.
TranscodingRequestHandler::PlaylistUrl TranscodingRequestHandler::parsePlaylistUrl(const String& uri)
{
    const auto baseName = [](const std::string& component) {
        // Cuts at the last dot, so "a.b.m3u8" becomes "a.b" and a name without a dot stays whole.
        const auto dot = component.rfind('.');
        return dot == std::string::npos ? component : component.substr(0, dot);
    };
    const std::string& text = uri.str();
    const auto lastSlash = text.rfind('/');
    const std::string last = lastSlash == std::string::npos ? text : text.substr(lastSlash + 1);
    std::string before;
    if (lastSlash != std::string::npos && lastSlash > 0) {
        const auto previousSlash = text.rfind('/', lastSlash - 1);
        const auto start = previousSlash == std::string::npos ? 0 : previousSlash + 1;
        before = text.substr(start, lastSlash - start);
    }
    PlaylistUrl url;
    const auto dot = last.rfind('.');
    url.playlist = baseName(last);
    url.extension = dot == std::string::npos ? std::string() : last.substr(dot + 1);
    url.sessionId = baseName(before);
    return url;
}

// Expects a path that passed isSegmentRequest, since the prefix is cut off by length alone. A rest
// of "s1/video/segment12.ts" gives session "s1", playlist "video", index 12 and extension "ts". On
// false, url is left as it was.
bool TranscodingRequestHandler::parseSegmentUrl(const String& uri, SegmentUrl& url)
{
    const String rest = uri.substr(liveSegmentPathPrefix().length());
    const Foundation::Vector<String> parts = rest.split('/');
    if (parts->size() != 3)
        return false;
    // -1 marks a file name that could not be read, so it can't also be returned as an index.
    std::int32_t index = -1;
    String extension;
    parseSegmentFileName(parts[2], index, extension);
    if (index == -1)
        return false;
    url.sessionId = parts[0];
    url.playlist = parts[1];
    url.index = index;
    url.extension = extension;
    return true;
}

void TranscodingRequestHandler::parseSegmentFileName(const String& text, std::int32_t& index, String& extension)
{
    // The number runs up to the first dot and the extension up to the next one: "segment7.ts"
    // gives 7 and "ts". The pattern is built once and shared by all calls.
    static const std::regex pattern("segment([^\\.]+)\\.([^\\.]+)");
    std::smatch match;
    index = -1;
    if (!std::regex_search(text.str(), match, pattern))
        return;
    extension = match[2].str();
    // Text that is not a number falls back to -1, the same result as a name that does not match at
    // all.
    index = String(match[1].str()).toInt(-1);
}

String TranscodingRequestHandler::parseKeepUrl(const String& uri)
{
    return uri.substr(liveKeepPathPrefix().length());
}

String TranscodingRequestHandler::contentTypeForExtension(const String& extension)
{
    // Lower-casing lets "TS" find the "ts" entry; an extension outside the table gets the general
    // binary type.
    const String lower = extension.toLowerCase();
    static const struct
    {
        const char* extension;
        const char* contentType;
    } types[] = {
        {"m3u8", "application/x-mpegURL"}, {"ts", "video/MP2T"}, {"aac", "audio/x-aac"},   {"ac3", "audio/ac3"},
        {"vtt", "text/vtt"},               {"mp4", "video/mp4"}, {"mkv", "video/x-matroska"},
    };
    for (const auto& type : types) {
        if (lower == type.extension)
            return type.contentType;
    }
    return "application/octet-stream";
}

void TranscodingRequestHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response, bool)
{
    // The handlers are order-sensitive: IOException derives from Poco::Exception, which derives
    // from std::exception, so the narrow one must come first to stay silent. Network exceptions
    // are IOExceptions too. No reply is attempted here, because the header may already be out.
    try {
        handleRequestInternal(request, response);
    } catch (const Poco::IOException&) {
        // The client went away or a write failed: nothing more to say to it.
    } catch (const Poco::Exception& e) {
        OMBRIK_LOG(Warning, "Received Exception: %s", e.displayText().c_str());
    } catch (const std::exception& e) {
        OMBRIK_LOG(Warning, "Received Exception: %s", e.what());
    } catch (...) {
        OMBRIK_LOG(Warning, "Unknown exception occured");
    }
}

void TranscodingRequestHandler::handleRequestInternal(HTTPServerRequest& request, HTTPServerResponse& response)
{
    const String uri(request.getURI());
    OMBRIK_LOG(Trace, "LiveTranscoding::handleRequest(%s)", escaped(uri).c_str());
    if (beginsWith(uri, kDisableCellularStreamPath))
        handleCellularToggle(response, true);
    else if (beginsWith(uri, kEnableCellularStreamPath))
        handleCellularToggle(response, false);
    else if (isPlaylistRequest(uri))
        handlePlaylistRequest(request, response);
    else if (isSegmentRequest(uri))
        handleSegmentRequest(request, response);
    else if (isKeepRequest(uri))
        handleKeepRequest(request, response);
}

void TranscodingRequestHandler::handleCellularToggle(HTTPServerResponse& response, bool disable)
{
    // The setting is changed before the reply is written, so if setValue throws, the client is not
    // told that the switch worked.
    TranscodingPreferences::instance().setValue(TranscodingPreferences::kDisableCellularStream, PreferenceValue(disable));
    const std::string body = disable ? "Disabled" : "Enabled";
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.sendBuffer(body.data(), body.size());
}

void TranscodingRequestHandler::handlePlaylistRequest(HTTPServerRequest& request, HTTPServerResponse& response)
{
    const PlaylistUrl url = parsePlaylistUrl(String(request.getURI()));
    const TopologyVector topologies = sessions->getTopologies(url.sessionId);
    if (topologies->empty()) {
        OMBRIK_LOG(Warning, "Request for Playlist '%s' - transcoding session %s not found ", escaped(url.playlist).c_str(),
                   escaped(url.sessionId).c_str());
        sendEmpty(response, HTTPResponse::HTTP_NOT_FOUND);
        return;
    }

    const String userAgent(request.get("User-Agent"));
    PlaylistWriter writer(url.sessionId, topologies, sessions->getEncryptionState(url.sessionId));
    // The text is completed in memory first: Content-Length needs the compressed size, and an
    // exception while writing then leaves the response unsent.
    std::ostringstream text;
    writer.writePlaylist(url.playlist, text, userAgent, sessions->getDuration(url.sessionId));

    std::ostringstream compressed;
    {
        // Level 9 is zlib's strongest compression. close writes the gzip trailer, so it must run
        // before the compressed text is read.
        Poco::DeflatingOutputStream deflater(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP, 9);
        deflater << text.str();
        deflater.close();
    }
    const std::string body = compressed.str();

    response.set("Content-Encoding", "gzip");
    // Lets web players loaded from another origin read the playlist.
    response.set("Access-Control-Allow-Origin", "*");
    response.setContentType(contentTypeForExtension(url.extension).str());
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    OMBRIK_LOG(Info, "Request for Playlist '%s' - returning %i bytes (%i uncompressed)", escaped(url.playlist).c_str(),
               static_cast<int>(body.size()), static_cast<int>(text.str().size()));
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.sendBuffer(body.data(), body.size());
}

void TranscodingRequestHandler::handleSegmentRequest(HTTPServerRequest& request, HTTPServerResponse& response)
{
    SegmentUrl url;
    if (!parseSegmentUrl(String(request.getURI()), url))
        return;
    const String userAgent(request.get("User-Agent"));
    const std::string name = padded(url.playlist);
    // Indexes count from 0 (the header segment of an I-frame playlist is a large positive
    // one); a negative one would position a transcoder before the start of the item.
    if (url.index < 0) {
        OMBRIK_LOG(Warning, "Request for Segment %i of %s - no such index", url.index, name.c_str());
        sendEmpty(response, HTTPResponse::HTTP_NOT_FOUND);
        return;
    }
    // An I-frame index past the item would re-position its transcoder for nothing, and a
    // client asking again and again would keep it seeking.
    AutoPtr<LiveTopology> topology;
    // Takes the first topology that has the playlist, skipping null entries. If there is none,
    // topology stays null, the I-frame bound does not apply and getSegment decides.
    for (const AutoPtr<LiveTopology>& candidate : sessions->getTopologies(url.sessionId)) {
        if (candidate && candidate->getPlaylist(url.playlist)) {
            topology = candidate;
            break;
        }
    }
    // With a last listed index of 99, index 99 goes on and 100 gets a 404. The header segment is
    // exempt, as its large index is not part of that count.
    if (topology && topology->getType() == LiveTopology::eIFrame && url.index != Segment::headerSegmentIndex &&
        url.index > PlaylistWriter::lastListedIndex(*topology)) {
        OMBRIK_LOG(Warning, "Request for Segment %i of %s - no such index", url.index, name.c_str());
        sendEmpty(response, HTTPResponse::HTTP_NOT_FOUND);
        return;
    }
    // A simple playlist's segment is the whole stream from its start time on: it is bounded
    // by its silence, not by its length.
    const bool continuous = topology && topology->getType() == LiveTopology::eSimple;
    if (userAgent.contains("Apple TV"))
        sessions->preventSleep(url.sessionId);

    OMBRIK_LOG(Info, "Request for Segment %4i of %s - waiting for data", url.index, name.c_str());
    // A null segment has two meanings, told apart by hasError: a failed session is answered with
    // 500, an unknown segment with 404.
    const AutoPtr<Segment> segment = sessions->getSegment(url.sessionId, url.playlist, url.index, userAgent);
    if (!segment) {
        if (sessions->hasError(url.sessionId)) {
            handleTranscodingError(response);
        } else {
            OMBRIK_LOG(Warning, "Segment %4i of %s for transcoding session %s not found", url.index, name.c_str(),
                       escaped(url.sessionId).c_str());
            sendEmpty(response, HTTPResponse::HTTP_NOT_FOUND);
        }
        return;
    }

    // A send timeout of zero means no limit, so a client that reads slowly or pauses blocks the
    // write instead of making it fail.
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (impl)
        impl->socket().setSendTimeout(Poco::Timespan(0));
    Poco::Stopwatch stopwatch;
    stopwatch.start();
    // Stopwatch counts microseconds, so dividing by 1000 gives milliseconds: 2500000 becomes 2500.
    const auto elapsed = [&stopwatch] { return static_cast<int>(stopwatch.elapsed() / 1000); };
    // Measures the time since data last arrived, while the other stopwatch runs over the whole
    // request.
    Poco::Stopwatch silence;
    silence.start();

    // Declared before the cipher stream, so on an early return that stream is destroyed first and
    // the connection is shut down after it.
    IncompleteBodyGuard guard(request);
    // chunked is the response stream; body is where segment data goes, either chunked itself or
    // the cipher stream on top of it. A null body also means that the header is not sent yet.
    std::ostream* chunked = nullptr;
    std::ostream* body = nullptr;
    std::unique_ptr<Poco::Crypto::CryptoOutputStream> encrypting;
    std::uint64_t offset = 0;
    for (;;) {
        // A failed write sets the stream's state, so it is checked before the next data is
        // fetched. Both streams are tested, since the cipher stream can look fine after the one
        // below it has failed.
        if (body && (!*body || !*chunked))
            return;
        std::int32_t status = Segment::statusMoreData;
        // Asks for what follows the bytes already taken: after chunks of 4096 and 1000 bytes the
        // next call starts at 5096. status reports whether more is to come.
        const Foundation::Buffer chunk = segment->getDataFromOffset(offset, status);
        offset += chunk.getSize();
        if (chunk.getSize() > 0)
            silence.restart();

        // Checked on a timeout, when no data is there whose write would reveal a lost client.
        if (status == Segment::statusTimedOut && isClientDisconnected(request))
            return;
        // Before the header a failure becomes a 500. Afterwards the status can't be changed, so
        // the return leaves the armed guard to cut the connection.
        if (sessions->hasError(url.sessionId) || segment->hasFailed()) {
            if (!body)
                handleTranscodingError(response);
            return;
        }

        // A cancelled segment (the transcoder moved elsewhere) or one that does not come
        // within the bound is never answered as a whole one: before the header the client is
        // told to ask again, after it the guard closes the connection without the last
        // chunk, so that the client sees a failed fetch.
        const long waited = continuous ? static_cast<long>(silence.elapsed() / 1000) : elapsed();
        // Suppose the bound is 30000 ms: an ordinary segment unfinished after that time is overdue
        // even if data still arrives, a continuous one only after 30000 ms without data. A
        // finished segment is not overdue, however late it came.
        const bool overdue = status != Segment::statusFinished && waited >= timing().segmentWaitMilliseconds;
        if (segment->isCancelled() || overdue) {
            OMBRIK_LOG(Debug, "Request for Segment %4i of %s - %s, took %ims", url.index, name.c_str(),
                       overdue ? "not ready in time" : "cancelled", elapsed());
            if (!body)
                sendRetryLater(response);
            return;
        }
        if (status == Segment::statusFinished) {
            // An empty segment is held back for the pause and then still answered with 200, not
            // with an error.
            if (offset == 0) {
                OMBRIK_LOG(Debug, "Request for Segment %4i of %s - got zero length segment, took %ims", url.index,
                           name.c_str(), elapsed());
                Poco::Thread::sleep(timing().zeroLengthPauseMilliseconds);
            } else {
                OMBRIK_LOG(Info, "Request for Segment %4i of %s - got %i bytes, took %ims", url.index, name.c_str(),
                           static_cast<int>(offset), elapsed());
            }
        }

        // The first pass to get this far sends the header, even if its chunk is empty. All checks
        // that may pick another status therefore have to stay above.
        if (!body) {
            response.setChunkedTransferEncoding(true);
            response.set("Access-Control-Allow-Origin", "*");
            response.setContentType(contentTypeForExtension(url.extension).str());
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
            chunked = &response.send();
            body = chunked;
            // From here on, each return before disarm cuts the connection.
            guard.arm();
            // The cipher stream is made once and kept for the whole segment, because its state
            // carries over from one chunk to the next.
            if (sessions->isEncrypted(url.sessionId, url.playlist)) {
                if (const AutoPtr<EncryptionState> encryption = sessions->getEncryptionState(url.sessionId)) {
                    encrypting =
                        std::make_unique<Poco::Crypto::CryptoOutputStream>(*chunked, encryption->createEncryptor(), 8192);
                    body = encrypting.get();
                }
            }
        }

        const Segment::Bytes& bytes = chunk.getBytes();
        body->write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        // Flushing the cipher stream passes its output to chunked, which needs its own flush to
        // send it to the client without waiting for more data.
        body->flush();
        if (encrypting)
            chunked->flush();

        if (status == Segment::statusFinished) {
            if (encrypting) {
                // Writes the last, padded block.
                encrypting->close();
                // body still points to the stream freed here, so from now on only chunked may be
                // used.
                encrypting.reset();
                chunked->flush();
            }
            // The last flush can fail too; the guard then stays armed and the segment is not
            // reported as delivered.
            if (!*chunked)
                return;
            // Disarmed before scheduling, so an exception from the run loop can't cut off a body
            // that is already complete.
            guard.disarm();
            scheduleDelivered(url.sessionId, segment);
            return;
        }
    }
}

void TranscodingRequestHandler::handleKeepRequest(HTTPServerRequest& request, HTTPServerResponse& response)
{
    const String sessionId = parseKeepUrl(String(request.getURI()));
    if (sessions->keepOpen(sessionId))
        OMBRIK_LOG(Info, "Keeping session '%s' open", escaped(sessionId).c_str());
    else
        OMBRIK_LOG(Info, "Session '%s' not found, can't keep it open", escaped(sessionId).c_str());
    // The reply is 200 whether or not the session exists; the log alone shows the difference.
    sendEmpty(response, HTTPResponse::HTTP_OK);
}

void TranscodingRequestHandler::handleTranscodingError(HTTPServerResponse& response)
{
    OMBRIK_LOG(Info, "Handling transcoding error - sending response");
    sendEmpty(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
}

// Used for a cancelled or late segment while no header is out: 503 with Retry-After asks the
// client to try again in one second.
void TranscodingRequestHandler::sendRetryLater(HTTPServerResponse& response)
{
    response.set("Retry-After", "1");
    sendEmpty(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
}

// Must run before any header is sent. The explicit length of 0 tells the client that no body
// follows, so it does not wait for one.
void TranscodingRequestHandler::sendEmpty(HTTPServerResponse& response, HTTPResponse::HTTPStatus status)
{
    response.setStatusAndReason(status);
    response.setContentLength(0);
    response.send();
}

bool TranscodingRequestHandler::isClientDisconnected(HTTPServerRequest& request)
{
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl)
        return false;
    Poco::Net::StreamSocket& socket = impl->socket();
    try {
        // Timespan takes microseconds, so 50 ms becomes 50000. The poll may block for that long.
        const Poco::Timespan wait(static_cast<long>(timing().disconnectPollMilliseconds) * 1000);
        // A closed connection shows up as readable with no bytes to read. Readable with bytes
        // waiting, such as a next request, counts as connected, and so does a poll that runs out.
        // A socket error counts as disconnected.
        return socket.poll(wait, Poco::Net::Socket::SELECT_READ) && socket.available() == 0;
    } catch (const Poco::Exception&) {
        return true;
    }
}

void TranscodingRequestHandler::scheduleDelivered(const String& sessionId, const AutoPtr<Segment>& segment)
{
    // The notice gets the sessions rather than this handler, which may not live until the delay is
    // over. The callback holds its own reference to the notice, as the local one ends with this
    // method.
    AutoPtr<DeliveryNotice> notice(new DeliveryNotice(sessions, sessionId, segment));
    Foundation::RunLoop::instance().schedule(
        Foundation::Callback<void>(notice.get(), &DeliveryNotice::deliver, Foundation::ReferenceOwnershipPolicy<DeliveryNotice>(),
                                   Foundation::DoNothingOwnershipPolicy<DeliveryNotice>()),
        timing().deliveredNoticeMilliseconds);
}

} // namespace Ombrik::Talveen::Transcoding
