#pragma once

#include <string>
#include <string_view>

namespace Ombrik::Talveen::Logging {

// Text from outside (a user or device name, a client id, a peer's message) as it may appear
// in a log line: control characters cannot start a forged line or drive a terminal. C0
// controls and DEL become "\n", "\r", "\t" or "\xNN", C1 controls (U+0080 to U+009F in UTF-8)
// "\u00NN"; everything else, other UTF-8 included, is kept.
std::string escapeControlCharacters(std::string_view text);

// The same for a whole message, whose own line feeds and tabs lay it out: these two are kept.
std::string escapeControlCharactersInMessage(std::string_view text);

} // namespace Ombrik::Talveen::Logging
