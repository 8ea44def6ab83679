#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The bounds of a bitrate named by a client, in kbit/s: within them the rate in bit/s
// fits 32 bits, also summed over the branches of a playlist.
inline constexpr std::int32_t kMinProfileKbps = 1;
inline constexpr std::int32_t kMaxProfileKbps = 100000;

// The bitrate in kbit/s that a profile name of a client's request gives: a decimal number
// with ',' as thousands separator, 0 for text that does not parse. Other numbers are kept
// within the bounds above, and such a clamp is logged.
std::int32_t profileNameToKbps(const Foundation::String& name);

} // namespace Ombrik::Talveen::Transcoding
