#pragma once

#include "Server/Core/Apple/Parser.h"
#include "Server/Core/Apple/PropertyType.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Apple {

// Receives a "dict": begin and end around its entries, and the parser for each key's value.
class DictionaryParser : public Parser
{
public:
    virtual void begin() {}
    virtual void end() {}
    // Null skips the value with everything inside it.
    virtual Foundation::AutoPtr<Parser> parserForKey(const Foundation::String& key, PropertyType type) = 0;
};

} // namespace Ombrik::Talveen::Apple
