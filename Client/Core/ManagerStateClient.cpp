/*
 * Keeps a merged copy of the JSON state that a local server streams, and passes it to registered
 * handlers. A worker thread alternates between connecting and reading: a connection attempt sends
 * the request and checks the reply header, then the reader takes the chunks apart by hand,
 * inflates them, parses each result and merges its members. Between rounds the thread sleeps on an
 * event that a stop request can signal. Callers share the session, the handlers and the state with
 * it under a recursive mutex, while an atomic flag tells it to stop. Host, port and delay are set
 * before the thread starts and belong to it afterwards.
 */
#include "Client/Core/ManagerStateClient.h"

#include "Client/Core/LocalSession.h"
#include "Client/Core/ManagerStateChangedHandler.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/State/ItemMappings.h"
#include "Server/Core/State/LiveTranscodingSessions.h"
#include "Server/Core/State/ManagerStateSessions.h"
#include "Server/Core/State/ServerStateItem.h"
#include "Server/Foundation/BoundedJsonReader.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <mutex>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::ManagerStateClient, "client.managerState")

namespace Ombrik::Talveen::Networking {

namespace {

// The published item classes, by their raw names, in the factory through which the user
// interface turns the state back into items. It lives beside the client, which every user of
// the state links.
struct ItemClassRegistration
{
    ItemClassRegistration()
    {
        try
        {
            // This runs while the program's static objects are built, where an exception leaving
            // the constructor would terminate the process.
            Model::ManagerStateItem::registerClass<PortMapping::PortMappingState>();
            Model::ManagerStateItem::registerClass<Network::ServerStateItem>();
            Model::ManagerStateItem::registerClass<Network::ManagerStateSessions>();
            Model::ManagerStateItem::registerClass<Network::LiveTranscodingSessions>();
            Model::ManagerStateItem::registerClass<Network::ItemMappings>();
        }
        catch (const Poco::Exception&)
        {
            // A name registered earlier keeps its class.
        }
    }
} itemClassRegistration;

// The timings are shared by all clients and handed out as copies. A change takes effect the next
// time a client asks for them, not in a wait already begun.
std::mutex timingsMutex;
ManagerStateClient::Timings currentTimings;

// One zlib stream (RFC 1950, 15-bit window) for the whole connection, inflated into a text
// buffer that one update may fill up to kMaxUpdateBytes.
class Inflater
{
public:
    Inflater()
    {
        // With plain 15 window bits zlib expects its own header and trailer, not those of gzip. If
        // this throws, the destructor does not run, and there is nothing to end.
        if (inflateInit2(&stream, 15) != Z_OK)
            throw Poco::RuntimeException("Cannot create the inflater");
    }
    // zlib's internal state belongs to this one z_stream; a copy would end it twice.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() { inflateEnd(&stream); }

    void write(const char* data, std::size_t length)
    {
        // The cast only satisfies zlib's non-const pointer type; inflate does not write to its
        // input. The pointer is not needed after the call, because inflateInput uses up the input
        // or throws.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(length);
        inflateInput();
    }

    // Takes out what the input so far decompresses to.
    void flush()
    {
        // When nothing is pending, inflate reports Z_BUF_ERROR, which inflateInput takes as the
        // normal end of its work.
        stream.next_in = nullptr;
        stream.avail_in = 0;
        inflateInput();
    }

    // Handed out for changing: the caller must clear it after each update, or the size limit would
    // count the whole connection.
    std::string& text() { return buffer; }

private:
    void inflateInput()
    {
        char out[16384];
        for (;;)
        {
            // Once the stream has ended, a call without input is harmless, but further bytes are
            // an error. The loop comes back here after Z_STREAM_END to catch bytes left over in
            // the same block.
            if (ended)
            {
                if (stream.avail_in > 0)
                    throw Poco::DataFormatException("Data after the end of the compressed stream");
                return;
            }
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = sizeof out;
            const int result = ::inflate(&stream, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible. Other results, a request for a
            // preset dictionary included, end the connection through the exception.
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                throw Poco::DataFormatException("Corrupt compressed stream", stream.msg ? stream.msg : "");
            const std::size_t produced = sizeof out - stream.avail_out;
            // Tested before appending, so the buffer never passes 16777216 bytes. With 16777000
            // bytes held, another 500 would make 16777500 and throw. A small chunk can expand
            // enormously, so limiting the compressed size would not be enough.
            if (buffer.size() + produced > ManagerStateClient::kMaxUpdateBytes)
                throw Poco::DataFormatException("An update decompresses to more than 16 MiB");
            buffer.append(out, produced);
            if (result == Z_STREAM_END)
                ended = true;
            // Output space left over means the input is used up.
            else if (stream.avail_out != 0)
                return;
        }
    }

    // Zeroed because inflateInit2 reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream stream{};
    std::string buffer;
    bool ended = false;
};

bool isWhiteSpace(int byte)
{
    // Fixed characters instead of the locale's; the -1 of a failed read matches none of them.
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

// The state as the log shows it: the server pin masked.
std::string loggedText(const Json::Value& update)
{
    const Json::Value& item = update["ServerStateItem"];
    if (item.isObject() && item.isMember("Pin") && !item["Pin"].asString().empty())
    {
        // The mask goes into a copy, since the update itself is merged into the state afterwards
        // and must keep its pin.
        Json::Value masked = update;
        masked["ServerStateItem"]["Pin"] = "****";
        return Foundation::CompactJsonWriter::write(masked).str();
    }
    return Foundation::CompactJsonWriter::write(update).str();
}

// Gives 0 for a version that is missing, not a number or too large for 64 bits, which makes the
// caller skip the update. A member of 7 gives 7, while 1e30 makes asInt64 throw and gives 0.
Poco::Int64 versionOf(const Json::Value& update)
{
    const Json::Value& version = update["ManagerStateVersion"];
    try
    {
        if (version.isNumeric())
            return version.asInt64();
    }
    catch (const Json::Exception&)
    {
    }
    return 0;
}

} // namespace

void ManagerStateClient::setTimings(const Timings& timings)
{
    std::lock_guard<std::mutex> lock(timingsMutex);
    currentTimings = timings;
}

ManagerStateClient::Timings ManagerStateClient::timings()
{
    std::lock_guard<std::mutex> lock(timingsMutex);
    return currentTimings;
}

ManagerStateClient::ManagerStateClient() = default;

ManagerStateClient::~ManagerStateClient()
{
    disconnect();
}

void ManagerStateClient::addHandler(ManagerStateChangedHandler* handler)
{
    Poco::Mutex::ScopedLock lock(mutex);
    // A handler added twice is called twice.
    handlers.push_back(handler);
}

void ManagerStateClient::removeHandler(ManagerStateChangedHandler* handler)
{
    // Taking the mutex means that, for a caller on another thread, no notification to this handler
    // is running or will start once the method returns.
    Poco::Mutex::ScopedLock lock(mutex);
    handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
}

bool ManagerStateClient::connect(const std::string& newHost, int newFirstPort)
{
    // Ends and joins an earlier thread, because assigning to a std::thread that is still joinable
    // terminates the process.
    disconnect();
    Poco::Mutex::ScopedLock lock(mutex);
    host = newHost;
    firstPort = newFirstPort;
    port = newFirstPort;
    // Four failures are used up without moving on, so the first port gets five attempts before the
    // walk begins.
    retries = 4;
    delay = timings().firstDelayMilliseconds;
    // disconnect leaves the event set when no thread was waiting for it; without the reset the
    // first delay would be skipped. The state is not cleared, so members from an earlier
    // connection remain.
    stopEvent.reset();
    stopping = false;
    thread = std::thread([this] { run(); });
    return true;
}

bool ManagerStateClient::disconnect()
{
    std::shared_ptr<LocalSession> current;
    {
        Poco::Mutex::ScopedLock lock(mutex);
        // Set before the event, so that a thread woken by it finds the flag and leaves its loop.
        stopping = true;
        stopEvent.set();
        if (thread.joinable() && thread.get_id() == std::this_thread::get_id())
        {
            OMBRIK_LOG(Debug, "disconnect() from a handler: the thread ends when the handler returns");
            return false;
        }
        // Copied under the mutex under which connectInternal stores its session and then checks
        // stopping. Either the session is seen and aborted here, or the worker sees the flag
        // before it opens the connection.
        current = session;
        if (current)
            current->abort();
        else
            OMBRIK_LOG(Debug, "disconnect() finished, no client session is running");
    }
    // Joined without the mutex, which the worker may still need to notify its handlers.
    if (thread.joinable())
        thread.join();
    Poco::Mutex::ScopedLock lock(mutex);
    session.reset();
    return current != nullptr;
}

void ManagerStateClient::run()
{
    while (!stopping)
    {
        if (connectInternal())
        {
            OMBRIK_LOG(Info, "Successfully connected to the server");
            // Applies to the wait after this connection is lost, and stays in force until a wrap
            // of the port walk replaces it.
            delay = timings().connectedDelayMilliseconds;
            {
                // The mutex is recursive, so a handler can call disconnect from within its
                // notification.
                Poco::Mutex::ScopedLock lock(mutex);
                for (ManagerStateChangedHandler* handler : handlers)
                    handler->onConnectionEstablished(*this);
            }
            bool withError = false;
            if (handleConnection())
            {
                OMBRIK_LOG(Debug, "Connection has been gracefuly closed");
            }
            else
            {
                OMBRIK_LOG(Error, "Connection has been interrupted");
                withError = true;
            }
            // The lock ends with this branch, before the wait below, so that disconnect can get in
            // while the thread sleeps.
            Poco::Mutex::ScopedLock lock(mutex);
            for (ManagerStateChangedHandler* handler : handlers)
                handler->onConnectionClosed(*this, withError);
        }
        else
        {
            OMBRIK_LOG(Info, "Unable to make connection to the manager state server");
            generateNextPort();
            OMBRIK_LOG(Info, "Repeating connection attempt in %ld ms", delay);
        }
        // Serves as the pause between attempts and as the wake-up for a stop. Its result only
        // picks the log line; the loop condition decides whether to go on.
        if (stopEvent.tryWait(delay))
            OMBRIK_LOG(Debug, "Connection stopped by external event. Stopping thread");
        else
            OMBRIK_LOG(Info, "Reconnection timeout expired. Repeating connection attempt (%s)", "Timeout");
    }
}

int ManagerStateClient::attemptPort() const
{
    const int running = Network::LocalServer::runningPort();
    // A server in this process wins over the walk. Failures still advance port, but that matters
    // only when no such server is running.
    return running > 0 ? running : port;
}

void ManagerStateClient::generateNextPort()
{
    // Starting from 45601 with four retries, failures one to four keep the port and the fifth
    // moves to 45602. Later failures go up one by one to 45611; the next gives 45612, which wraps
    // to 45601 and sets the longer delay. The retries are not refilled, so from then on each port
    // gets one attempt per round.
    if (retries > 0)
        --retries;
    else
        ++port;
    if (port > firstPort + kWalkedPorts)
    {
        port = firstPort;
        delay = timings().wrappedDelayMilliseconds;
    }
    OMBRIK_LOG(Debug, "generateNextPort(): new port number is %d", port);
}

bool ManagerStateClient::connectInternal()
{
    const int target = attemptPort();
    OMBRIK_LOG(Debug, "======================================");
    OMBRIK_LOG(Debug, "Attempting connection to:\n%s:%d", host.c_str(), target);
    OMBRIK_LOG(Debug, "======================================");
    const Timings waits = timings();
    // Each attempt needs a new session, because an aborted one cannot be opened again.
    std::shared_ptr<LocalSession> attempt = std::make_shared<LocalSession>();
    try
    {
        const bool secure = Core::InfoUtil::instance().isSecureConnectionEnabled();
        {
            Poco::Mutex::ScopedLock lock(mutex);
            OMBRIK_LOG(Debug, "protocol: %s", secure ? "https" : "http");
            // Published before the blocking open, so that disconnect can abort a connection
            // attempt under way.
            session = attempt;
            if (stopping)
                return false;
        }
        // Checked before the cast to 16 bits, which would turn 65536 into 0.
        if (target <= 0 || target > 65535)
            throw Poco::InvalidArgumentException("Port out of range");
        const Poco::Timestamp deadline = Poco::Timestamp() + waits.connectTimeout.totalMicroseconds();
        // The timeout limits single waits, while the deadline limits connecting, handshake and
        // header together: a server sending one byte every few seconds would satisfy the first but
        // not the second.
        attempt->open(host, static_cast<Poco::UInt16>(target), secure, waits.connectTimeout, deadline);
        Poco::Net::HTTPClientSession& http = attempt->http();
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/managerState", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(host, static_cast<Poco::UInt16>(target));
        request.setKeepAlive(true);
        http.sendRequest(request).flush();
        Poco::Net::HTTPResponse response;
        http.receiveResponse(response);
        // An abort can look like an ordinary end of input to the header parser, so a header that
        // seems complete is not taken as proof of success.
        if (attempt->aborted())
            throw Poco::TimeoutException("No reply header in time");
        // Must happen before the body is read, which has no end and would otherwise be cut off at
        // the deadline.
        attempt->clearDeadline();
        OMBRIK_LOG(Log, "HTTP status        : %d %s", static_cast<int>(response.getStatus()),
                   Logging::escapeControlCharacters(response.getReason()).c_str());
        OMBRIK_LOG(Log, "HTTP content type  : %s", Logging::escapeControlCharacters(response.getContentType()).c_str());
        OMBRIK_LOG(Log, "HTTP content length: %lld", static_cast<long long>(response.getContentLength64()));
        OMBRIK_LOG(Log, "HTTP version       : %s", Logging::escapeControlCharacters(response.getVersion()).c_str());
        OMBRIK_LOG(Log, "Transfer encoding  : %s", Logging::escapeControlCharacters(response.getTransferEncoding()).c_str());
        // Throws when the header is absent, which ends in the general Poco handler below and
        // counts as a failed attempt. The status is only logged; this header decides.
        const std::string& encoding = response.get("Content-Encoding");
        if (encoding == "gzip")
        {
            // The connect timeouts served until here. From now on the receive timeout limits the
            // silence between bytes, which keepalive chunks interrupt.
            http.socket().setReceiveTimeout(waits.receiveTimeout);
            http.socket().setSendTimeout(waits.sendTimeout);
            return true;
        }
        OMBRIK_LOG(Error, "Wrong content encoding (%s)! Gzip compressed stream was expected.",
                   Logging::escapeControlCharacters(encoding).c_str());
    }
    catch (const Poco::Net::ConnectionRefusedException& exc)
    {
        // Caught ahead of its base class and logged more quietly, as a closed port is ordinary
        // while the ports are walked.
        OMBRIK_LOG(Info, "Connection refused on port %i: %s", target, exc.displayText().c_str());
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Error while retrieving Manager State: %s",
                   Logging::escapeControlCharacters(exc.displayText()).c_str());
    }
    catch (const std::exception& exc)
    {
        OMBRIK_LOG(Error, "Error while retrieving Manager State: %s", Logging::escapeControlCharacters(exc.what()).c_str());
    }
    return false;
}

bool ManagerStateClient::handleConnection()
{
    std::shared_ptr<LocalSession> connection;
    {
        Poco::Mutex::ScopedLock lock(mutex);
        // The copy keeps the session alive during blocking reads, which therefore run without the
        // mutex.
        connection = session;
    }
    if (!connection)
        return false;
    // A failure that a requested stop caused (the aborted connection) ends the loop cleanly.
    auto failed = [this](const char* line) {
        if (stopping)
            return true;
        OMBRIK_LOG(Error, "%s", line);
        return false;
    };
    try
    {
        // One inflater serves the whole connection, because later chunks may refer back to earlier
        // data; a new connection starts with a new one.
        Inflater inflater;
        std::vector<char> block(4096);
        for (;;)
        {
            if (stopping)
                break;
            const long size = readChunkSize(*connection);
            // An abort makes the size read fail, so the flag is checked before that failure is
            // judged.
            if (stopping)
                break;
            if (size < 0)
                return failed("handleConnection(): failed to read chunk size");
            long remaining = size;
            bool keepAlive = false;
            while (remaining > 0)
            {
                // Long chunks come in blocks: 10000 bytes are read as 4096, 4096 and 1808.
                const int n = readBytes(*connection, block.data(), static_cast<int>(std::min<long>(remaining, 4096)));
                if (n <= 0)
                    return failed("handleConnection(): failed to read chunk data");
                // A chunk of a single space is no compressed data and must not reach the inflater,
                // where it would corrupt the stream. The line break after it is skipped by the
                // next readChunkSize.
                if (size == 1 && block[0] == ' ')
                {
                    OMBRIK_LOG(Log, "keepalive chunk received");
                    keepAlive = true;
                    break;
                }
                inflater.write(block.data(), static_cast<std::size_t>(n));
                remaining -= n;
            }
            if (keepAlive)
                continue;
            try
            {
                inflater.flush();
            }
            catch (const Poco::IOException& exc)
            {
                OMBRIK_LOG(Error, "Exception while flushing the stream (%s)",
                           Logging::escapeControlCharacters(exc.displayText()).c_str());
                return false;
            }
            std::string& text = inflater.text();
            // A chunk of size 0 also ends up here and the loop reads on; the end of the connection
            // then shows as a failed size.
            if (text.empty())
                continue;
            Json::Value update;
            // The text is parsed after each chunk, so a chunk that yields text must complete a
            // whole JSON document.
            if (!Foundation::BoundedJsonReader::parse(text.data(), text.data() + text.size(), update))
                return failed("Error parsing json stream!");
            // Cleared before the checks below, whose continue would otherwise leave old text in
            // front of the next update.
            text.clear();
            if (!update.isObject() || update.empty())
            {
                OMBRIK_LOG(Debug, "Empty chunk received");
                continue;
            }
            OMBRIK_LOG(Log, "Received data:\n%s", loggedText(update).c_str());
            if (versionOf(update) == 0)
            {
                OMBRIK_LOG(Error, "Can't find ManagerStateVersion in the received Json object");
                continue;
            }
            Poco::Mutex::ScopedLock lock(mutex);
            for (const std::string& name : update.getMemberNames())
            {
                // The limit holds back new names only; members already in the state are still
                // updated when it is full.
                if (!state.isMember(name) && state.size() >= kMaxStateMembers)
                {
                    OMBRIK_LOG(Warning, "State member dropped, the state holds %u already",
                               static_cast<unsigned>(kMaxStateMembers));
                    continue;
                }
                // Swapping avoids copying large values. The update is left with the old ones and
                // is discarded.
                state[name].swap(update[name]);
            }
            for (ManagerStateChangedHandler* handler : handlers)
                handler->onManagerStateChanged(*this, state);
        }
    }
    catch (const Poco::Exception& exc)
    {
        // Corrupt compressed data arrives here as well. The stream cannot be resumed after it, so
        // the connection is given up, unless a stop was requested.
        if (stopping)
            return true;
        OMBRIK_LOG(Warning, "Caught exception: %s", Logging::escapeControlCharacters(exc.displayText()).c_str());
        return false;
    }
    OMBRIK_LOG(Debug, "handleConnection() finished");
    return true;
}

// Reads one size line and leaves the connection at the first data byte. From "\r\n1a\r\n" it skips
// the line break left by the previous chunk, collects "1a", skips to the line feed and returns 26.
// Each failure gives -1.
long ManagerStateClient::readChunkSize(LocalSession& connection)
{
    // Between chunks stands one line break; a long run of white space is no chunk size.
    constexpr int kMaxWhiteSpace = 64;
    constexpr int kMaxDigits = 8;
    constexpr int kMaxLineRest = 4096;
    int byte = readByte(connection);
    for (int skipped = 0; byte >= 0 && isWhiteSpace(byte); ++skipped)
    {
        if (skipped >= kMaxWhiteSpace)
            return -1;
        byte = readByte(connection);
    }
    std::string digits;
    while (byte >= 0 && std::isxdigit(byte))
    {
        // Bounds the length before conversion; the value itself is checked at the end.
        if (digits.size() >= kMaxDigits)
            return -1;
        digits.push_back(static_cast<char>(byte));
        byte = readByte(connection);
    }
    // Chunk extensions up to the line feed are ignored.
    for (int skipped = 0; byte >= 0 && byte != '\n'; ++skipped)
    {
        if (skipped >= kMaxLineRest)
            return -1;
        byte = readByte(connection);
    }
    if (digits.empty())
        return -1;
    const long size = std::stol(digits, nullptr, 16);
    // "1000000" is 16777216 and just passes, "1000001" gives -1.
    return size <= static_cast<long>(kMaxUpdateBytes) ? size : -1;
}

int ManagerStateClient::readByte(LocalSession& connection)
{
    try
    {
        // An end, a timeout and an abort all become -1; the caller tells a requested stop apart by
        // its flag.
        return connection.readByte();
    }
    catch (...)
    {
        return -1;
    }
}

// Collects short reads until count is reached, for example 1000 and then 3096 bytes for 4096. If
// the connection ends earlier, the smaller number is returned and the next call gives 0, which the
// caller treats as a failure.
int ManagerStateClient::readBytes(LocalSession& connection, char* buffer, int count)
{
    int received = 0;
    try
    {
        while (received < count)
        {
            const int n = connection.read(buffer + received, count - received);
            if (n == 0)
            {
                OMBRIK_LOG(Debug, "readBytes(): connection has been gracefuly closed");
                return received;
            }
            if (n < 0)
            {
                OMBRIK_LOG(Info, "readBytes(): error when reading from the socket");
                return -1;
            }
            received += n;
        }
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "readBytes(): exception while reading data from network (%s)",
                   Logging::escapeControlCharacters(exc.displayText()).c_str());
        // Bytes already received are given up, since the rest of the chunk cannot follow.
        return -1;
    }
    catch (...)
    {
        return -1;
    }
    return received;
}

} // namespace Ombrik::Talveen::Networking
