/*
 * Prints only the message text to stderr, leaving out its priority, source and time.
 */
#include "Server/Core/LoggingOutput/ConsoleChannel2.h"

#include <Poco/Message.h>

#include <cstdio>

namespace Ombrik::Talveen::Logging {

void ConsoleChannel2::log(const Poco::Message& message)
{
    std::fprintf(stderr, "%s\n", message.getText().c_str());
}

} // namespace Ombrik::Talveen::Logging
