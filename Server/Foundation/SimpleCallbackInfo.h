#pragma once

#include "Server/Foundation/CallbackInfo.h"

namespace Ombrik::Foundation::Private {

// The answers of a callback without target (a free function): it can always be called.
template <class Function>
class SimpleCallbackInfo : public CallbackInfo
{
public:
    explicit SimpleCallbackInfo(Function function) : m_function(function) {}

    bool hasTarget() const override { return false; }
    const std::type_info& targetType() const override { return typeid(void); }
    void* target() const override { return nullptr; }
    bool lockTarget() const override { return true; }
    void unlockTarget() const override {}

private:
    Function m_function;
};

} // namespace Ombrik::Foundation::Private
