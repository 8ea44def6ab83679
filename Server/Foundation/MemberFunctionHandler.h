/*
 * Adapts an object and one of its member functions to the callback implementation interface. The
 * target goes to the storage policy on construction and again on destruction, while call invokes
 * the method without consulting the call policy. A caller therefore brackets call with lockTarget
 * and unlockTarget, and leaves it out when lockTarget returns false.
 */
#pragma once

#include "Server/Foundation/CallbackImpl.h"

#include <Poco/Bugcheck.h>

#include <type_traits>
#include <typeinfo>

namespace Ombrik::Foundation {

// Calls a member function on a target object. The storage policy decides whether the
// handler keeps the target alive; the call policy answers lockTarget and unlockTarget.
template <class CallbackType, class TargetPointer, class Method, class StoragePolicy, class CallPolicy,
          class P = typename Private::ToPack<typename CallbackType::Arguments>::type>
class MemberFunctionHandler;

template <class CallbackType, class T, class Method, class StoragePolicy, class CallPolicy, class... A>
class MemberFunctionHandler<CallbackType, T*, Method, StoragePolicy, CallPolicy, Private::Pack<A...>>
    : public CallbackType::Impl
{
    using R = typename CallbackType::Result;

public:
    MemberFunctionHandler(T* target, Method method) : m_target(target), m_method(method)
    {
        if (!target) {
            Poco::Bugcheck::nullPointer("target", __FILE__, __LINE__);
        }
        // Must follow the null check, since ReferenceOwnershipPolicy dereferences the target here.
        StoragePolicy::store(m_target);
    }

    ~MemberFunctionHandler() override { StoragePolicy::dispose(m_target); }

    R call(typename Private::ParameterType<A>::type... args) override
    {
        if constexpr (std::is_void_v<R>) {
            (m_target->*m_method)(args...);
        } else {
            return (m_target->*m_method)(args...);
        }
    }

    bool hasTarget() const override { return true; }

    const std::type_info& targetType() const override
    {
        // A polymorphic T yields the dynamic class of the object, so a handler made from a base
        // pointer reports the derived type.
        if constexpr (std::is_polymorphic_v<T>) {
            return typeid(*m_target);
        } else {
            return typeid(T);
        }
    }

    // The interface hands out a plain void*, so the constness of a const T is cast away.
    void* target() const override { return const_cast<std::remove_const_t<T>*>(m_target); }
    bool lockTarget() const override { return CallPolicy::lock(m_target); }
    void unlockTarget() const override { CallPolicy::unlock(m_target); }

private:
    T* const m_target;
    const Method m_method;
};

} // namespace Ombrik::Foundation
