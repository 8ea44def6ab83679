/*
 * Turns the profile name in a client's request into a bitrate within fixed bounds.
 */
#include "Server/Transcoding/ProfileName.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Logging/Logging.h"

#include <algorithm>

OMBRIK_DEFINE_FILE_LOGGER("transcoding.profile")

namespace Ombrik::Talveen::Transcoding {

std::int32_t profileNameToKbps(const Foundation::String& name)
{
    const std::int64_t value = name.toInt64(0);
    // Returned before the clamp, which would turn unparsable text into 1 kbit/s.
    if (value == 0)
        return 0;
    const std::int64_t clamped = std::clamp<std::int64_t>(value, kMinProfileKbps, kMaxProfileKbps);
    if (clamped != value) {
        // The name is client text, so control characters are escaped before logging.
        OMBRIK_SLOG(Warning, "Profile '%s' is out of range, using %lldkbit/s",
                    Logging::escapeControlCharacters(name.str()).c_str(), static_cast<long long>(clamped));
    }
    return static_cast<std::int32_t>(clamped);
}

} // namespace Ombrik::Talveen::Transcoding
