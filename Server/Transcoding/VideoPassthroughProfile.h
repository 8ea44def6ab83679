#pragma once

#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace Ombrik::Talveen::Transcoding {

// Source video copied unchanged.
class VideoPassthroughProfile : public SimpleProfile
{
public:
    explicit VideoPassthroughProfile(std::int32_t bitrate) : SimpleProfile("avc1.4d001f", bitrate, true) {}

    // The average bitrate of the stream, 200 kbit/s when it is unknown or not positive.
    // Throws Poco::NullPointerException for a null stream.
    static Foundation::AutoPtr<Profile> forStream(const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);
};

} // namespace Ombrik::Talveen::Transcoding
