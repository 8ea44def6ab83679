#pragma once

#include "Server/Foundation/EventBase.h"

namespace Ombrik::Foundation {

// An event that delivers on the firing thread, in registration order. A callback removed
// before its turn is not called, one added during a firing first runs on the next firing,
// and a callback whose target is being destroyed is skipped.
template <class R, class Args>
class SyncEvent : public EventBase<R, Args, void>
{
    using Base = EventBase<R, Args, void>;

public:
    SyncEvent() = default;
    ~SyncEvent() override = default;

protected:
    void dispatch(List<typename Base::BoundCallbackRecord>& snapshot) override
    {
        for (const typename Base::BoundCallbackRecord& entry : snapshot) {
            Callback<R> local;
            if (this->prepareCall(entry, local)) {
                local();
            }
        }
    }
};

} // namespace Ombrik::Foundation
