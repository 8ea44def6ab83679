#pragma once

#include "Server/Core/Korvellink/Executor.h"
#include "Server/Core/Korvellink/HTTPServer.h"
#include "Server/Core/Korvellink/Session.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/Map.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <mutex>
#include <shared_mutex>

namespace Ombrik::Korvellink {

// The session server: each accepted WebSocket connection becomes a Session that runs on its
// HTTP connection's thread; open sessions are kept by id.
class HTTPServerImpl : public HTTPServer, private Session::Delegate {
public:
    class RequestHandlerFactory : public Talveen::Network::HTTPRequestHandlerFactory {
    public:
        explicit RequestHandlerFactory(HTTPServerImpl& server) : _server(server) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    private:
        HTTPServerImpl& _server;
    };

    class RequestHandler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit RequestHandler(HTTPServerImpl& server) : _server(server) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    private:
        HTTPServerImpl& _server;
    };

    // The default handler: incoming messages to every delegate, outgoing ones to the session queue.
    class MessageHandler : public Server::MessageHandler {
    public:
        explicit MessageHandler(HTTPServerImpl& server) : _server(server) {}
        void handleIncomingMessage(const Foundation::String& sessionId, const Message& message) override;
        void handleOutgoingMessage(const Foundation::String& sessionId, const Message& message) override;
        void takeOutgoingMessage(const Foundation::String& sessionId, Message&& message) override;

    private:
        HTTPServerImpl& _server;
    };

    static HTTPServerImpl* create(const ServerInfo& serverInfo, const Foundation::String& path);
    ~HTTPServerImpl() override;

    Foundation::Set<Foundation::String> getSessionIds() override;
    Foundation::AutoPtr<Foundation::RefCountedObject> getOrSetSessionAttribute(
        const Foundation::String& sessionId, const Foundation::String& key,
        const Foundation::AutoPtr<Foundation::RefCountedObject>& value) override;
    void removeSessionAttribute(const Foundation::String& sessionId, const Foundation::String& key) override;
    void disconnectSession(const Foundation::String& sessionId) override;
    void disconnectAllSessions() override;
    void filterQueuedMessagesImpl(const Foundation::String& sessionId, MessageFilter& filter) override;
    Talveen::Network::HTTPRequestHandlerFactory* createRequestHandlerFactory() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

private:
    OMBRIK_DECLARE_LOGGER();

    HTTPServerImpl(const ServerInfo& serverInfo, const Foundation::String& path);

    void sessionConnected(Session& session, const Foundation::AutoPtr<ClientInfo>& clientInfo) override;
    void sessionDisconnected(Session& session, Server::DisconnectReason reason) override;
    void messageReceived(Session& session, const Message& message) override;

    // With _sessionsLock held, shared or alone.
    Session* findSession(const Foundation::String& sessionId);

    // Read-mostly: outgoing messages and attribute calls share it and take no other server
    // lock; entries come and go with the server's lock held as well (taken first), so a session
    // found under the server's lock stays alive while that lock is held.
    std::shared_mutex _sessionsLock;
    Foundation::Map<Foundation::String, Session*> _sessions;
    // Disconnects still on the executor; the server waits for them before it goes away.
    ExecutorTasks _disconnectTasks;
};

} // namespace Ombrik::Korvellink
