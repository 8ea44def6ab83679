#include "Server/Core/Korvellink/Session.h"

#include "Server/Core/Korvellink/InternalUrns.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/ErrorHandler.h"
#include "Server/Core/Network/SleepPreventer.h"
#include "Server/Core/Network/WebSocket.h"

#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Korvellink::Session, "korvellink.session")

namespace Ombrik::Korvellink {

namespace {

using QueueGuard = std::lock_guard<std::mutex>;

std::atomic<int> g_pingAfterSilence{15000};
std::atomic<int> g_deadAfterSilence{30000};
std::atomic<int> g_closeWait{1000};
// Session loops now spinning in waitFor.
std::atomic<int> g_spinningLoops{0};

Message heartbeat(const char* type)
{
    Json::Value body(Json::objectValue);
    body["type"] = type;
    return Message(kHeartbeatServiceUrn, body);
}

Message bye()
{
    Message message;
    message.serviceUrn = kByeServiceUrn;
    return message;
}

Poco::Timestamp::TimeDiff ms(int milliseconds)
{
    return static_cast<Poco::Timestamp::TimeDiff>(milliseconds) * 1000;
}

} // namespace

Session::Timeouts Session::timeouts()
{
    return Timeouts{g_pingAfterSilence.load(), g_deadAfterSilence.load(), g_closeWait.load()};
}

void Session::setTimeouts(const Timeouts& timeouts)
{
    g_pingAfterSilence = timeouts.pingAfterSilence;
    g_deadAfterSilence = timeouts.deadAfterSilence;
    g_closeWait = timeouts.closeWait;
}

Session::SleepUsage::SleepUsage()
{
    Talveen::Core::SleepPreventer::instance().increaseUsageCounter();
}

Session::SleepUsage::~SleepUsage()
{
    Talveen::Core::SleepPreventer::instance().decreaseUsageCounter();
}

Session::Session(Server::Lock& lock, Talveen::Network::WebSocket& socket, Delegate& delegate)
    : _channel(socket)
    , _lock(lock)
    , _socket(socket)
    , _delegate(delegate)
    , _id(Poco::UUIDGenerator::defaultGenerator().createOne().toString())
{
    // A counter rather than a socket pair: a write is one system call that needs no lock, and
    // any number of wake-ups before the loop looks are read at once.
    _wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_wakeFd < 0)
        throw Poco::IOException("Cannot create the wake-up descriptor", std::strerror(errno));
}

Session::~Session()
{
    {
        // A close() that saw the end may still be on its way out.
        std::unique_lock<Server::Lock> held(_lock);
        _endedChanged.wait(held, [this] { return _closers == 0; });
    }
    ::close(_wakeFd);
}

void Session::connect(const ServerInfo& serverInfo)
{
    {
        Server::ScopedLock guard(_lock);
        if (_connected) {
            OMBRIK_LOG(Warning, "Trying to connect already connected session");
            return;
        }
        _connected = true;
        QueueGuard queued(_queueLock);
        _queue.append(Message(kHelloServiceUrn, serverInfo.toHelloBody()));
    }
    loop();
}

void Session::wake()
{
    _wakes.fetch_add(1, std::memory_order_release);
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the loop is due to wake anyway.
    [[maybe_unused]] const ssize_t written = ::write(_wakeFd, &one, sizeof one);
}

void Session::drainWake()
{
    std::uint64_t count;
    [[maybe_unused]] const ssize_t read = ::read(_wakeFd, &count, sizeof count);
}

void Session::awaitReply(std::uint64_t wakesBefore)
{
    // A service answers on the executor within microseconds: spinning that long costs less
    // than going to sleep in poll and being woken for the reply.
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::microseconds(kReplyWaitMicroseconds);
    for (unsigned spins = 1; _wakes.load(std::memory_order_acquire) == wakesBefore; ++spins) {
        if (spins % 64 == 0 && Clock::now() >= until)
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

bool Session::waitFor(bool wantWrite, Poco::Timestamp::TimeDiff wait, Readiness& ready, int spinMicroseconds)
{
    // poll on the two descriptors: no descriptor set to build and close on every pass.
    pollfd fds[2];
    fds[0].fd = _socket.impl()->sockfd();
    fds[0].events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
    fds[1].fd = _wakeFd;
    fds[1].events = POLLIN;
    const Poco::Timestamp deadline = Poco::Timestamp() + wait;
    int result = 0;
    if (spinMicroseconds > 0 && wait > 0) {
        if (g_spinningLoops.fetch_add(1, std::memory_order_relaxed) < kMaxSpinningLoops) {
            using Clock = std::chrono::steady_clock;
            const auto until
                = Clock::now() + std::chrono::microseconds(std::min<Poco::Timestamp::TimeDiff>(spinMicroseconds, wait));
            do {
                fds[0].revents = fds[1].revents = 0;
                result = ::poll(fds, 2, 0);
            } while ((result == 0 || (result < 0 && errno == EINTR)) && Clock::now() < until);
        }
        g_spinningLoops.fetch_sub(1, std::memory_order_relaxed);
        if (result < 0 && errno != EINTR)
            return false;
    }
    while (result <= 0) {
        fds[0].revents = fds[1].revents = 0;
        const Poco::Timestamp::TimeDiff left = std::max<Poco::Timestamp::TimeDiff>(deadline - Poco::Timestamp(), 0);
        result = ::poll(fds, 2, static_cast<int>((left + 999) / 1000));
        if (result >= 0)
            break;
        if (errno != EINTR)
            return false;
    }
    // A hang-up is read as such by the next receive.
    ready.readable = (fds[0].revents & (POLLIN | POLLHUP)) != 0;
    ready.writable = (fds[0].revents & POLLOUT) != 0;
    ready.failed = (fds[0].revents & (POLLERR | POLLNVAL)) != 0;
    ready.woken = (fds[1].revents & POLLIN) != 0;
    return true;
}

void Session::queueMessage(const Message& message)
{
    queueMessage(Message(message));
}

void Session::queueMessage(Message&& message)
{
    {
        QueueGuard guard(_queueLock);
        if (_closing)
            return;
        _queue.append(std::move(message));
    }
    wake();
}

void Session::startClosing()
{
    if (!_closing) {
        _closing = true;
        _closingSince.update();
    }
}

void Session::close()
{
    // The caller holds the lock once; waiting gives that level up so the loop can end.
    std::unique_lock<Server::Lock> held(_lock, std::adopt_lock);
    const auto ended = [this] { return _ended; };
    if (!_connected) {
        if (_closedByServer && !_ended) {
            ++_closers;
            _endedChanged.wait(held, ended);
            --_closers;
            _endedChanged.notify_all();
        }
        held.release();
        return;
    }
    _connected = false;
    _ended = false;
    _closedByServer = true;
    {
        // One step, so that nothing queued by another thread can follow the bye.
        QueueGuard guard(_queueLock);
        if (!_closing)
            _queue.append(bye());
        startClosing();
    }
    wake();
    ++_closers;
    if (!_endedChanged.wait_for(held, std::chrono::milliseconds(std::max(0, g_closeWait.load())), ended)) {
        {
            QueueGuard guard(_queueLock);
            _queue->clear();
        }
        wake();
        _endedChanged.wait(held, ended);
    }
    --_closers;
    _endedChanged.notify_all();
    held.release();
}

Foundation::AutoPtr<Foundation::RefCountedObject> Session::getOrSetAttribute(
    const Foundation::String& key, const Foundation::AutoPtr<Foundation::RefCountedObject>& value)
{
    QueueGuard guard(_attributesLock);
    if (!_attributes.contains(key)) {
        if (value.isNull())
            return nullptr;
        (*_attributes)[key] = value;
    }
    return (*_attributes)[key];
}

void Session::removeAttribute(const Foundation::String& key)
{
    Foundation::AutoPtr<Foundation::RefCountedObject> removed;
    {
        QueueGuard guard(_attributesLock);
        if (_attributes.contains(key)) {
            removed = (*_attributes)[key];
            _attributes->erase(key);
        }
    }
}

void Session::filterQueuedMessages(Server::MessageFilter& filter)
{
    QueueGuard guard(_queueLock);
    _queue->remove_if([&filter](const Message& message) { return !filter.accept(message); });
}

bool Session::waitForHeader()
{
    // A client that never sends its header must not hold the connection thread.
    const Poco::Timestamp start;
    for (;;) {
        {
            QueueGuard guard(_queueLock);
            if (_closing)
                return false;
        }
        const Poco::Timestamp::TimeDiff left = ms(g_deadAfterSilence) - start.elapsed();
        if (left <= 0)
            return false;
        Readiness ready;
        if (!waitFor(false, left, ready) || ready.failed)
            return false;
        if (ready.readable)
            return true;
        if (ready.woken)
            drainWake();
    }
}

Session::Handled Session::handleMessage(const Message& message, bool& helloReceived, bool& byeReceived,
                                        bool& pingOutstanding, Poco::Timestamp& lastHeartbeat)
{
    Handled result = kHandled;
    if (message.serviceUrn == kHelloServiceUrn) {
        if (helloReceived)
            result = kRepeatedHello;
        const Foundation::AutoPtr<ClientInfo> info = ClientInfo::fromHelloBody(message.body(), _socket.peerAddress());
        if (info && !helloReceived) {
            helloReceived = true;
            Server::ScopedLock guard(_lock);
            _delegate.sessionConnected(*this, info);
        }
    } else if (message.serviceUrn == kByeServiceUrn) {
        QueueGuard guard(_queueLock);
        byeReceived = true;
        startClosing();
        _queue->clear();
    } else if (message.serviceUrn == kHeartbeatServiceUrn) {
        lastHeartbeat.update();
        const Json::Value body = message.body();
        if (body.isObject() && body["type"] == "PING")
            queueMessage(heartbeat("PONG"));
        pingOutstanding = false;
    } else {
        if (!helloReceived)
            return kNoHelloYet;
        // The handler and the delegates are fixed before any session exists, and they only hand
        // the message to the executor: the lock is not held across that hand-off.
        _delegate.messageReceived(*this, message);
        result = kDelegated;
    }
    return result;
}

void Session::loop()
{
    bool helloReceived = false;
    bool byeReceived = false;
    bool pingOutstanding = false;
    try {
        // Bounds a peer that stalls inside a frame or stops reading.
        _socket.setReceiveTimeout(Poco::Timespan(ms(g_deadAfterSilence)));
        _socket.setSendTimeout(Poco::Timespan(ms(g_deadAfterSilence)));
        if (!waitForHeader() || !_channel.readHeader()) {
            OMBRIK_LOG(Error, "Client did not send valid header");
        } else {
            Poco::Timestamp lastHeartbeat;
            // Set when a message went to the delegates: its reply is likely on its way.
            bool awaitingReply = false;
            // Set when the last pass sent a message: the client's next one may follow at once.
            bool sent = false;
            std::uint64_t wakesBefore = 0;
            for (;;) {
                if (awaitingReply) {
                    awaitReply(wakesBefore);
                    awaitingReply = false;
                }
                bool wantWrite;
                Poco::Timestamp::TimeDiff wait;
                {
                    QueueGuard guard(_queueLock);
                    if (_closing && _queue.isEmpty())
                        break;
                    wantWrite = helloReceived && !_queue.isEmpty();
                    // Sleep until the next thing that can happen on its own: the PING, the
                    // dead line, or the end of a closing session's time to send.
                    Poco::Timestamp::TimeDiff due;
                    if (_closing)
                        due = ms(g_closeWait) - _closingSince.elapsed();
                    else if (!pingOutstanding)
                        due = ms(g_pingAfterSilence) - lastHeartbeat.elapsed();
                    else
                        due = ms(g_deadAfterSilence) - lastHeartbeat.elapsed();
                    wait = std::max<Poco::Timestamp::TimeDiff>(due, 0) + 1000;
                }
                Readiness ready;
                const int spin = sent && !wantWrite ? kRequestWaitMicroseconds : 0;
                sent = false;
                if (!waitFor(wantWrite, wait, ready, spin)) {
                    OMBRIK_LOG(Debug, "Select returned -1");
                    break;
                }
                const bool socketReadable = ready.readable;
                const bool wakeReadable = ready.woken;
                const bool socketWritable = ready.writable;

                bool closing;
                {
                    QueueGuard guard(_queueLock);
                    if (_closing && _queue.isEmpty())
                        break;
                    closing = _closing;
                }
                if (ready.failed)
                    break;

                const Poco::Timestamp::TimeDiff silence = lastHeartbeat.elapsed();
                if (silence > ms(g_pingAfterSilence) && !pingOutstanding) {
                    queueMessage(heartbeat("PING"));
                    pingOutstanding = true;
                }
                if (silence > ms(g_deadAfterSilence) && !closing) {
                    OMBRIK_LOG(Error, "Did not received heartbeat from client in %i seconds, considering "
                                           "the connection dead.",
                                           g_deadAfterSilence / 1000);
                    QueueGuard guard(_queueLock);
                    _queue.append(bye());
                    startClosing();
                    closing = true;
                }
                if (closing) {
                    // Nothing may be written before the client's hello, and a peer that does not
                    // read gets only the close wait to take what is queued.
                    QueueGuard guard(_queueLock);
                    if (!helloReceived || _closingSince.elapsed() > ms(g_closeWait)) {
                        _queue->clear();
                        break;
                    }
                }
                if (wakeReadable)
                    drainWake();
                if (socketReadable) {
                    // Every field is read from the frame: no id of its own is made for it.
                    Message message{Foundation::String(), Json::Value()};
                    _channel.receiveMessage(message);
                    if (!closing) {
                        wakesBefore = _wakes.load(std::memory_order_acquire);
                        const Handled handled
                            = handleMessage(message, helloReceived, byeReceived, pingOutstanding, lastHeartbeat);
                        if (handled == kRepeatedHello)
                            OMBRIK_LOG(Warning, "Received client info more than once");
                        if (handled == kNoHelloYet) {
                            OMBRIK_LOG(Error, "Received message without getting hello first");
                            break;
                        }
                        awaitingReply = handled == kDelegated;
                    }
                }
                if (socketWritable) {
                    // Moved out of the queue as its list node: no copy, and no id made.
                    Foundation::List<Message> next;
                    {
                        QueueGuard guard(_queueLock);
                        if (!_queue.isEmpty())
                            next->splice(next->begin(), *_queue, _queue->begin());
                    }
                    if (!next.isEmpty()) {
                        _channel.sendMessage(next->front());
                        sent = true;
                    }
                }
            }
        }
    } catch (const Poco::Exception& e) {
        if (Talveen::Network::ErrorHandler::isPeerEndWithoutCloseNotify(e))
            OMBRIK_LOG(Debug, "Connection ended by the peer: %s", e.displayText().c_str());
        else
            OMBRIK_LOG(Error, "Caught exception: %s", e.displayText().c_str());
    } catch (const std::exception& e) {
        OMBRIK_LOG(Error, "Caught exception: %s", e.what());
    } catch (...) {
        OMBRIK_LOG(Error, "Caught exception: %s", "unknown exception");
    }

    Server::ScopedLock guard(_lock);
    const Server::DisconnectReason reason = _closedByServer ? Server::kClosedByServer
        : byeReceived                                       ? Server::kClientSentBye
                                                            : Server::kOtherEnd;
    try {
        _delegate.sessionDisconnected(*this, reason);
    } catch (const Poco::Exception& e) {
        OMBRIK_LOG(Error, "Caught exception: %s", e.displayText().c_str());
    } catch (const std::exception& e) {
        OMBRIK_LOG(Error, "Caught exception: %s", e.what());
    }
    _connected = false;
    _ended = true;
    _endedChanged.notify_all();
}

} // namespace Ombrik::Korvellink
