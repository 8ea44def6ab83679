#pragma once

#include "Server/Core/Apple/IntegerParser.h"

namespace Ombrik::Talveen::Apple {

// Prints "Integer Value: " and the number.
class DumpIntegerParser : public IntegerParser
{
public:
    void value(std::int64_t value) override;
};

} // namespace Ombrik::Talveen::Apple
