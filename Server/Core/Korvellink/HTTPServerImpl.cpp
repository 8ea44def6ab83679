/*
 * Accepts WebSocket upgrades on the server's path and runs each session to its end inside
 * handleRequest, on whose stack the Session lives. A session enters _sessions only once its hello
 * has been accepted and leaves it when its loop ends, so the map holds borrowed pointers and owns
 * nothing. Messages in either direction pass through _messageHandler. Where both locks are needed,
 * _lock is taken before _sessionsLock, and neither _sessionsLock nor a second level of _lock may
 * be held while Session::close waits.
 */
#include "Server/Core/Korvellink/HTTPServerImpl.h"

#include "Server/Core/Korvellink/Executor.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/WebSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <exception>
#include <vector>

OMBRIK_DEFINE_LOGGER(Ombrik::Korvellink::HTTPServerImpl, "korvellink.httpserver")

namespace Ombrik::Korvellink {

HTTPServerImpl* HTTPServerImpl::create(const ServerInfo& serverInfo, const Foundation::String& path)
{
    return new HTTPServerImpl(serverInfo, path);
}

HTTPServerImpl::HTTPServerImpl(const ServerInfo& serverInfo, const Foundation::String& path)
    : HTTPServer(serverInfo, path)
{
    _messageHandler = new MessageHandler(*this);
}

namespace {
using Reading = std::shared_lock<std::shared_mutex>;
using Writing = std::unique_lock<std::shared_mutex>;
} // namespace

HTTPServerImpl::~HTTPServerImpl()
{
    disconnectAllSessions();
    // Queued disconnects use this object and take _lock, so they are waited for before the lock is
    // taken below; waiting with it held would deadlock.
    _disconnectTasks.waitUntilIdle();
    ScopedLock guard(_lock);
    Writing sessions(_sessionsLock);
    _sessions->clear();
}

Poco::Net::HTTPRequestHandler* HTTPServerImpl::RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    // Compares the whole request URI, query included: with path /link, a request for /link?a=1
    // gets null.
    if (request.getURI() == _server.path().str())
        return new RequestHandler(_server);
    return nullptr;
}

void HTTPServerImpl::RequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                   Poco::Net::HTTPServerResponse& response)
{
    _server.handleRequest(request, response);
}

void HTTPServerImpl::MessageHandler::handleIncomingMessage(const Foundation::String& sessionId,
                                                           const Message& message)
{
    // The delegates are all added before the first session exists.
    for (Server::Delegate* delegate : _server._delegates)
        delegate->messageReceived(sessionId, message);
}

void HTTPServerImpl::MessageHandler::handleOutgoingMessage(const Foundation::String& sessionId,
                                                           const Message& message)
{
    // The shared lock keeps the session from leaving the map, and so from ending, meanwhile.
    Reading sessions(_server._sessionsLock);
    if (Session* session = _server.findSession(sessionId))
        session->queueMessage(message);
}

void HTTPServerImpl::MessageHandler::takeOutgoingMessage(const Foundation::String& sessionId, Message&& message)
{
    Reading sessions(_server._sessionsLock);
    // A message for an id with no open session is dropped, and the sender is not told.
    if (Session* session = _server.findSession(sessionId))
        session->queueMessage(std::move(message));
}

Talveen::Network::HTTPRequestHandlerFactory* HTTPServerImpl::createRequestHandlerFactory()
{
    return new RequestHandlerFactory(*this);
}

Session* HTTPServerImpl::findSession(const Foundation::String& sessionId)
{
    auto it = _sessions->find(sessionId);
    return it == _sessions.end() ? nullptr : it->second;
}

Foundation::Set<Foundation::String> HTTPServerImpl::getSessionIds()
{
    Reading sessions(_sessionsLock);
    Foundation::Set<Foundation::String> ids;
    for (const auto& entry : _sessions)
        ids.insert(entry.first);
    return ids;
}

Foundation::AutoPtr<Foundation::RefCountedObject> HTTPServerImpl::getOrSetSessionAttribute(
    const Foundation::String& sessionId, const Foundation::String& key,
    const Foundation::AutoPtr<Foundation::RefCountedObject>& value)
{
    Reading sessions(_sessionsLock);
    Session* session = findSession(sessionId);
    // The first value stored under a key stays: a later caller gets that object back and not its
    // own. Null means no such session, or nothing stored and a null value passed.
    return session ? session->getOrSetAttribute(key, value) : nullptr;
}

void HTTPServerImpl::removeSessionAttribute(const Foundation::String& sessionId, const Foundation::String& key)
{
    Reading sessions(_sessionsLock);
    if (Session* session = findSession(sessionId))
        session->removeAttribute(key);
}

void HTTPServerImpl::disconnectSession(const Foundation::String& sessionId)
{
    // Carries the id, not the Session pointer, since the session may end before the task runs; the
    // lookup then gives null and nothing is closed.
    _disconnectTasks.run([this, sessionId] {
        // Held exactly once, as Session::close adopts one level and gives it up while it waits for
        // the loop, which needs the lock to end.
        ScopedLock guard(_lock);
        Session* session;
        {
            // Not held across close: the session's end steps take it to leave the map.
            Reading sessions(_sessionsLock);
            session = findSession(sessionId);
        }
        if (session)
            session->close();
    });
}

void HTTPServerImpl::disconnectAllSessions()
{
    ScopedLock guard(_lock);
    // Starts again from the first entry each round, because close lets go of _lock while it waits
    // and the map can change meanwhile.
    for (;;) {
        Session* session;
        {
            Reading sessions(_sessionsLock);
            if (_sessions.isEmpty())
                break;
            session = _sessions.begin()->second;
        }
        session->close();
        // A session whose loop already ended leaves the map in its end steps; make sure the
        // entry goes even when those have not run.
        Writing sessions(_sessionsLock);
        // If the entry is already gone, another session may stand first; it must stay for its own
        // round.
        auto it = _sessions.begin();
        if (it != _sessions.end() && it->second == session)
            _sessions->erase(it);
    }
}

void HTTPServerImpl::filterQueuedMessagesImpl(const Foundation::String& sessionId, MessageFilter& filter)
{
    // The filter runs with the session's queue mutex held, so it must not send to the same
    // session: that mutex is not recursive.
    Reading sessions(_sessionsLock);
    if (Session* session = findSession(sessionId))
        session->filterQueuedMessages(filter);
}

void HTTPServerImpl::sessionConnected(Session& session, const Foundation::AutoPtr<ClientInfo>& clientInfo)
{
    ScopedLock guard(_lock);
    // Stored before the session enters the map, so whoever finds the session there can also find
    // its client info.
    session.getOrSetAttribute(attributeKey(typeid(ClientInfo), Foundation::String()),
                              Foundation::AutoPtr<Foundation::RefCountedObject>(clientInfo));
    {
        Writing sessions(_sessionsLock);
        (*_sessions)[session.id()] = &session;
    }
    for (Server::Delegate* delegate : _delegates)
        delegate->sessionOpened(session.id());
}

void HTTPServerImpl::sessionDisconnected(Session& session, Server::DisconnectReason reason)
{
    ScopedLock guard(_lock);
    {
        Writing sessions(_sessionsLock);
        _sessions->erase(session.id());
    }
    // The entry is gone by now, so getSessionIds no longer lists the id when the delegates hear of
    // the end.
    for (Server::Delegate* delegate : _delegates)
        delegate->sessionClosed(session.id(), reason);
}

void HTTPServerImpl::messageReceived(Session& session, const Message& message)
{
    _messageHandler->handleIncomingMessage(session.id(), message);
}

void HTTPServerImpl::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    try {
        std::unique_ptr<Talveen::Network::WebSocket> socket;
        try {
            socket = std::make_unique<Talveen::Network::WebSocket>(request, response);
        } catch (...) {
            // A refused handshake still gets an answer.
            if (!response.sent()) {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
                response.setContentLength(0);
                response.send();
            }
            throw;
        }
        const bool noDelay = socket->getNoDelay();
        socket->setNoDelay(true);
        {
            Session session(_lock, *socket, *this);
            session.connect(_serverInfo);
            socket->setNoDelay(noDelay);
            // Both guards come after session in this block, so they are released before its
            // destructor, which waits on _lock for closers still on their way out.
            ScopedLock guard(_lock);
            Writing sessions(_sessionsLock);
            for (auto it = _sessions.begin(); it != _sessions.end();) {
                if (it->second != &session) {
                    ++it;
                    continue;
                }
                // A null value only reads: info stays null if nothing was stored, and the log
                // shows empty names.
                const Foundation::AutoPtr<ClientInfo> info
                    = session.getOrSetAttribute(attributeKey(typeid(ClientInfo), Foundation::String()), nullptr)
                          .cast<ClientInfo>();
                OMBRIK_LOG(Warning, "Session '%s' for client '%s' (%s) was not cleaned up",
                           session.id().c_str(),
                           Talveen::Logging::escapeControlCharacters(info ? info->clientId().str() : "").c_str(),
                           Talveen::Logging::escapeControlCharacters(info ? info->displayName().str() : "").c_str());
                it = _sessions->erase(it);
            }
        }
    } catch (const Poco::Exception& e) {
        // Poco::Exception derives from std::exception, so it has to be caught first for
        // displayText to be used.
        OMBRIK_LOG(Error, "Uncaught exception: %s", e.displayText().c_str());
    } catch (const std::exception& e) {
        OMBRIK_LOG(Error, "Uncaught exception: %s", e.what());
    }
}

} // namespace Ombrik::Korvellink
