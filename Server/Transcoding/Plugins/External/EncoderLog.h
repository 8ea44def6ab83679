#pragma once

#include <Poco/Logger.h>

namespace Ombrik {
namespace Talveen {
namespace External {

// The logger of the Vorkast client, "rpc.encoder-process".
Poco::Logger& encoderProcessLogger();

// Logs a printf-style message; nothing is formatted below the logger's level.
void logEncoderProcess(Poco::Message::Priority priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace External
} // namespace Talveen
} // namespace Ombrik
