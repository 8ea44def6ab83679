#pragma once

#include "Server/Core/Korvellink/Executor.h"
#include "Server/Core/Korvellink/Server.h"

namespace Ombrik::Korvellink {

// Hands each session event and message to the wrapped delegate on the async executor, with
// copies of the arguments, and returns at once.
class AsyncDelegateAdapter : public Server::Delegate {
public:
    AsyncDelegateAdapter(Server::Delegate* delegate, bool ownsDelegate);
    ~AsyncDelegateAdapter() override;

    void sessionOpened(const Foundation::String& sessionId) override;
    void sessionClosed(const Foundation::String& sessionId, Server::DisconnectReason reason) override;
    void messageReceived(const Foundation::String& sessionId, const Message& message) override;

private:
    AsyncDelegateAdapter(const AsyncDelegateAdapter&) = delete;
    AsyncDelegateAdapter& operator=(const AsyncDelegateAdapter&) = delete;

    Server::Delegate* _delegate;
    bool _ownsDelegate;
    ExecutorTasks _tasks;
};

} // namespace Ombrik::Korvellink
