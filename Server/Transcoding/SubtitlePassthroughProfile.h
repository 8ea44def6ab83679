#pragma once

#include "Server/Transcoding/SimpleProfile.h"

namespace Ombrik::Talveen::Transcoding {

// Subtitles output as text: "utf8" in converted files, "vtt" in live playlists.
class SubtitlePassthroughProfile : public SimpleProfile
{
public:
    SubtitlePassthroughProfile(const Foundation::String& codec, std::int32_t bitrate) : SimpleProfile(codec, bitrate, true) {}
};

} // namespace Ombrik::Talveen::Transcoding
