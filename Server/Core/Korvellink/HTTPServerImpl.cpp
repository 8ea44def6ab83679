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

HTTPServerImpl::~HTTPServerImpl()
{
    disconnectAllSessions();
    _disconnectTasks.waitUntilIdle();
    ScopedLock guard(_lock);
    _sessions->clear();
}

Poco::Net::HTTPRequestHandler* HTTPServerImpl::RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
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
    ScopedLock guard(_server._lock);
    for (Server::Delegate* delegate : _server._delegates)
        delegate->messageReceived(sessionId, message);
}

void HTTPServerImpl::MessageHandler::handleOutgoingMessage(const Foundation::String& sessionId,
                                                           const Message& message)
{
    ScopedLock guard(_server._lock);
    if (Session* session = _server.findSession(sessionId))
        session->queueMessage(message);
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
    ScopedLock guard(_lock);
    Foundation::Set<Foundation::String> ids;
    for (const auto& entry : _sessions)
        ids.insert(entry.first);
    return ids;
}

Foundation::AutoPtr<Foundation::RefCountedObject> HTTPServerImpl::getOrSetSessionAttribute(
    const Foundation::String& sessionId, const Foundation::String& key,
    const Foundation::AutoPtr<Foundation::RefCountedObject>& value)
{
    ScopedLock guard(_lock);
    Session* session = findSession(sessionId);
    return session ? session->getOrSetAttribute(key, value) : nullptr;
}

void HTTPServerImpl::removeSessionAttribute(const Foundation::String& sessionId, const Foundation::String& key)
{
    ScopedLock guard(_lock);
    if (Session* session = findSession(sessionId))
        session->removeAttribute(key);
}

void HTTPServerImpl::disconnectSession(const Foundation::String& sessionId)
{
    _disconnectTasks.run([this, sessionId] {
        ScopedLock guard(_lock);
        if (Session* session = findSession(sessionId))
            session->close();
    });
}

void HTTPServerImpl::disconnectAllSessions()
{
    ScopedLock guard(_lock);
    while (!_sessions.isEmpty()) {
        Session* session = _sessions.begin()->second;
        session->close();
        // A session whose loop already ended leaves the map in its end steps; make sure the
        // entry goes even when those have not run.
        auto it = _sessions.begin();
        if (it != _sessions.end() && it->second == session)
            _sessions->erase(it);
    }
}

void HTTPServerImpl::filterQueuedMessagesImpl(const Foundation::String& sessionId, MessageFilter& filter)
{
    ScopedLock guard(_lock);
    if (Session* session = findSession(sessionId))
        session->filterQueuedMessages(filter);
}

void HTTPServerImpl::sessionConnected(Session& session, const Foundation::AutoPtr<ClientInfo>& clientInfo)
{
    ScopedLock guard(_lock);
    (*_sessions)[session.id()] = &session;
    setSessionAttribute<ClientInfo>(session.id(), Foundation::String(), clientInfo);
    for (Server::Delegate* delegate : _delegates)
        delegate->sessionOpened(session.id());
}

void HTTPServerImpl::sessionDisconnected(Session& session, Server::DisconnectReason reason)
{
    ScopedLock guard(_lock);
    _sessions->erase(session.id());
    for (Server::Delegate* delegate : _delegates)
        delegate->sessionClosed(session.id(), reason);
}

void HTTPServerImpl::messageReceived(Session& session, const Message& message)
{
    ScopedLock guard(_lock);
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
            ScopedLock guard(_lock);
            for (auto it = _sessions.begin(); it != _sessions.end();) {
                if (it->second != &session) {
                    ++it;
                    continue;
                }
                const Foundation::AutoPtr<ClientInfo> info
                    = setSessionAttribute<ClientInfo>(session.id(), Foundation::String(), nullptr);
                OMBRIK_LOG(Warning, "Session '%s' for client '%s' (%s) was not cleaned up",
                           session.id().c_str(),
                           Talveen::Logging::escapeControlCharacters(info ? info->clientId().str() : "").c_str(),
                           Talveen::Logging::escapeControlCharacters(info ? info->displayName().str() : "").c_str());
                it = _sessions->erase(it);
            }
        }
    } catch (const Poco::Exception& e) {
        OMBRIK_LOG(Error, "Uncaught exception: %s", e.displayText().c_str());
    } catch (const std::exception& e) {
        OMBRIK_LOG(Error, "Uncaught exception: %s", e.what());
    }
}

} // namespace Ombrik::Korvellink
