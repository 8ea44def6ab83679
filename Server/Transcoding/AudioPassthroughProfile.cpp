/*
 * Builds the profile of copied source audio from the stream's own bitrate, MIME type and MPEG
 * version.
 */
#include "Server/Transcoding/AudioPassthroughProfile.h"

#include "Server/Core/Model/MediaInfoKeys.h"

namespace Ombrik::Talveen::Transcoding {

Foundation::AutoPtr<Profile> AudioPassthroughProfile::forStream(const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream)
{
    using Model::Value;
    namespace Keys = Model::MediaInfoKeys;

    std::int32_t bitrate = stream->getProperty(Keys::AverageBitrate, Value::empty()).toInt();
    if (bitrate == 0)
        bitrate = 128000;

    const Foundation::String mimeType = stream->getProperty(Keys::MimeType, Value::empty()).stringValue();
    Foundation::String codec;
    // All MPEG audio shares one MIME type, so the version decides: "audio/mpeg" with version 1
    // gives "mp4a.40.34", with version 4 "mp4a.40.2".
    if (mimeType == "audio/x-ac3")
        codec = "ac-3";
    else if (mimeType == "audio/mpeg")
        codec = stream->getProperty(Keys::MpegVersion, Value::empty()).toInt() == 1 ? "mp4a.40.34" : "mp4a.40.2";
    return new AudioPassthroughProfile(codec, bitrate);
}

} // namespace Ombrik::Talveen::Transcoding
