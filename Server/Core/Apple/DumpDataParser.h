#pragma once

#include "Server/Core/Apple/DataParser.h"

namespace Ombrik::Talveen::Apple {

// Prints "Data Value: " and the number of bytes.
class DumpDataParser : public DataParser
{
public:
    void value(const Foundation::Buffer& data) override;
};

} // namespace Ombrik::Talveen::Apple
