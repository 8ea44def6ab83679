#pragma once

#include "Server/Core/Apple/Parser.h"
#include "Server/Foundation/Buffer.h"

namespace Ombrik::Talveen::Apple {

// Receives the bytes of a Base64 "data" value.
class DataParser : public Parser
{
public:
    virtual void value(const Foundation::Buffer& data) = 0;
};

} // namespace Ombrik::Talveen::Apple
