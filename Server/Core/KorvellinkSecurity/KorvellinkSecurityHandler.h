#pragma once

#include "Server/Core/Korvellink/Server.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <cstddef>
#include <mutex>

namespace Ombrik::Talveen::Network {

// The login gate of the session server. Until a session has logged in, its messages to and
// from every service but the scrubbing preview are held back; the authentication service
// (GET_SERVER_INFO, LOGIN) lives inside this handler. Everything it lets through goes to the
// handler it wraps, which it owns.
class KorvellinkSecurityHandler : public Korvellink::Server::MessageHandler
{
public:
    // The state of one session, kept as its attribute of this type with the empty name.
    class SessionData : public Foundation::RefCountedObject
    {
    public:
        bool authenticated = false;
        bool disconnecting = false;
        Foundation::List<Korvellink::Message> incomingQueue;
        Foundation::List<Korvellink::Message> outgoingQueue;
        // Bytes of the messages in each queue, bounded beside their count.
        std::size_t incomingBytes = 0;
        std::size_t outgoingBytes = 0;
        std::mutex lock;

    protected:
        ~SessionData() override = default;
    };

    static const Foundation::String& authenticationUrn();
    static const Foundation::String& scrubbingPreviewUrn();

    // At most this many incoming messages wait for a login; one more disconnects.
    static constexpr std::size_t kMaxQueuedMessages = 101;
    // At most this many bytes wait in each direction; more disconnects as well, so that an
    // unauthenticated session cannot make the server hold 101 messages of the largest size.
    static constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;

    // Wraps the server's current message handler and becomes the server's handler.
    static void install(Korvellink::Server& server);

    KorvellinkSecurityHandler(Korvellink::Server& server, Korvellink::Server::MessageHandler* wrapped);
    ~KorvellinkSecurityHandler() override;

    void handleIncomingMessage(const Foundation::String& sessionId, const Korvellink::Message& message) override;
    void handleOutgoingMessage(const Foundation::String& sessionId, const Korvellink::Message& message) override;
    void takeOutgoingMessage(const Foundation::String& sessionId, Korvellink::Message&& message) override;

    // Answers a message of the authentication URN from a session that has not logged in.
    void handleAuthenticationMessage(const Foundation::String& sessionId, const Korvellink::Message& message);
    bool isAuthenticated(const Foundation::String& sessionId);

    // What a held message costs: its texts and attachments.
    static std::size_t messageBytes(const Korvellink::Message& message);

private:
    OMBRIK_DECLARE_LOGGER();

    Foundation::AutoPtr<SessionData> sessionData(const Foundation::String& sessionId);
    // With data->lock held: empties both queues and has the server close the session.
    void forceDisconnect(const Foundation::String& sessionId, SessionData& data);
    void reply(const Foundation::String& sessionId, const Korvellink::Message& request, const Json::Value& body);

    Korvellink::Server& _server;
    Korvellink::Server::MessageHandler* const _wrapped;
};

} // namespace Ombrik::Talveen::Network
