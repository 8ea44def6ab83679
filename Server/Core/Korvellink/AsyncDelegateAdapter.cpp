/*
 * Turns each callback into a task holding the delegate pointer and copies of the arguments,
 * because the caller's references may be gone when it runs. One ExecutorTasks counts the tasks,
 * and the destructor waits on that count. An exception from the delegate is swallowed there and
 * does not reach the caller.
 */
#include "Server/Core/Korvellink/AsyncDelegateAdapter.h"

#include "Server/Core/Korvellink/Executor.h"

namespace Ombrik::Korvellink {

// Without ownership, the caller must keep the delegate alive until this adapter's destructor has
// returned.
AsyncDelegateAdapter::AsyncDelegateAdapter(Server::Delegate* delegate, bool ownsDelegate)
    : _delegate(delegate)
    , _ownsDelegate(ownsDelegate)
{
}

AsyncDelegateAdapter::~AsyncDelegateAdapter()
{
    // Calls still on the executor use the delegate.
    _tasks.waitUntilIdle();
    if (_ownsDelegate)
        delete _delegate;
}

void AsyncDelegateAdapter::sessionOpened(const Foundation::String& sessionId)
{
    Server::Delegate* delegate = _delegate;
    _tasks.run([delegate, sessionId] { delegate->sessionOpened(sessionId); });
}

void AsyncDelegateAdapter::sessionClosed(const Foundation::String& sessionId, Server::DisconnectReason reason)
{
    Server::Delegate* delegate = _delegate;
    _tasks.run([delegate, sessionId, reason] { delegate->sessionClosed(sessionId, reason); });
}

void AsyncDelegateAdapter::messageReceived(const Foundation::String& sessionId, const Message& message)
{
    Server::Delegate* delegate = _delegate;
    _tasks.run([delegate, sessionId, message] { delegate->messageReceived(sessionId, message); });
}

} // namespace Ombrik::Korvellink
