/*
 * Turns a profile name into a re-encoding profile, with one fixed AC-3 case and AAC for the rest.
 */
#include "Server/Transcoding/AudioTranscodingProfile.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Transcoding/ProfileName.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::AudioTranscodingProfile, "transcoding.profile")

namespace Ombrik::Talveen::Transcoding {

const char* const AudioTranscodingProfile::kAc3Name = "ac-3";

Foundation::AutoPtr<Profile> AudioTranscodingProfile::forName(const Foundation::String& name)
{
    if (name == kAc3Name)
        return new AudioTranscodingProfile("ac-3", 640000);
    std::int32_t kbps = profileNameToKbps(name);
    if (kbps == 0) {
        // Escaped so that control characters in the name cannot break up the log line.
        OMBRIK_SLOG(Warning, "Unknown audio profile '%s', using default (128kbit/s)", Logging::escapeControlCharacters(name.str()).c_str());
        kbps = 128;
    }
    // Names count in kbit/s, profiles in bit/s: "192" becomes 192000.
    return new AudioTranscodingProfile("mp4a.40.2", kbps * 1000);
}

} // namespace Ombrik::Talveen::Transcoding
