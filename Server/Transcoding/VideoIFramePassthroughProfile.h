#pragma once

#include "Server/Transcoding/SimpleProfile.h"

namespace Ombrik::Talveen::Transcoding {

// The key frames of the source, copied unchanged for the trick-play playlist.
class VideoIFramePassthroughProfile : public SimpleProfile
{
public:
    VideoIFramePassthroughProfile() : SimpleProfile("avc1.4d001f", 1000000, true) {}
};

} // namespace Ombrik::Talveen::Transcoding
