#pragma once

#include "Server/Transcoding/SimpleProfile.h"

namespace Ombrik::Talveen::Transcoding {

// The key frames of the source, re-encoded for the trick-play playlist.
class VideoIFrameProfile : public SimpleProfile
{
public:
    VideoIFrameProfile() : SimpleProfile("avc1.4d001f", 1000000, false) {}
};

} // namespace Ombrik::Talveen::Transcoding
