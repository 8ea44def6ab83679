#pragma once

#include <string>

namespace Ombrik {
namespace Talveen {
namespace External {

// Makes the logger "rpc" and its children write to a rotating log file at the path (10 MiB
// per file, at most three numbered, compressed archives). The file is opened here, so a path
// that cannot be written throws (a Poco exception) instead of failing at the first message.
void setupLogging(const std::string& path);

} // namespace External
} // namespace Talveen
} // namespace Ombrik
