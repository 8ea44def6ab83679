#pragma once

#include "Server/Foundation/AbstractFuture.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/Future.h"

#include <Poco/Clock.h>
#include <Poco/Exception.h>
#include <Poco/Types.h>

#include <exception>
#include <type_traits>
#include <typeinfo>

namespace Ombrik::Foundation::Private {

// One run-loop task: a callback, the future of its outcome, its due time on the monotonic
// clock (microseconds) and its id.
class FutureCallbackPair
{
public:
    explicit FutureCallbackPair(Poco::Clock::ClockVal dueTime) : due(dueTime) {}

    // True when future is a handle of this task's future.
    virtual bool isFor(const AbstractFuture& future) const = 0;
    // Runs the task. Called without the loop mutex: the callback, the future's handlers and
    // the release of the callback's target may log or call back into the loop.
    virtual void run() = 0;
    // Cancels, then completes the task's future.
    virtual void cancel() = 0;
    virtual ~FutureCallbackPair() = default;

    Poco::Clock::ClockVal due;
    Poco::Int64 id = 0;
};

template <class R>
class FutureCallbackPairBase : public FutureCallbackPair
{
public:
    FutureCallbackPairBase(Poco::Clock::ClockVal dueTime, const Future<R>& taskFuture, const Callback<R>& taskCallback)
        : FutureCallbackPair(dueTime), future(taskFuture), callback(taskCallback)
    {
    }

    bool isFor(const AbstractFuture& other) const override
    {
        const auto* same = dynamic_cast<const FutureBase<R>*>(&other);
        return same && typeid(other) == typeid(future) && same->holder() == future.holder();
    }

    void cancel() override
    {
        future.cancel();
        future.complete();
    }

    const Future<R> future;
    const Callback<R> callback;
};

template <class R>
class FutureCallbackPairImpl : public FutureCallbackPairBase<R>
{
public:
    using FutureCallbackPairBase<R>::FutureCallbackPairBase;

    void run() override
    {
        Callback<R> copy(this->callback);
        if (!copy.lockForCall()) {
            // The target is being destroyed: the task cannot run, so nobody waits for ever.
            this->cancel();
            return;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                copy();
            } else {
                this->future.setResult(copy());
            }
        } catch (const Poco::Exception& exception) {
            this->future.setException(exception);
        } catch (const std::exception& exception) {
            this->future.setError(exception.what());
        } catch (...) {
            this->future.setError("unknown exception");
        }
        this->future.complete();
    }
};

} // namespace Ombrik::Foundation::Private
