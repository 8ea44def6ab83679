#pragma once

#include "Server/Core/Apple/ArrayParser.h"

namespace Ombrik::Talveen::Apple {

// Prints "Begin Array" and "End Array" around its elements.
class DumpArrayParser : public ArrayParser
{
public:
    void begin() override;
    void end() override;
    Foundation::AutoPtr<Parser> parserForElement(int index, PropertyType type) override;
};

} // namespace Ombrik::Talveen::Apple
