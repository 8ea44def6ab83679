#pragma once

#include "Server/Core/Apple/ArrayParser.h"

namespace Ombrik::Talveen::Apple {

// An array parser that hands the same element parser out for every element; until one is
// set the elements are skipped.
class SimpleArrayParser : public ArrayParser
{
public:
    void setElementParser(const Foundation::AutoPtr<Parser>& parser) { elementParser = parser; }
    Foundation::AutoPtr<Parser> parserForElement(int, PropertyType) override { return elementParser; }

private:
    Foundation::AutoPtr<Parser> elementParser;
};

} // namespace Ombrik::Talveen::Apple
