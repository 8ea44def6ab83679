#pragma once

#include <memory>
#include <utility>

namespace Ombrik::Platform::WindowKit {

// Data that travels with a posted message; the receiver owns it.
class MessagePayload
{
public:
    virtual ~MessagePayload() = default;
};

template <class T>
class PayloadOf : public MessagePayload
{
public:
    explicit PayloadOf(T v) : value(std::move(v)) {}
    T value;
};

// A registered message as the receiver gets it.
struct Message
{
    unsigned id = 0;
    std::unique_ptr<MessagePayload> payload;

    // The payload as T, null when there is none or it holds another type.
    template <class T>
    T* as() const
    {
        auto* typed = dynamic_cast<PayloadOf<T>*>(payload.get());
        return typed ? &typed->value : nullptr;
    }
};

} // namespace Ombrik::Platform::WindowKit
