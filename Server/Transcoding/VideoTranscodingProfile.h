#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace Ombrik::Talveen::Transcoding {

// Video re-encoded to H.264 ("avc1.42001f"), at a fixed rate or at a variable one that
// follows the source's picture size. The requested rate tells the two apart for the size
// and quality rules of the video branch.
class VideoTranscodingProfile : public SimpleProfile
{
public:
    OMBRIK_DECLARE_LOGGER();

    // The requested rates of the variable names, from "variable-low" to "variable-1080p-hq".
    enum VariableCode : std::int32_t
    {
        eVariableLow = -1,
        eVariableMed = -2,
        eVariableHighSD = -3,
        eVariableHighHD = -4,
        eVariable576p = -5,
        eVariable720p = -6,
        eVariable1080p = -7,
        eVariable1080pHQ = -8
    };

    // requestedRate is a variable code, or the bitrate itself for a fixed rate.
    VideoTranscodingProfile(std::int32_t bitrate, std::int32_t requestedRate)
        : VideoTranscodingProfile("avc1.42001f", bitrate, requestedRate)
    {
    }
    VideoTranscodingProfile(const Foundation::String& codec, std::int32_t bitrate, std::int32_t requestedRate)
        : SimpleProfile(codec, bitrate, false), requestedRate(requestedRate)
    {
    }

    std::int32_t getRequestedRate() const { return requestedRate; }

    // A variable name (whole and exact) or kbit/s as text; names that are neither give
    // 1024 kbit/s with a warning. The stream is read for the variable names only, and
    // must not be null then (Poco::NullPointerException). With the stream's picture size the
    // codec string names the profile and level the encoder writes for that source.
    static Foundation::AutoPtr<Profile> forNameAndStream(const Foundation::String& name,
                                                         const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);

    // The bit/s of a variable code for the stream's picture size: the code's low rate up to
    // 243200 pixels, its high rate from 768000, linear between; 0 for another code. Throws
    // Poco::NullPointerException for a null stream.
    static std::int32_t variableBitrate(int code, const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);

private:
    // The same profile with the codec string of the stream's picture, when the stream has one.
    static Foundation::AutoPtr<Profile> withCodecFor(const Foundation::AutoPtr<VideoTranscodingProfile>& profile,
                                                     const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);

    const std::int32_t requestedRate;
};

} // namespace Ombrik::Talveen::Transcoding
