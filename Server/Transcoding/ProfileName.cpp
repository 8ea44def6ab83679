#include "Server/Transcoding/ProfileName.h"

#include "Server/Core/Logging/Logging.h"

#include <algorithm>
#include <cstdio>

OMBRIK_DEFINE_FILE_LOGGER("transcoding.profile")

namespace Ombrik::Talveen::Transcoding {

std::int32_t profileNameToKbps(const Foundation::String& name)
{
    const std::int64_t value = name.toInt64(0);
    if (value == 0)
        return 0;
    const std::int64_t clamped = std::clamp<std::int64_t>(value, kMinProfileKbps, kMaxProfileKbps);
    if (clamped != value) {
        OMBRIK_SLOG(Warning, "Profile '%s' is out of range, using %lldkbit/s", profileNameForLog(name).c_str(),
                    static_cast<long long>(clamped));
    }
    return static_cast<std::int32_t>(clamped);
}

Foundation::String profileNameForLog(const Foundation::String& name)
{
    std::string text;
    text.reserve(name.length());
    for (const char c : name.str()) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

} // namespace Ombrik::Talveen::Transcoding
