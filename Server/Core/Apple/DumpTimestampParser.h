#pragma once

#include "Server/Core/Apple/TimestampParser.h"

namespace Ombrik::Talveen::Apple {

// Prints "DateTime Value: " and the instant in UTC.
class DumpTimestampParser : public TimestampParser
{
public:
    void value(const Poco::Timestamp& time) override;
};

} // namespace Ombrik::Talveen::Apple
