#include "Server/Transcoding/VideoTranscodingProfile.h"

#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Transcoding/ProfileName.h"

#include <Poco/Exception.h>


OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::VideoTranscodingProfile, "transcoding.profile")

namespace Ombrik::Talveen::Transcoding {

namespace {

struct VariableName
{
    const char* name;
    std::int32_t code;
};

const VariableName kVariableNames[] = {
    {"variable-low", VideoTranscodingProfile::eVariableLow},
    {"variable-med", VideoTranscodingProfile::eVariableMed},
    {"variable-high-sd", VideoTranscodingProfile::eVariableHighSD},
    {"variable-high-hd", VideoTranscodingProfile::eVariableHighHD},
    {"variable-576p", VideoTranscodingProfile::eVariable576p},
    {"variable-720p", VideoTranscodingProfile::eVariable720p},
    {"variable-1080p", VideoTranscodingProfile::eVariable1080p},
    {"variable-1080p-hq", VideoTranscodingProfile::eVariable1080pHQ},
};

// The picture sizes between which the variable rate rises from low to high.
const double kLowPixels = 243200.0;
const double kHighPixels = 768000.0;

} // namespace

Foundation::AutoPtr<Profile> VideoTranscodingProfile::forNameAndStream(
    const Foundation::String& name, const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream)
{
    for (const VariableName& variable : kVariableNames) {
        if (name == variable.name)
            return new VideoTranscodingProfile(variableBitrate(variable.code, stream), variable.code);
    }
    std::int32_t kbps = profileNameToKbps(name);
    if (kbps == 0) {
        OMBRIK_SLOG(Warning, "Unknown video profile '%s', using default (1024kbit/s)", Logging::escapeControlCharacters(name.str()).c_str());
        kbps = 1024;
    }
    return new VideoTranscodingProfile(kbps * 1000, kbps * 1000);
}

std::int32_t VideoTranscodingProfile::variableBitrate(int code, const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream)
{
    if (!stream)
        throw Poco::NullPointerException("VideoTranscodingProfile::variableBitrate");
    namespace Keys = Model::MediaInfoKeys;
    const double width = stream->getProperty(Keys::Width, Model::Value::empty()).numberValue();
    const double height = stream->getProperty(Keys::Height, Model::Value::empty()).numberValue();
    // Written so that a size that is not a number counts as the smallest.
    double pixels = width * height;
    if (!(pixels > kLowPixels))
        pixels = kLowPixels;
    else if (pixels > kHighPixels)
        pixels = kHighPixels;

    double high = 0.0;
    double low = 0.0;
    switch (code) {
    case eVariableLow:
        high = 450, low = 245;
        break;
    case eVariableMed:
        high = 630, low = 400;
        break;
    case eVariableHighSD:
        high = 970, low = 600;
        break;
    case eVariableHighHD:
        high = 1700, low = 660;
        break;
    case eVariable576p:
    case eVariable720p:
    case eVariable1080p:
    case eVariable1080pHQ:
        high = 10000, low = 1000;
        break;
    default:
        break;
    }
    return static_cast<std::int32_t>((low + (high - low) * (pixels - kLowPixels) / (kHighPixels - kLowPixels)) * 1000.0);
}

} // namespace Ombrik::Talveen::Transcoding
