#pragma once

#include "Server/Core/Apple/DictionaryParser.h"
#include "Server/Foundation/Map.h"

namespace Ombrik::Talveen::Apple {

// A dictionary parser with one registered parser per key; the values of other keys are skipped.
class SimpleDictionaryParser : public DictionaryParser
{
public:
    // Registers the parser for a key, replacing one registered earlier.
    void addParser(const Foundation::String& key, const Foundation::AutoPtr<Parser>& parser);
    // The registered parser, whatever the value's type; null for a key without one.
    Foundation::AutoPtr<Parser> parserForKey(const Foundation::String& key, PropertyType type) override;

private:
    Foundation::Map<Foundation::String, Foundation::AutoPtr<Parser>> parsers;
};

} // namespace Ombrik::Talveen::Apple
