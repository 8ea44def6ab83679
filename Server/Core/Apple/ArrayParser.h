#pragma once

#include "Server/Core/Apple/Parser.h"
#include "Server/Core/Apple/PropertyType.h"
#include "Server/Foundation/AutoPtr.h"

namespace Ombrik::Talveen::Apple {

// Receives an "array": begin and end around its elements, and the parser for each element.
class ArrayParser : public Parser
{
public:
    virtual void begin() {}
    virtual void end() {}
    // The index counts from 0; null skips the element.
    virtual Foundation::AutoPtr<Parser> parserForElement(int index, PropertyType type) = 0;
};

} // namespace Ombrik::Talveen::Apple
