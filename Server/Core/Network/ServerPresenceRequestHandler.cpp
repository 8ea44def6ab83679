/*
 * Keeps a reply open while its client stays connected, sending a blank at each keep-alive
 * interval. Handlers enter themselves in the factory's running set on construction and leave it on
 * destruction, so the factory has to outlive them. When the server stops, the factory sets the
 * stopEvent of each handler in the set, which ends its wait. Between blanks a reply wakes at least
 * about once a second to check for a departed client.
 */
#include "Server/Core/Network/ServerPresenceRequestHandler.h"

#include "Server/Core/Network/ServerPresenceRequestHandlerFactory.h"

#include <Poco/Delegate.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <atomic>

#include <poll.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ServerPresenceRequestHandler, "serverPresence")

namespace Ombrik::Talveen::Network {

namespace {

// Atomic because replies read it on their own threads; a running reply picks up a new value after
// its next blank.
std::atomic<long> keepaliveIntervalMs{60000};

// Whether the client has closed its side or the connection failed. A closed connection still
// polls as writable, and the first blank written to it still succeeds, so without this look a
// client that left would hold the reply's thread for one or two keep-alive intervals.
bool clientLeft(Poco::Net::StreamSocket& socket)
{
    // poll() ignores a negative descriptor and would report nothing, which would look like a
    // client that is still there.
    if (!socket.impl()->initialized())
        return true;
    // Only POLLRDHUP has to be asked for; the other three are reported regardless. The timeout of
    // 0 makes this a look without waiting.
    pollfd watched{socket.impl()->sockfd(), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

ServerPresenceRequestHandlerFactory::ServerPresenceRequestHandlerFactory()
{
    serverStopped += Poco::delegate(this, &ServerPresenceRequestHandlerFactory::onServerStopped);
}

ServerPresenceRequestHandlerFactory::~ServerPresenceRequestHandlerFactory()
{
    // The delegate holds a plain pointer to this factory, so it must be gone before the factory
    // is.
    serverStopped -= Poco::delegate(this, &ServerPresenceRequestHandlerFactory::onServerStopped);
}

Poco::Net::HTTPRequestHandler* ServerPresenceRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    if (request.getURI().rfind("/presence", 0) == 0)
        return new ServerPresenceRequestHandler(*this);
    return nullptr;
}

void ServerPresenceRequestHandlerFactory::onServerStopped(const void*, const bool&)
{
    // A stopped server's connections are shut down, but a shut-down socket still polls as
    // writable: without this the reply would last until its next blank.
    Poco::FastMutex::ScopedLock lock(mutex);
    // removeRunning needs the same mutex, so no handler can finish its destructor while its event
    // is being set.
    for (ServerPresenceRequestHandler* handler : running)
        handler->stopEvent.set();
}

void ServerPresenceRequestHandlerFactory::addRunning(ServerPresenceRequestHandler* handler)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    running.insert(handler);
}

void ServerPresenceRequestHandlerFactory::removeRunning(ServerPresenceRequestHandler* handler)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    running.erase(handler);
}

ServerPresenceRequestHandler::ServerPresenceRequestHandler(ServerPresenceRequestHandlerFactory& factory)
    : factory(factory)
{
    // Done here and not in handleRequest, so that a stop arriving between the two is noticed as
    // well.
    factory.addRunning(this);
}

ServerPresenceRequestHandler::~ServerPresenceRequestHandler()
{
    factory.removeRunning(this);
}

void ServerPresenceRequestHandler::setKeepaliveInterval(long milliseconds)
{
    keepaliveIntervalMs = milliseconds;
}

void ServerPresenceRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                 Poco::Net::HTTPServerResponse& response, bool)
{
    try
    {
        OMBRIK_LOG(Debug, "ServerPresenceRequestHandler::handleRequest()");
        auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
        if (!impl)
        {
            OMBRIK_LOG(Error, "Can't acquire socket impl!");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
            response.setContentLength(0);
            response.send();
            return;
        }
        Poco::Net::StreamSocket& socket = impl->socket();
        // The length of the reply is not known beforehand; chunks let each blank go out by itself.
        response.setChunkedTransferEncoding(true);
        response.setContentType("text/plain");
        std::ostream& stream = response.send();
        for (;;)
        {
            stream << ' ';
            stream.flush();
            if (!stream.good())
            {
                OMBRIK_LOG(Debug, "Client disconnected.");
                return;
            }
            const Poco::Timestamp since;
            // Timestamp differences are in microseconds: 60000 ms become 60000000.
            const Poco::Timestamp::TimeDiff interval = static_cast<Poco::Timestamp::TimeDiff>(keepaliveIntervalMs) * 1000;
            while (since.elapsed() < interval)
            {
                // An interval of 2500 ms is waited out in steps of about 1000, 1000 and 500 ms.
                // With less than 1 ms left the division gives 0, which is raised to 1 so that the
                // loop does not spin.
                const long waitMs = std::min<long>(1000, std::max<long>(1, (interval - since.elapsed()) / 1000));
                if (stopEvent.tryWait(waitMs))
                {
                    OMBRIK_LOG(Debug, "keepalive timer interrupted.");
                    return;
                }
                // The poll returns at once while the socket can take data. If it stays full for a
                // second, the client counts as gone.
                if (!socket.poll(Poco::Timespan(1, 0), Poco::Net::Socket::SELECT_WRITE) || clientLeft(socket))
                {
                    OMBRIK_LOG(Debug, "socket poll() error, remote client has disconnected");
                    return;
                }
            }
        }
    }
    catch (const Poco::Net::SSLException& exc)
    {
        // Network errors are an ordinary end for a reply whose client has left, so they are logged
        // at Debug; other exceptions are logged at Info.
        OMBRIK_LOG(Debug, "Received Exception: %s", exc.name());
    }
    catch (const Poco::Net::NetException& exc)
    {
        OMBRIK_LOG(Debug, "Received Exception: %s", exc.name());
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Info, "Received Exception: %s", exc.name());
    }
    catch (...)
    {
        OMBRIK_LOG(Info, "Unknown exception occured");
    }
}

// On a plain connection the base class answers 403 and the reply loop is never entered.
bool ServerPresenceRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return true;
}

} // namespace Ombrik::Talveen::Network
