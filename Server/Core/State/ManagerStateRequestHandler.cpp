/*
 * Streams the server's state to one client for as long as it listens. The request registers with
 * the factory, and for a remote client also with the sleep preventer and the session list. Its
 * loop then copies, under the store's mutex, the entries with a change count above the one last
 * delivered, or waits if there are none; compressing and writing happen outside the mutex. A stop,
 * a failed write or an exception ends the loop, after which the registrations are undone.
 */
#include "Server/Core/State/ManagerStateRequestHandler.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/LoopbackAddress.h"
#include "Server/Core/Network/SleepPreventer.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <zlib.h>

#include <ostream>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::ManagerStateRequestHandler, "managerState")

namespace Ombrik {
namespace Talveen {
namespace Model {

namespace {

std::atomic<long> keepAliveMilliseconds{20000};
std::atomic<std::int32_t> sessionCounter{0};

// Clients at or above this version take the conversion state in its parts only.
constexpr double kSplitConversionStateVersion = 199.9904;

// One zlib stream (level 9, 15-bit window) for the whole connection; each piece of text comes
// out sync-flushed, so the client can decompress it completely on arrival.
class Compressor
{
public:
    Compressor()
    {
        if (deflateInit2(&stream, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Poco::RuntimeException("Cannot create the compressor");
    }
    // A copy would share zlib's internal state, and deflateEnd would then free it twice.
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() { deflateEnd(&stream); }

    std::string compress(const std::string& text)
    {
        std::string out;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        char buffer[16384];
        // A completely filled buffer means more output may be pending, so the loop goes round
        // again: 20000 bytes of output take two rounds, 16384 and 3616.
        do
        {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            // Z_BUF_ERROR is let through: it only says that a further round found nothing left to
            // do, which happens when the output ended exactly at the end of the buffer.
            if (deflate(&stream, Z_SYNC_FLUSH) == Z_STREAM_ERROR)
                throw Poco::RuntimeException("Compression failed");
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
        return out;
    }

private:
    // Zeroed because deflateInit2 reads the allocator pointers, and null selects zlib's own
    // allocator.
    z_stream stream{};
};

void writeFrame(std::ostream& out, const std::string& bytes)
{
    // The length goes first in hexadecimal, so 26 bytes are announced as 1A and the one-space
    // keep-alive as 1.
    out << Poco::NumberFormatter::formatHex(static_cast<unsigned long>(bytes.size())) << "\r\n";
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out << "\r\n";
    out.flush();
}

} // namespace

// Running requests read the interval anew at each wait, so a change reaches them from their next
// wait on.
void ManagerStateRequestHandler::setKeepAliveInterval(long milliseconds)
{
    keepAliveMilliseconds = milliseconds;
}

long ManagerStateRequestHandler::keepAliveInterval()
{
    return keepAliveMilliseconds;
}

ManagerStateRequestHandler::ManagerStateRequestHandler(ManagerState::RequestHandlerFactory& factory)
    : factory(factory)
{
}

ManagerStateRequestHandler::~ManagerStateRequestHandler() = default;

bool ManagerStateRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return true;
}

void ManagerStateRequestHandler::stop()
{
    stopped = true;
}

void ManagerStateRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response, bool)
{
    // Step 1: parameters; a broken query leaves before anything is logged or sent.
    const Poco::URI::QueryParameters parameters = Poco::URI(request.getURI()).getQueryParameters();
    if (parameters.size() > 100)
        throw Poco::Net::HTMLFormException("Too many form fields");
    Foundation::String userName;
    Foundation::String deviceName;
    double clientVersion = 0;
    // The last of repeated parameters wins. A version that cannot be parsed counts as 0, just like
    // a missing one, and so selects the treatment of old clients.
    for (const auto& [name, value] : parameters)
    {
        if (name == "userName")
            userName = value;
        else if (name == "deviceName")
            deviceName = value;
        else if (name == "version" && !Poco::NumberParser::tryParseFloat(value, clientVersion, '.', ','))
            clientVersion = 0;
    }
    // Local requests draw a number too, so the ids in the session list can have gaps.
    const std::int32_t sessionId = ++sessionCounter;
    const Poco::Net::IPAddress clientHost = request.clientAddress().host();
    const bool isLocal = Network::isLoopbackAddress(clientHost);
    const Foundation::String address = clientHost.toString();

    if (isLocal)
        OMBRIK_LOG(Debug, "Local Request");
    else
        OMBRIK_LOG(Info, "Session %i Begin - User: %s, Device: %s, Address: %s", sessionId,
                   Logging::escapeControlCharacters(userName.str()).c_str(),
                   Logging::escapeControlCharacters(deviceName.str()).c_str(), address.c_str());

    ManagerState& state = ManagerState::instance();
    response.setContentType("text/plain");
    response.set("Content-Encoding", "gzip");

    if (!isLocal)
    {
        // Counted before the session is published; if that throws, the handler below gives the
        // usage back, because the release at the end of the request is not reached.
        Core::SleepPreventer::instance().increaseUsageCounter();
        try
        {
            state.sessions.addSession(sessionId, {userName, deviceName, address});
        }
        catch (...)
        {
            Core::SleepPreventer::releaseUsage();
            throw;
        }
    }
    factory.addRunning(this);

    try
    {
        std::ostream& body = response.send();
        Compressor compressor;
        body.flush();
        Foundation::Map<Foundation::String, std::int32_t> delivered;
        while (!stopped)
        {
            Json::Value update(Json::objectValue);
            {
                Poco::Mutex::ScopedLock lock(state.mutex);
                for (const auto& [name, entry] : state.items)
                {
                    if (entry.localOnly && !isLocal)
                        continue;
                    // Only remote clients below the split version get the undivided entry; one
                    // that reports 199.99 is still below 199.9904.
                    if (name.str() == "ConversionState" && (isLocal || clientVersion >= kSplitConversionStateVersion))
                        continue;
                    auto found = delivered->find(name);
                    // Changes between two passes collapse into one: if 3 was delivered and the
                    // count is now 6, the client gets just the latest value.
                    if (found != delivered->end() && found->second >= entry.changeCount)
                        continue;
                    // This is a copy, so removing a member from it leaves the stored value whole
                    // for local clients.
                    Json::Value& member = update[name.str()] = entry.value;
                    // The remote-access pairing pin stays on this computer.
                    if (!isLocal && name.str() == "ServerStateItem" && member.isObject())
                        member.removeMember("Pin");
                    (*delivered)[name] = entry.changeCount;
                }
                if (update.empty())
                {
                    // The flag is tested with the mutex held, and the factory sets it before it
                    // broadcasts under the same mutex. A stop is therefore either seen here or
                    // wakes the wait; it cannot fall between the two.
                    if (!stopped)
                        state.changed.tryWait(state.mutex, keepAliveMilliseconds);
                }
                else
                {
                    // Read under the same lock as the entries, so the version belongs to exactly
                    // the values copied.
                    update["ManagerStateVersion"] = Json::Int64(state.versionLocked());
                }
            }
            if (stopped)
                break;
            if (update.empty())
            {
                // The update was gathered before the wait, so even a wait ended by a change sends
                // this space first; the next pass picks the change up. The space bypasses the
                // compressor and leaves its stream untouched.
                writeFrame(body, " ");
            }
            else
            {
                OMBRIK_LOG(Log, "State has changed, sending update to client");
                // Done without the mutex, so that a slow client does not hold up publishers. Each
                // piece builds on the stream before it, so none may be dropped or reordered.
                writeFrame(body, compressor.compress(Foundation::CompactJsonWriter::write(update).str()));
            }
            // A client that has gone shows up through a write, which is why an idle feed still
            // sends keep-alives.
            if (!body.good())
                break;
        }
        OMBRIK_LOG(Debug, "Client disconnected.");
    }
    catch (const Poco::Net::SSLException& exception)
    {
        OMBRIK_LOG(Debug, "Received Exception: %s", exception.name());
    }
    catch (const Poco::Net::NetException& exception)
    {
        OMBRIK_LOG(Debug, "Received Exception: %s", exception.name());
    }
    catch (const Poco::Exception& exception)
    {
        OMBRIK_LOG(Info, "Received Exception: %s", exception.name());
    }
    catch (...)
    {
        OMBRIK_LOG(Info, "Unknown exception occured");
    }
    // Reached after every exception caught above. The factory holds a plain pointer, which must be
    // gone before this handler is destroyed or a later stop would call a dead object.
    factory.removeRunning(this);

    if (isLocal)
    {
        OMBRIK_LOG(Debug, "Local Request Done");
        return;
    }
    // Given back before the session is removed, so an exception from that publication cannot leave
    // the usage counted.
    Core::SleepPreventer::releaseUsage();
    OMBRIK_LOG(Info, "Session %i End", sessionId);
    try
    {
        state.sessions.removeSession(sessionId);
    }
    catch (const Poco::Exception& exception)
    {
        OMBRIK_LOG(Info, "Received Exception: %s", exception.name());
    }
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
