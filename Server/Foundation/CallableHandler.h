/*
 * Adapts a plain callable, such as a function pointer, to the virtual interface that callbacks
 * share. The argument TypeList is unpacked into a parameter pack, so the specialization can
 * override call with one parameter per listed type. Questions about the target and its locking are
 * passed to a SimpleCallbackInfo around the stored function.
 */
#pragma once

#include "Server/Foundation/CallbackImpl.h"
#include "Server/Foundation/SimpleCallbackInfo.h"

#include <type_traits>

namespace Ombrik::Foundation {

// Calls a free function.
template <class CallbackType, class Function,
          class P = typename Private::ToPack<typename CallbackType::Arguments>::type>
class CallableHandler;

template <class CallbackType, class Function, class... A>
class CallableHandler<CallbackType, Function, Private::Pack<A...>> : public CallbackType::Impl
{
    using R = typename CallbackType::Result;

public:
    explicit CallableHandler(Function function) : m_function(function) {}

    R call(typename Private::ParameterType<A>::type... args) override
    {
        if constexpr (std::is_void_v<R>) {
            m_function(args...);
        } else {
            return m_function(args...);
        }
    }

    bool hasTarget() const override { return info().hasTarget(); }
    const std::type_info& targetType() const override { return info().targetType(); }
    void* target() const override { return info().target(); }
    bool lockTarget() const override { return info().lockTarget(); }
    void unlockTarget() const override { info().unlockTarget(); }

private:
    // Built afresh for each query, so the handler keeps no state besides the function.
    Private::SimpleCallbackInfo<Function> info() const { return Private::SimpleCallbackInfo<Function>(m_function); }

    const Function m_function;
};

} // namespace Ombrik::Foundation
