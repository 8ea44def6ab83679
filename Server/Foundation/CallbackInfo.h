#pragma once

#include <typeinfo>

namespace Ombrik::Foundation::Private {

// What a callback can tell about its target, and the lock that keeps the target alive
// for a call made on behalf of others.
class CallbackInfo
{
public:
    // True when the callback is bound to an object.
    virtual bool hasTarget() const = 0;
    // The target's dynamic type; typeid(void) without a target.
    virtual const std::type_info& targetType() const = 0;
    // The target's address; null without a target.
    virtual void* target() const = 0;
    // Asks that the target stay alive for a call; true when the call may go ahead.
    virtual bool lockTarget() const = 0;
    // Ends what lockTarget began.
    virtual void unlockTarget() const = 0;

protected:
    ~CallbackInfo() = default;
};

} // namespace Ombrik::Foundation::Private
