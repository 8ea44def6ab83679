#pragma once

#include "Server/Core/Apple/FloatParser.h"

namespace Ombrik::Talveen::Apple {

// Prints "Float Value: " and the number.
class DumpFloatParser : public FloatParser
{
public:
    void value(float value) override;
};

} // namespace Ombrik::Talveen::Apple
