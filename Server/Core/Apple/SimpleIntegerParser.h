/*
 * Stores what value() delivers, so a caller can read getValue() after parsing and ask hasValue()
 * whether a number came at all.
 */
#pragma once

#include "Server/Core/Apple/IntegerParser.h"

namespace Ombrik::Talveen::Apple {

// Keeps the last integer it received.
class SimpleIntegerParser : public IntegerParser
{
public:
    // A later call overwrites the earlier number; found stays true from the first call on.
    void value(std::int64_t value) override
    {
        number = value;
        found = true;
    }
    std::int64_t getValue() const { return number; }
    bool hasValue() const { return found; }

private:
    // Zero is also a valid received number, so only found tells "got 0" from "got nothing".
    std::int64_t number = 0;
    bool found = false;
};

} // namespace Ombrik::Talveen::Apple
