/*
 * Builds the profile for video copied unchanged, taking the stream's average bitrate. A missing,
 * zero or negative value is replaced by 204800, so the profile gets a positive rate.
 */
#include "Server/Transcoding/VideoPassthroughProfile.h"

#include "Server/Core/Model/MediaInfoKeys.h"

namespace Ombrik::Talveen::Transcoding {

Foundation::AutoPtr<Profile> VideoPassthroughProfile::forStream(const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream)
{
    std::int32_t bitrate = stream->getProperty(Model::MediaInfoKeys::AverageBitrate, Model::Value::empty()).toInt();
    if (bitrate <= 0)
        bitrate = 204800;
    return new VideoPassthroughProfile(bitrate);
}

} // namespace Ombrik::Talveen::Transcoding
