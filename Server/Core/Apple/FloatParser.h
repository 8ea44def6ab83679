#pragma once

#include "Server/Core/Apple/Parser.h"

namespace Ombrik::Talveen::Apple {

// Receives a value read as a number (0 when it is no number).
class FloatParser : public Parser
{
public:
    virtual void value(float value) = 0;
};

} // namespace Ombrik::Talveen::Apple
