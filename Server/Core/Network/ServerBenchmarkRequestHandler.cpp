/*
 * Answers the latency and throughput tests under "/benchmark" and keeps the clients' sockets in
 * one process-wide registry. A request first ends the connection stored under its id and then
 * stores its own. A latency connection stays registered for a later request to end, while a
 * throughput request ends its own once the transfer is over or refused. The registry is used with
 * connectionsLock held, and its helper methods rely on the caller for that.
 */
#include "Server/Core/Network/ServerBenchmarkRequestHandler.h"

#include "Server/Core/Network/ServerBenchmarkRequestHandlerFactory.h"
#include "Server/Core/Network/SocketShutdown.h"

#include <Poco/Mutex.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <cstdlib>
#include <limits>
#include <vector>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ServerBenchmarkRequestHandler, "benchmark")

namespace Ombrik::Talveen::Network {

namespace {

// The sockets of benchmark clients by test id, each with the order of its registration.
struct BenchmarkConnections
{
    // The socket is a counted handle to the implementation that the connection uses too. The entry
    // keeps that implementation alive, yet sees an invalid descriptor as soon as the connection
    // has closed it.
    struct Entry
    {
        Poco::Net::StreamSocket socket;
        std::uint64_t order;
    };

    // Forgets the sockets that their connections have closed; lock held.
    void forgetEnded()
    {
        for (auto entry = connections.begin(); entry != connections.end();)
        {
            if (entry->second.socket.impl()->sockfd() == POCO_INVALID_SOCKET)
                entry = connections.erase(entry);
            else
                ++entry;
        }
    }

    // Forgets the oldest registrations until one more fits; lock held.
    void makeRoom()
    {
        // Stops one below the limit: 64 entries at a limit of 64 lose one, and 5 entries after the
        // limit was lowered to 2 lose four. The empty check keeps end() from being erased.
        while (!connections.empty() && connections.size() >= maxEntries)
        {
            const auto oldest = std::min_element(connections.begin(), connections.end(), [](const auto& a, const auto& b) {
                return a.second.order < b.second.order;
            });
            connections.erase(oldest);
        }
    }

    std::map<Foundation::String, Entry> connections;
    // Only ever counts up, so no two entries share an order and the smallest one is the oldest.
    std::uint64_t registrations = 0;
    std::size_t maxEntries = ServerBenchmarkRequestHandler::kMaxRegisteredConnections;
    Poco::FastMutex connectionsLock;
};

BenchmarkConnections registry;

// A decimal 32-bit integer with "," as thousands separator; anything else counts as 0.
int readInteger(const std::string& text)
{
    // "1,048,576" becomes 1048576, while "12x" fails the end check below and gives 0.
    std::string digits;
    for (char c : text)
        if (c != ',')
            digits += c;
    if (digits.empty())
        return 0;
    char* end = nullptr;
    // On overflow strtoll returns the nearest long long limit, which the range check then turns
    // into 0.
    const long long value = std::strtoll(digits.c_str(), &end, 10);
    if (*end != '\0' || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(value);
}

} // namespace

Poco::Net::HTTPRequestHandler* ServerBenchmarkRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that also lets a query string follow.
    if (request.getURI().rfind("/benchmark", 0) == 0)
        return new ServerBenchmarkRequestHandler;
    return nullptr;
}

void ServerBenchmarkRequestHandler::closeConnection(const Foundation::String& id)
{
    Poco::FastMutex::ScopedLock lock(registry.connectionsLock);
    auto found = registry.connections.find(id);
    if (found == registry.connections.end())
        return;
    // Shut down rather than closed: the connection that owns the socket may be using it on
    // another thread, and its descriptor (and over TLS its SSL object) must stay its own until
    // that connection lets it go. The last reference closes it.
    shutdownDescriptor(found->second.socket);
    registry.connections.erase(found);
}

std::size_t ServerBenchmarkRequestHandler::registeredConnections()
{
    Poco::FastMutex::ScopedLock lock(registry.connectionsLock);
    registry.forgetEnded();
    return registry.connections.size();
}

void ServerBenchmarkRequestHandler::setMaxRegisteredConnections(std::size_t count)
{
    Poco::FastMutex::ScopedLock lock(registry.connectionsLock);
    // At least 1, so that the newest registration always fits. A lowered bound takes effect at the
    // next registration, when makeRoom runs.
    registry.maxEntries = std::max<std::size_t>(count, 1);
}

// Does nothing for a request that is not Poco's own server implementation, since that gives no
// access to a socket; the test itself still runs.
void ServerBenchmarkRequestHandler::registerConnection(const Foundation::String& id,
                                                       Poco::Net::HTTPServerRequest& request)
{
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl)
        return;
    Poco::FastMutex::ScopedLock lock(registry.connectionsLock);
    // Ended connections go first, so that makeRoom does not drop a live one while dead entries
    // take up space.
    registry.forgetEnded();
    registry.makeRoom();
    registry.connections[id] = BenchmarkConnections::Entry{impl->socket(), ++registry.registrations};
}

void ServerBenchmarkRequestHandler::refuse(Poco::Net::HTTPServerResponse& response, const char* reason)
{
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, reason);
    response.setContentLength(0);
    // Out before the caller closes the socket.
    response.send().flush();
}

void ServerBenchmarkRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                  Poco::Net::HTTPServerResponse& response, bool)
{
    static const char* const kQualifiedName = "Ombrik::Talveen::Network::ServerBenchmarkRequestHandler::handleRequest";
    try
    {
        OMBRIK_LOG(Debug, "ServerBenchmarkRequestHandler::handleRequest()");
        const Poco::Net::HTMLForm form(request);
        const std::string type = form.get("type", "");
        if (type == "latency")
        {
            const std::string timeStamp = form.get("timeStamp", "");
            const Foundation::String id(form.get("id"));
            // Has to come before the registration: afterwards the same call would find this
            // request's own socket and shut it down.
            closeConnection(id);
            registerConnection(id, request);
            response.setContentType("test/plain");
            const std::string body = "timeStamp = " + timeStamp;
            response.sendBuffer(body.data(), body.size());
        }
        else if (type == "throughput")
        {
            // get without a default throws when the field is missing, and the outer catch answers
            // 400 before any connection has been touched. A value that cannot be read becomes 0,
            // which is an empty transfer as dataLength but is refused as blockSize.
            const int dataLength = readInteger(form.get("dataLength"));
            const int blockSize = readInteger(form.get("blockSize"));
            const Foundation::String id(form.get("id"));
            closeConnection(id);
            registerConnection(id, request);
            // A transfer has to make progress and end: a length below 0 or a block below 1 is refused.
            if (dataLength >= kMaxDataLength || dataLength < 0)
            {
                OMBRIK_LOG(Error, "%s: data length out of range (%d)", kQualifiedName, dataLength);
                refuse(response, "data length out of range");
                closeConnection(id);
                return;
            }
            // The upper bounds differ: a blockSize equal to kMaxBlockSize passes, a dataLength
            // equal to kMaxDataLength does not.
            if (blockSize > kMaxBlockSize || blockSize < 1)
            {
                OMBRIK_LOG(Error, "%s: block size out of range (%d)", kQualifiedName, blockSize);
                refuse(response, "block size out of range");
                closeConnection(id);
                return;
            }
            int written = 0;
            // Failures of the transfer end here, so that closeConnection below still runs and the
            // outer catch does not try to send a 400 after the headers have gone out.
            try
            {
                response.setContentType("test/plain");
                response.setContentLength(dataLength);
                std::ostream& stream = response.send();
                // One zero-filled block serves for all writes, so memory use depends on blockSize
                // and not on dataLength.
                const std::vector<char> buffer(static_cast<std::size_t>(blockSize), 0);
                int remaining = dataLength;
                while (remaining > 0 && stream.good())
                {
                    // The last block is cut to what is left: 300000 bytes in blocks of 131072 go
                    // out as 131072, 131072 and 37856, matching the announced content length.
                    const int count = std::min(blockSize, remaining);
                    stream.write(buffer.data(), count);
                    written += count;
                    remaining -= count;
                    stream.flush();
                }
                stream.flush();
            }
            catch (const Poco::Exception& exc)
            {
                OMBRIK_LOG(Debug, "Exception caught: %s", exc.displayText().c_str());
            }
            catch (...)
            {
                OMBRIK_LOG(Info, "Unknown exception occured, last written position = %d", written);
            }
            // Also takes the entry out of the registry, so a finished transfer leaves nothing
            // behind under its id.
            closeConnection(id);
        }
    }
    catch (const Poco::Net::InvalidSocketException&)
    {
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Info, "Received Exception: %s", exc.name());
        // Sending the refusal can fail as well, for instance when the client has gone; there is
        // then nobody left to tell.
        try
        {
            refuse(response, "missing one or more required fields");
        }
        catch (const Poco::Exception&)
        {
        }
    }
    catch (...)
    {
        OMBRIK_LOG(Info, "Unknown exception occured");
    }
}

// Plain connections are accepted too, so the base class never answers 403 for this handler.
bool ServerBenchmarkRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return false;
}

} // namespace Ombrik::Talveen::Network
