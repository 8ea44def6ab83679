#pragma once

#include "Server/Foundation/FutureBase.h"

namespace Ombrik::Foundation {

// The outcome of asynchronous work: done or not, a value, a failure or a cancellation.
template <class T>
class Future : public FutureBase<T>
{
public:
    // A new, not yet done state.
    Future() : FutureBase<T>(new FutureHolder<T>) {}
    explicit Future(FutureHolder<T>* holder) : FutureBase<T>(holder) {}
};

} // namespace Ombrik::Foundation
