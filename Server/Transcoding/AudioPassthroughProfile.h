#pragma once

#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace Ombrik::Talveen::Transcoding {

// Source audio copied unchanged, described by the codec and rate of the source stream.
class AudioPassthroughProfile : public SimpleProfile
{
public:
    AudioPassthroughProfile(const Foundation::String& codec, std::int32_t bitrate) : SimpleProfile(codec, bitrate, true) {}

    // "ac-3" for AC-3, "mp4a.40.34" for MPEG-1 audio, "mp4a.40.2" for other MPEG audio and
    // no codec for anything else; the average bitrate, 128 kbit/s when it is unknown.
    // Throws Poco::NullPointerException for a null stream.
    static Foundation::AutoPtr<Profile> forStream(const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);
};

} // namespace Ombrik::Talveen::Transcoding
