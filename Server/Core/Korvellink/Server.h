#pragma once

#include "Server/Core/Korvellink/Message.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Core/Korvellink/ServerInfo.h"

#include <functional>
#include <mutex>
#include <typeinfo>

namespace Ombrik::Korvellink {

// The session server as the services see it: session events and messages reach its delegates,
// replies go out through sendMessage, and per-session attributes are kept here.
class Server {
public:
    enum DisconnectReason {
        kClosedByServer = 0,
        kClientSentBye = 1,
        kOtherEnd = 2,
    };

    // Receives every session event and every incoming message (on threads of the executor).
    class Delegate {
    public:
        virtual void sessionOpened(const Foundation::String& sessionId) = 0;
        virtual void sessionClosed(const Foundation::String& sessionId, DisconnectReason reason) = 0;
        virtual void messageReceived(const Foundation::String& sessionId, const Message& message) = 0;
        virtual ~Delegate() = default;
    };

    // Sees every incoming and outgoing message; called without the server's lock, which it may
    // take, on the session's thread (incoming) or the sender's (outgoing).
    class MessageHandler {
    public:
        virtual void handleIncomingMessage(const Foundation::String& sessionId, const Message& message) = 0;
        virtual void handleOutgoingMessage(const Foundation::String& sessionId, const Message& message) = 0;
        // The same for a message that the sender gives up, which a handler may keep without a
        // copy (a large answer); by default handled as above.
        virtual void takeOutgoingMessage(const Foundation::String& sessionId, Message&& message)
        {
            handleOutgoingMessage(sessionId, message);
        }
        virtual ~MessageHandler() = default;
    };

    // Predicate over queued messages: true keeps a message.
    class MessageFilter {
    public:
        virtual bool accept(const Message& message) = 0;

    protected:
        ~MessageFilter() = default;
    };

    using Lock = std::recursive_mutex;
    using ScopedLock = std::lock_guard<Lock>;

    virtual Foundation::Set<Foundation::String> getSessionIds() = 0;
    virtual Foundation::AutoPtr<Foundation::RefCountedObject> getOrSetSessionAttribute(
        const Foundation::String& sessionId, const Foundation::String& key,
        const Foundation::AutoPtr<Foundation::RefCountedObject>& value) = 0;
    virtual void removeSessionAttribute(const Foundation::String& sessionId, const Foundation::String& key) = 0;
    // Returns at once; the session closes on the executor.
    virtual void disconnectSession(const Foundation::String& sessionId) = 0;
    // Returns when every session has ended.
    virtual void disconnectAllSessions() = 0;
    virtual void filterQueuedMessagesImpl(const Foundation::String& sessionId, MessageFilter& filter) = 0;
    virtual ~Server();

    // Wraps the delegate so that it is called on the executor; the server owns it from now on.
    void addDelegate(Delegate* delegate);
    void sendMessage(const Foundation::String& sessionId, const Message& message);
    void sendMessage(const Foundation::String& sessionId, Message&& message);
    // Installs handler; the previous one is not deleted (the new one normally wraps it).
    void setMessageHandler(MessageHandler* handler);
    MessageHandler* getMessageHandler();
    void filterQueuedMessages(const Foundation::String& sessionId,
                              const std::function<bool(const Message&)>& predicate);

    // The attribute of class T named name; stores value when none is stored yet.
    template <class T>
    Foundation::AutoPtr<T> setSessionAttribute(const Foundation::String& sessionId,
                                               const Foundation::String& name,
                                               const Foundation::AutoPtr<T>& value)
    {
        const Foundation::AutoPtr<Foundation::RefCountedObject> stored
            = getOrSetSessionAttribute(sessionId, attributeKey(typeid(T), name),
                                       Foundation::AutoPtr<Foundation::RefCountedObject>(value));
        return stored.template cast<T>();
    }

    static Foundation::String attributeKey(const std::type_info& type, const Foundation::String& name);

protected:
    explicit Server(const ServerInfo& serverInfo);

    Lock _lock;
    Foundation::Vector<Delegate*> _delegates;
    Foundation::Vector<Delegate*> _ownedDelegates;
    const ServerInfo _serverInfo;
    MessageHandler* _messageHandler = nullptr;
};

} // namespace Ombrik::Korvellink
