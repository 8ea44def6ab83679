#include "Server/Core/Network/HTTPServerConnection.h"

#include "Server/Core/Network/SocketShutdown.h"

#include <Poco/Delegate.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

#include <memory>

namespace Ombrik::Talveen::Network {

namespace {

// The connection whose request this thread is serving, if any.
thread_local HTTPServerConnection* servingConnection = nullptr;

} // namespace

HTTPServerConnection::HTTPServerConnection(const Poco::Net::StreamSocket& socket,
                                           Poco::Net::HTTPServerParams::Ptr params,
                                           const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory,
                                           const Poco::SharedPtr<ConnectionRegistry>& registry)
    : Poco::Net::TCPServerConnection(socket), params(params), factory(factory), registry(registry)
{
    if (factory.isNull())
        throw Poco::NullPointerException("pFactory");
    this->factory->serverStopped += Poco::delegate(this, &HTTPServerConnection::onServerStopped);
}

HTTPServerConnection::~HTTPServerConnection()
{
    try
    {
        factory->serverStopped -= Poco::delegate(this, &HTTPServerConnection::onServerStopped);
    }
    catch (...)
    {
    }
}

void HTTPServerConnection::run()
{
    const std::string server = params->getSoftwareVersion();
    // An accepted socket inherits the listening socket's longer time-out; a stalled header or
    // body is given the session's own.
    socket().setReceiveTimeout(params->getTimeout());
    Poco::Net::HTTPServerSession session(socket(), params);
    // Declared after the session, so it runs before the session closes the socket.
    struct SocketDone
    {
        HTTPServerConnection& connection;
        ~SocketDone()
        {
            if (connection.registry)
                connection.registry->remove(connection.socket());
            Poco::FastMutex::ScopedLock lock(connection.socketMutex);
            connection.socketDone = true;
        }
    } socketDone{*this};

    // The first deadline runs from the accept (the registry set it then).
    bool first = true;
    while (!stopped)
    {
        // The session's own wait ends an idle connection at the keep-alive time-out with an
        // orderly close (TLS's closing alert); the registry can only cut the descriptor, which a
        // TLS client reads as a truncated connection, so its deadline for the next header comes
        // a margin later, past a loaded machine's delay in waking this thread.
        if (!first && registry)
            registry->setDeadline(socket(), Poco::Timestamp() + params->getKeepAliveTimeout() +
                                                Poco::Timespan(kIdleCloseMarginSeconds, 0));
        first = false;
        if (!session.hasMoreRequests())
            break;
        try
        {
            processRequest(session, server);
        }
        catch (const Poco::Net::NoMessageException&)
        {
            break;
        }
        catch (const Poco::Net::MessageException&)
        {
            if (deadlinePassed())
                break;
            sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        }
        catch (const Poco::Exception& exc)
        {
            if (deadlinePassed() || exc.displayText().find("Error reading HTTP request header") != std::string::npos)
                break;
            if (session.networkException())
                session.networkException()->rethrow();
            throw;
        }
    }
}

bool HTTPServerConnection::deadlinePassed()
{
    return registry && registry->expired(socket());
}

void HTTPServerConnection::processRequest(Poco::Net::HTTPServerSession& session, const std::string& server)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    if (stopped)
        return;

    Poco::Net::HTTPServerResponseImpl response(session);
    Poco::Net::HTTPServerRequestImpl request(response, session, params);
    if (registry)
        registry->clearDeadline(socket());

    response.setDate(Poco::Timestamp());
    response.setVersion(request.getVersion());
    response.setKeepAlive(params->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
    if (!server.empty())
        response.set("Server", server);

    try
    {
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory->createRequestHandler(request));
        if (!handler)
        {
            sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
            return;
        }
        if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
            response.sendContinue();
        struct Serving
        {
            explicit Serving(HTTPServerConnection* connection) { servingConnection = connection; }
            ~Serving() { servingConnection = nullptr; }
        } serving(this);
        handler->handleRequest(request, response);
        if (!response.sent())
        {
            // The handler answered nothing, and the client would wait for the keep-alive
            // time-out: answer 500 and close, unless the handler took the socket over.
            if (session.socket().impl()->initialized())
                sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            session.setKeepAlive(false);
            return;
        }
        session.setKeepAlive(params->getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
    }
    catch (const Poco::Exception&)
    {
        if (!response.sent())
        {
            try
            {
                sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            }
            catch (...)
            {
            }
        }
        throw;
    }
}

void HTTPServerConnection::sendErrorResponse(Poco::Net::HTTPServerSession& session,
                                             Poco::Net::HTTPResponse::HTTPStatus status)
{
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

void HTTPServerConnection::endSocket()
{
    // close() does not wake a thread blocked on the socket here; shutting it down does. A TLS
    // socket's own shutdown would write through the SSL object that the connection's thread is
    // using, so only the descriptor is shut down; that thread's session closes the rest.
    Poco::FastMutex::ScopedLock lock(socketMutex);
    if (!socketDone)
        shutdownDescriptor(socket());
}

void HTTPServerConnection::onServerStopped(const bool& abortCurrent)
{
    stopped = true;
    // A request that stops its own server (a server-control call on that server) still gets
    // its reply; the connection ends after it.
    if (servingConnection == this)
        return;
    if (abortCurrent)
    {
        endSocket();
        return;
    }
    Poco::FastMutex::ScopedLock lock(mutex);
    endSocket();
}

} // namespace Ombrik::Talveen::Network
