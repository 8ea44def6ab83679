#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/CallableHandler.h"
#include "Server/Foundation/CallbackImpl.h"
#include "Server/Foundation/CallbackInfo.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/MemberFunctionHandler.h"
#include "Server/Foundation/NullType.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/TypeList.h"

#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Ombrik::Foundation {

// A typed function value over a shared, immutable implementation: a member function of a
// target, a free function, or another callback with its first argument bound. Copies share
// the implementation. Whoever calls a callback on behalf of others copies it, calls
// lockForCall on the copy and skips the call when that answers false (the target is being
// destroyed); the copy's destructor ends the lock.
template <class R, class Args = NullType>
class Callback : public Private::CallbackInfo
{
public:
    using Result = R;
    using Arguments = Args;
    using Impl = CallbackImpl<R, Args>;

    Callback() = default;

    // Becomes a holder of the implementation.
    explicit Callback(AutoPtr<Impl> impl) : m_impl(impl) {}

    // A free function.
    template <class F>
        requires std::is_function_v<F>
    Callback(F* function) : m_impl(new CallableHandler<Callback, F*>(function))
    {
    }

    // A member function of target, with the storage policy for the callback's whole life
    // and the call policy for lockTarget/unlockTarget, for example
    // Callback<void>(this, &Server::restart, DoNothingOwnershipPolicy<Server>(), ReferenceOwnershipPolicy<Server>()).
    template <class T, class Method, template <class> class StoragePolicy, template <class> class CallPolicy>
    Callback(std::type_identity_t<T>* target, Method method, StoragePolicy<T>, CallPolicy<T>)
        : m_impl(new MemberFunctionHandler<Callback, T*, Method, StoragePolicy<T>, CallPolicy<T>>(target, method))
    {
    }

    // Shares the implementation; the copy starts unlocked.
    Callback(const Callback& other) : m_impl(other.m_impl) {}

    // Shares the implementation. A lock this handle holds on its former target ends first.
    Callback& operator=(const Callback& other)
    {
        if (this != &other) {
            unlockIfLocked();
            m_impl = other.m_impl;
        }
        return *this;
    }

    ~Callback() { unlockIfLocked(); }

    // Calls the implementation without locking the target. An empty callback throws
    // Poco::NullPointerException.
    template <class... X>
    R operator()(X&&... args) const
    {
        return m_impl->call(std::forward<X>(args)...);
    }

    bool hasTarget() const override { return m_impl ? m_impl->hasTarget() : false; }
    const std::type_info& targetType() const override { return m_impl ? m_impl->targetType() : typeid(void); }
    void* target() const override { return m_impl ? m_impl->target() : nullptr; }
    bool lockTarget() const override { return m_impl ? m_impl->lockTarget() : false; }
    void unlockTarget() const override
    {
        if (m_impl) {
            m_impl->unlockTarget();
        }
    }

    // Locks the target once per handle; later calls only report whether there is an
    // implementation. A granted lock ends when this handle is destroyed; a refused one is
    // not undone, since the dying target may be gone by then.
    bool lockForCall()
    {
        if (m_targetLocked) {
            return !m_impl.isNull();
        }
        m_lockGranted = lockTarget();
        m_targetLocked = true;
        return m_lockGranted;
    }

    // A callback of the remaining arguments that calls this one with value first.
    template <class V, class L = Args>
        requires(!std::is_same_v<L, NullType>)
    Callback<R, typename L::Tail> bind(const V& value) const;

    template <class V, class W, class L = Args>
        requires(!std::is_same_v<L, NullType>)
    Callback<R, typename L::Tail::Tail> bind(const V& first, const W& second) const
    {
        return bind(first).bind(second);
    }

    bool isEmpty() const { return m_impl.isNull(); }
    const AutoPtr<Impl>& impl() const { return m_impl; }

private:
    void unlockIfLocked()
    {
        if (m_lockGranted && m_impl) {
            m_impl->unlockTarget();
        }
        m_targetLocked = false;
        m_lockGranted = false;
    }

    AutoPtr<Impl> m_impl;
    bool m_targetLocked = false;
    bool m_lockGranted = false;
};

} // namespace Ombrik::Foundation

#include "Server/Foundation/Binder.h"
