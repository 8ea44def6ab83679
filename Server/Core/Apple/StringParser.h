#pragma once

#include "Server/Core/Apple/Parser.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Apple {

// Receives the text of a value.
class StringParser : public Parser
{
public:
    virtual void value(const Foundation::String& text) = 0;
};

} // namespace Ombrik::Talveen::Apple
