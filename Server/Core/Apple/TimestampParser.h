#pragma once

#include "Server/Core/Apple/Parser.h"
#include <Poco/Timestamp.h>

namespace Ombrik::Talveen::Apple {

// Receives a "date" value, converted to UTC.
class TimestampParser : public Parser
{
public:
    virtual void value(const Poco::Timestamp& time) = 0;
};

} // namespace Ombrik::Talveen::Apple
