#pragma once

#include "Server/Core/Apple/StringParser.h"
#include "Server/Foundation/List.h"

namespace Ombrik::Talveen::Networking::TrackerService {

// Collects the strings of a property-list array, in document order.
class ArrayStringParser : public Apple::StringParser
{
public:
    void value(const Foundation::String& text) override
    {
        strings.append(text);
        found = true;
    }
    const Foundation::List<Foundation::String>& getStrings() const { return strings; }
    bool hasValue() const { return found; }

private:
    Foundation::List<Foundation::String> strings;
    bool found = false;
};

} // namespace Ombrik::Talveen::Networking::TrackerService
