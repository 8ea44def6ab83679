#pragma once

#include "Server/Core/Apple/Parser.h"
#include <cstdint>

namespace Ombrik::Talveen::Apple {

// Receives a value read as a decimal 64-bit integer (0 when it is no number).
class IntegerParser : public Parser
{
public:
    virtual void value(std::int64_t value) = 0;
};

} // namespace Ombrik::Talveen::Apple
