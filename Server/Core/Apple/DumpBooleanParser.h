#pragma once

#include "Server/Core/Apple/BooleanParser.h"

namespace Ombrik::Talveen::Apple {

// Prints "Boolean Value: true" or "Boolean Value: false".
class DumpBooleanParser : public BooleanParser
{
public:
    void value(bool value) override;
};

} // namespace Ombrik::Talveen::Apple
