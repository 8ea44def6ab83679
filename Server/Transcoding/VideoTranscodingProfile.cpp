/*
 * Makes the profile for re-encoded video from a name: table names get a bitrate that follows the
 * picture size, other names are read as kbit/s. The result then passes through withCodecFor, which
 * asks the encoder settings for the matching codec string, so that profile and encoder agree.
 * Where the stream or its size is missing, the profile is returned with its default codec string.
 */
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Transcoding/ProfileName.h"
#include "Server/Transcoding/VideoEncoderSettings.h"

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
    Foundation::AutoPtr<VideoTranscodingProfile> profile;
    for (const VariableName& variable : kVariableNames) {
        if (name == variable.name)
            profile = new VideoTranscodingProfile(variableBitrate(variable.code, stream), variable.code);
    }
    if (!profile) {
        // Zero stands for a name that could not be read as a rate. The name is escaped before
        // logging, since it may hold control characters.
        std::int32_t kbps = profileNameToKbps(name);
        if (kbps == 0) {
            OMBRIK_SLOG(Warning, "Unknown video profile '%s', using default (1024kbit/s)",
                        Logging::escapeControlCharacters(name.str()).c_str());
            kbps = 1024;
        }
        // A fixed rate is its own requested rate: 2000 kbit/s give 2000000 for both, whereas the
        // variable codes are negative.
        profile = new VideoTranscodingProfile(kbps * 1000, kbps * 1000);
    }
    return withCodecFor(profile, stream);
}

Foundation::AutoPtr<Profile> VideoTranscodingProfile::withCodecFor(const Foundation::AutoPtr<VideoTranscodingProfile>& profile,
                                                                   const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream)
{
    namespace Keys = Model::MediaInfoKeys;
    if (!stream)
        return profile;
    const int width = stream->getProperty(Keys::Width, Model::Value::empty()).toInt();
    const int height = stream->getProperty(Keys::Height, Model::Value::empty()).toInt();
    if (width <= 0 || height <= 0)
        return profile;
    const Model::Value& rate = stream->getProperty(Keys::Framerate, Model::Value::empty());
    int numerator = 0;
    int denominator = 0;
    // The upper limits keep the casts to int lossless. 30000/1001 passes; a rate that fails any
    // test is handed on as 0/0.
    if (rate.type() == Model::Value::eFraction && rate.numerator() > 0 && rate.denominator() > 0 &&
        rate.numerator() <= 1000000 && rate.denominator() <= 1000000) {
        numerator = static_cast<int>(rate.numerator());
        denominator = static_cast<int>(rate.denominator());
    }
    // Raw-video caps need a format to be read as video information; only the size counts here.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
                                        "height", G_TYPE_INT, height, nullptr);
    // The two flags are live and hardware, as in VideoSegment. The codec string is thus worked out
    // for a live branch and the encoder used without hardware.
    const VideoEncoderSettings settings(caps, profile, true, false);
    gst_caps_unref(caps);
    // The requested rate cannot change after construction, so a new profile is made; bitrate and
    // requested rate are carried over and only the codec string differs.
    return new VideoTranscodingProfile(settings.getCodecString(numerator, denominator), profile->getBitrate(),
                                       profile->getRequestedRate());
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
    // Clamping keeps the interpolation below between low and high. 1280x720 has 921600 pixels and
    // is treated as 768000, so it gets the full high rate.
    if (!(pixels > kLowPixels))
        pixels = kLowPixels;
    else if (pixels > kHighPixels)
        pixels = kHighPixels;

    // Both in kbit/s. An unknown code leaves them at 0, which makes the result 0.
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
    // These four share one range and differ only in the code kept as the requested rate.
    case eVariable576p:
    case eVariable720p:
    case eVariable1080p:
    case eVariable1080pHQ:
        high = 10000, low = 1000;
        break;
    default:
        break;
    }
    // Example for eVariableLow at 640x480: 307200 pixels are 64000 above the lower limit, and 205
    // * 64000 / 524800 = 25, so the rate is 245 + 25 = 270 kbit/s, returned as 270000.
    return static_cast<std::int32_t>((low + (high - low) * (pixels - kLowPixels) / (kHighPixels - kLowPixels)) * 1000.0);
}

} // namespace Ombrik::Talveen::Transcoding
