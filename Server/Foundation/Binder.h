#pragma once

#include "Server/Foundation/Callback.h"

#include <type_traits>

namespace Ombrik::Foundation {

// Implementation of a callback with the argument at Index of a wrapped callback bound.
// Only the first argument is ever bound. Everything it tells about its target comes from
// the wrapped callback.
template <class CallbackType, int Index, class BoundType>
class BinderBase
    : public CallbackImpl<typename CallbackType::Result, typename CallbackType::Arguments::Tail>
{
    static_assert(Index == 0, "only the first argument can be bound");

public:
    BinderBase(const CallbackType& wrapped, const BoundType& bound) : m_wrapped(wrapped), m_bound(bound) {}

    bool hasTarget() const override { return m_wrapped.hasTarget(); }
    const std::type_info& targetType() const override { return m_wrapped.targetType(); }
    void* target() const override { return m_wrapped.target(); }
    bool lockTarget() const override { return m_wrapped.lockTarget(); }
    void unlockTarget() const override { m_wrapped.unlockTarget(); }

protected:
    const CallbackType m_wrapped;
    const BoundType m_bound;
};

template <class CallbackType, int Index, class BoundType,
          class P = typename Private::ToPack<typename CallbackType::Arguments::Tail>::type>
class Binder;

template <class CallbackType, int Index, class BoundType, class... A>
class Binder<CallbackType, Index, BoundType, Private::Pack<A...>> : public BinderBase<CallbackType, Index, BoundType>
{
    using Base = BinderBase<CallbackType, Index, BoundType>;

public:
    using Base::Base;

    // An empty wrapped callback throws Poco::NullPointerException.
    typename CallbackType::Result call(typename Private::ParameterType<A>::type... args) override
    {
        return this->m_wrapped.impl()->call(this->m_bound, args...);
    }
};

template <class R, class Args>
template <class V, class L>
    requires(!std::is_same_v<L, NullType>)
Callback<R, typename L::Tail> Callback<R, Args>::bind(const V& value) const
{
    using Bound = std::remove_cvref_t<typename L::Head>;
    return Callback<R, typename L::Tail>(
        AutoPtr<CallbackImpl<R, typename L::Tail>>(new Binder<Callback, 0, Bound>(*this, Bound(value))));
}

} // namespace Ombrik::Foundation
