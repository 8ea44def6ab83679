#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Condition.h>
#include <Poco/Exception.h>
#include <Poco/Mutex.h>

#include <functional>

namespace Ombrik::Foundation {

// The state behind a future, shared by every handle and by the work that fills it. Done
// once, by complete; until then the failure may be set and replaced and completion
// handlers accumulate. Every field is guarded by the re-entrant mutex.
class FutureHolderBase : public RefCountedObject
{
public:
    using Handler = std::function<void()>;

    FutureHolderBase() = default;
    ~FutureHolderBase() override;

    // Waits up to the time; throws Poco::TimeoutException when still not done.
    virtual void wait(long milliseconds);
    virtual void wait();
    // Waits up to the time and returns whether the future is done.
    virtual bool tryWait(long milliseconds);

    // Runs the handler at once when done (on this thread, with the mutex held), else keeps
    // it for complete.
    void whenDone(const Handler& handler);
    bool isCancelled();
    // Marks the future cancelled without completing it.
    void cancel();
    bool isFailed();
    String errorMessage();
    const Poco::Exception* exception();
    // Sets done, wakes the waiters and runs the handlers in order on this thread.
    void complete();
    void setException(const Poco::Exception& exception);
    void setError(const String& message);

protected:
    // The wait shared by wait and tryWait; returns the done flag.
    bool waitUntilDone(long milliseconds);
    // Replaces the failure while not done; takes ownership.
    void replaceException(Poco::Exception* exception);

    Poco::Mutex m_mutex;
    bool m_done = false;
    Poco::Condition m_condition;
    Poco::Exception* m_exception = nullptr;
    Vector<Handler> m_handlers;
};

} // namespace Ombrik::Foundation
