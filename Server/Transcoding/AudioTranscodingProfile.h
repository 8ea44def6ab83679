#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace Ombrik::Talveen::Transcoding {

// Audio re-encoded to AAC ("mp4a.40.2") at the rate of its name, or to AC-3 at 640 kbit/s.
class AudioTranscodingProfile : public SimpleProfile
{
public:
    OMBRIK_DECLARE_LOGGER();

    static const char* const kAc3Name;

    AudioTranscodingProfile(const Foundation::String& codec, std::int32_t bitrate) : SimpleProfile(codec, bitrate, false) {}

    // "ac-3" (exactly) or kbit/s as text; names that are neither give 128 kbit/s with a
    // warning.
    static Foundation::AutoPtr<Profile> forName(const Foundation::String& name);
};

} // namespace Ombrik::Talveen::Transcoding
