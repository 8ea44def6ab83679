#pragma once

#include "Server/Core/Apple/DictionaryParser.h"

namespace Ombrik::Talveen::Apple {

// Prints "Begin Dictionary", each key and "End Dictionary".
class DumpDictionaryParser : public DictionaryParser
{
public:
    void begin() override;
    void end() override;
    Foundation::AutoPtr<Parser> parserForKey(const Foundation::String& key, PropertyType type) override;
};

} // namespace Ombrik::Talveen::Apple
