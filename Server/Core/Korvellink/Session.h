#pragma once

#include "Server/Core/Korvellink/ChannelImpl.h"
#include "Server/Core/Korvellink/ClientInfo.h"
#include "Server/Core/Korvellink/Message.h"
#include "Server/Core/Korvellink/Server.h"
#include "Server/Core/Korvellink/ServerInfo.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Ombrik::Talveen::Network {
class WebSocket;
}

namespace Ombrik::Korvellink {

// One client connection of the session protocol. connect() runs the session loop on the
// calling (connection) thread until the connection ends; other threads queue messages, use
// the attributes, filter the queue or close the session. The queue and the closing state have a
// lock of this session's own, and so have the attributes; the server's lock covers the
// connected and ended state and the calls of the session events.
class Session {
public:
    // Called by the loop with the lock held.
    class Delegate {
    public:
        virtual void sessionConnected(Session& session, const Foundation::AutoPtr<ClientInfo>& clientInfo) = 0;
        virtual void sessionDisconnected(Session& session, Server::DisconnectReason reason) = 0;
        virtual void messageReceived(Session& session, const Message& message) = 0;

    protected:
        ~Delegate() = default;
    };

    // The protocol's time limits in milliseconds; tests shorten them.
    struct Timeouts {
        int pingAfterSilence = 15000;  // a PING once no heartbeat came for this long
        int deadAfterSilence = 30000;  // the connection is dead after this long without one
        int closeWait = 1000;          // how long a closing session tries to send its queue
    };
    static Timeouts timeouts();
    static void setTimeouts(const Timeouts& timeouts);

    Session(Server::Lock& lock, Talveen::Network::WebSocket& socket, Delegate& delegate);
    ~Session();

    // Runs the session until the connection ends.
    void connect(const ServerInfo& serverInfo);
    void queueMessage(const Message& message);
    void queueMessage(Message&& message);
    // With the server's lock held: ends the session after sending what is queued and a bye;
    // returns (lock held again) when the loop has ended.
    void close();

    Foundation::AutoPtr<Foundation::RefCountedObject> getOrSetAttribute(
        const Foundation::String& key, const Foundation::AutoPtr<Foundation::RefCountedObject>& value);
    void removeAttribute(const Foundation::String& key);
    void filterQueuedMessages(Server::MessageFilter& filter);

    const Foundation::String& id() const { return _id; }

private:
    OMBRIK_DECLARE_LOGGER();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void loop();
    bool waitForHeader();
    enum Handled { kHandled, kDelegated, kRepeatedHello, kNoHelloYet };
    Handled handleMessage(const Message& message, bool& helloReceived, bool& byeReceived,
                       bool& pingOutstanding, Poco::Timestamp& lastHeartbeat);
    void startClosing();
    // How long the loop spins for a wake-up after handing a message to the delegates.
    static constexpr int kReplyWaitMicroseconds = 50;
    // How long the loop looks at its descriptors without sleeping after it sent a message: a
    // client answering in turns sends its next request within a round trip, and waking a
    // thread asleep in poll costs tens of microseconds. So many loops of the process do that
    // at once; the others sleep at once.
    static constexpr int kRequestWaitMicroseconds = 100;
    static constexpr int kMaxSpinningLoops = 2;

    // Wakes the loop; takes no lock.
    void wake();
    // Spins until a wake-up after wakesBefore, for at most kReplyWaitMicroseconds.
    void awaitReply(std::uint64_t wakesBefore);
    void drainWake();
    struct Readiness {
        bool readable = false;
        bool writable = false;
        bool woken = false;
        bool failed = false;
    };
    // Waits up to wait microseconds on the socket and the wake-up descriptor, the first
    // spinMicroseconds of them without sleeping when few other loops spin; false when the wait
    // itself failed.
    bool waitFor(bool wantWrite, Poco::Timestamp::TimeDiff wait, Readiness& ready, int spinMicroseconds = 0);

    // Keeps the computer awake for the session's whole life, also when construction fails.
    struct SleepUsage {
        SleepUsage();
        ~SleepUsage();
    } _sleepUsage;
    ChannelImpl _channel;
    Server::Lock& _lock;
    Talveen::Network::WebSocket& _socket;
    Delegate& _delegate;
    // Guards _attributes; taken after the server's lock, never before it.
    std::mutex _attributesLock;
    Foundation::Map<Foundation::String, Foundation::AutoPtr<Foundation::RefCountedObject>> _attributes;
    // Guards _queue, _closing and _closingSince; taken after the server's lock, never before it.
    std::mutex _queueLock;
    Foundation::List<Message> _queue;
    // An eventfd: written by whoever queues, waited on and read by the loop.
    int _wakeFd = -1;
    // Counts wake-ups, so that a spinning loop sees one without a system call.
    std::atomic<std::uint64_t> _wakes{0};
    bool _connected = false;
    bool _closing = false;
    bool _closedByServer = false;
    Poco::Timestamp _closingSince;
    bool _ended = false;
    int _closers = 0;
    std::condition_variable_any _endedChanged;
    const Foundation::String _id;
};

} // namespace Ombrik::Korvellink
