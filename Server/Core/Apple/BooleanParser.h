#pragma once

#include "Server/Core/Apple/Parser.h"

namespace Ombrik::Talveen::Apple {

// Receives a "true" or "false" value.
class BooleanParser : public Parser
{
public:
    virtual void value(bool value) = 0;
};

} // namespace Ombrik::Talveen::Apple
