#pragma once

#include "Server/Core/Apple/StringParser.h"

namespace Ombrik::Talveen::Apple {

// Keeps the last text it received; the default until one arrives.
class SimpleStringParser : public StringParser
{
public:
    explicit SimpleStringParser(const Foundation::String& defaultValue = Foundation::String()) : text(defaultValue) {}

    void value(const Foundation::String& value) override
    {
        text = value;
        found = true;
    }
    Foundation::String getValue() const { return text; }
    bool hasValue() const { return found; }

private:
    Foundation::String text;
    bool found = false;
};

} // namespace Ombrik::Talveen::Apple
