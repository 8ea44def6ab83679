#pragma once

#include "Server/Foundation/FutureHolderBase.h"
#include "Server/Foundation/String.h"

#include <Poco/Exception.h>

namespace Ombrik::Foundation {

// The interface of a future handle. Handles are cheap copies of one shared state, so every
// operation is const.
class AbstractFuture
{
public:
    virtual ~AbstractFuture() = default;

    // Runs the handler on the completing thread, or at once when already done.
    virtual void whenDone(const FutureHolderBase::Handler& handler) const = 0;
    // Throws Poco::TimeoutException when not done within the time.
    virtual void wait(long milliseconds) const = 0;
    virtual void wait() const = 0;
    virtual bool tryWait(long milliseconds) const = 0;
    virtual bool isDone() const = 0;
    // The future holds an OperationCancelledException.
    virtual bool isCancelled() const = 0;
    // Marks the future cancelled; does not complete it and does not stop the work.
    virtual void cancel() const = 0;
    // An exception is stored (also when cancelled).
    virtual bool isFailed() const = 0;
    // The message of a stored Poco::UnhandledException, else the display text of the stored
    // exception, else empty.
    virtual String errorMessage() const = 0;
    // The stored exception (owned by the future's state) or null.
    virtual const Poco::Exception* exception() const = 0;
    virtual void complete() const = 0;
    virtual void setException(const Poco::Exception& exception) const = 0;
    virtual void setError(const String& message) const = 0;
    // No other handle of this state exists.
    virtual bool isUnique() const = 0;
};

} // namespace Ombrik::Foundation
