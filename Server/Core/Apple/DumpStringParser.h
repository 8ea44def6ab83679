#pragma once

#include "Server/Core/Apple/StringParser.h"

namespace Ombrik::Talveen::Apple {

// Prints "String Value: " and the text.
class DumpStringParser : public StringParser
{
public:
    void value(const Foundation::String& text) override;
};

} // namespace Ombrik::Talveen::Apple
