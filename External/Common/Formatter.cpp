/*
 * Renders a log line through Poco's pattern, first widening a short source name with blanks in a
 * copy, because the incoming message is const.
 */
#include "External/Common/Formatter.h"

#include <Poco/Message.h>

namespace Ombrik {
namespace Talveen {
namespace External {

Formatter::Formatter()
    : Poco::PatternFormatter("%Y-%m-%d %H:%M:%S:%i %s [%q] %t")
{
    setProperty("times", "local");
}

void Formatter::format(const Poco::Message& message, std::string& text)
{
    // A name of 24 characters or more passes uncut.
    if (message.getSource().size() >= NameWidth)
    {
        Poco::PatternFormatter::format(message, text);
        return;
    }
    Poco::Message padded(message);
    std::string source = message.getSource();
    source.resize(NameWidth, ' ');
    padded.setSource(source);
    Poco::PatternFormatter::format(padded, text);
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
