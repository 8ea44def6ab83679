#pragma once

#include <Poco/PatternFormatter.h>

namespace Ombrik {
namespace Talveen {
namespace External {

// The line format of the encoder protocol's log: local time with milliseconds, the logger
// name padded to 24 characters so that the texts line up, the priority letter and the text.
class Formatter : public Poco::PatternFormatter
{
public:
    static constexpr std::size_t NameWidth = 24;

    Formatter();

    void format(const Poco::Message& message, std::string& text) override;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
