/*
 * Holds what does not depend on how sessions are transported: the delegate lists, the message
 * handler and the form of attribute keys. Sends go through the handler, which the derived class
 * creates and a wrapper may replace. Delegates and handler are read without the lock while
 * sessions run, so both must be set up before the first session opens.
 */
#include "Server/Core/Korvellink/Server.h"

#include "Server/Core/Korvellink/AsyncDelegateAdapter.h"

namespace Ombrik::Korvellink {

namespace {

class FunctionFilter : public Server::MessageFilter {
public:
    explicit FunctionFilter(const std::function<bool(const Message&)>& predicate) : _predicate(predicate) {}
    bool accept(const Message& message) override { return _predicate(message); }

private:
    // Borrowed: the filter must not outlive the predicate, which holds as it lives only within one
    // filterQueuedMessages call.
    const std::function<bool(const Message&)>& _predicate;
};

} // namespace

Server::Server(const ServerInfo& serverInfo)
    : _serverInfo(serverInfo)
{
}

Server::~Server()
{
    for (Delegate* delegate : _ownedDelegates)
        delete delegate;
    delete _messageHandler;
}

void Server::addDelegate(Delegate* delegate)
{
    auto* adapter = new AsyncDelegateAdapter(delegate, true);
    ScopedLock guard(_lock);
    _delegates->push_back(adapter);
    _ownedDelegates->push_back(adapter);
}

void Server::sendMessage(const Foundation::String& sessionId, const Message& message)
{
    // The handler is installed before any session exists; it takes what locks it needs.
    _messageHandler->handleOutgoingMessage(sessionId, message);
}

void Server::sendMessage(const Foundation::String& sessionId, Message&& message)
{
    _messageHandler->takeOutgoingMessage(sessionId, std::move(message));
}

void Server::setMessageHandler(MessageHandler* handler)
{
    ScopedLock guard(_lock);
    _messageHandler = handler;
}

Server::MessageHandler* Server::getMessageHandler()
{
    ScopedLock guard(_lock);
    return _messageHandler;
}

void Server::filterQueuedMessages(const Foundation::String& sessionId,
                                  const std::function<bool(const Message&)>& predicate)
{
    FunctionFilter filter(predicate);
    filterQueuedMessagesImpl(sessionId, filter);
}

Foundation::String Server::attributeKey(const std::type_info& type, const Foundation::String& name)
{
    // Type and name together, so attributes of different classes may share a name: type name 3Foo
    // and name x give 3Foo||x.
    return Foundation::String(type.name()) + "||" + name;
}

} // namespace Ombrik::Korvellink
