#pragma once

#include "Server/Foundation/AbstractFuture.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/FutureHolder.h"

#include <Poco/Bugcheck.h>

#include <type_traits>

namespace Ombrik::Foundation {

// A handle of a FutureHolder; copies share the state.
template <class T>
class FutureBase : public AbstractFuture
{
public:
    // Takes over the reference of holder, which must not be null.
    explicit FutureBase(FutureHolder<T>* holder) : m_holder(holder)
    {
        if (!holder) {
            Poco::Bugcheck::nullPointer("holder", __FILE__, __LINE__);
        }
    }

    FutureBase(const FutureBase& other) = default;
    FutureBase& operator=(const FutureBase& other) = default;

    void whenDone(const FutureHolderBase::Handler& handler) const override { m_holder->whenDone(handler); }
    void wait(long milliseconds) const override { m_holder->wait(milliseconds); }
    void wait() const override { m_holder->wait(); }
    bool tryWait(long milliseconds) const override { return m_holder->tryWait(milliseconds); }
    bool isDone() const override { return m_holder->tryWait(0); }
    bool isCancelled() const override { return m_holder->isCancelled(); }
    void cancel() const override { m_holder->cancel(); }
    bool isFailed() const override { return m_holder->isFailed(); }
    String errorMessage() const override { return m_holder->errorMessage(); }
    const Poco::Exception* exception() const override { return m_holder->exception(); }
    void complete() const override { m_holder->complete(); }
    void setException(const Poco::Exception& exception) const override { m_holder->setException(exception); }
    void setError(const String& message) const override { m_holder->setError(message); }
    bool isUnique() const override { return m_holder->referenceCount() == 1; }

    // Kept unless the future is already done.
    template <class U = T>
        requires(!std::is_void_v<U>)
    void setResult(const U& value) const
    {
        m_holder->setResult(value);
    }

    // The stored value, read after a successful wait; Poco::NullPointerException when the
    // work stored none (it failed or was cancelled).
    template <class U = T>
        requires(!std::is_void_v<U>)
    const U& result() const
    {
        return m_holder->result();
    }

    // The shared state (two handles of one state return the same holder).
    FutureHolder<T>* holder() const { return m_holder.get(); }

private:
    AutoPtr<FutureHolder<T>> m_holder;
};

} // namespace Ombrik::Foundation
