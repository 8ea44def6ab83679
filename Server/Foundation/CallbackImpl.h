#pragma once

#include "Server/Foundation/CallbackInfo.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/TypeList.h"

namespace Ombrik::Foundation {

namespace Private {

// Shared, immutable implementation of callbacks with result R.
template <class R>
class CallbackImplBase : public RefCountedObject, public CallbackInfo
{
public:
    ~CallbackImplBase() override = default;
};

} // namespace Private

// The implementation of a callback over the arguments Args (a TypeList); shared by every
// Callback copy that refers to it.
template <class R, class Args, class P = typename Private::ToPack<Args>::type>
class CallbackImpl;

template <class R, class Args, class... A>
class CallbackImpl<R, Args, Private::Pack<A...>> : public Private::CallbackImplBase<R>
{
public:
    virtual R call(typename Private::ParameterType<A>::type... args) = 0;
};

} // namespace Ombrik::Foundation
