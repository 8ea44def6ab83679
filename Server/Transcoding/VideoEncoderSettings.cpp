#include "Server/Transcoding/VideoEncoderSettings.h"

#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Exception.h>

#include <gst/video/video.h>

#include <algorithm>
#include <cmath>

namespace Ombrik::Talveen::Transcoding {

namespace {

// Rows of the quality table by picture size; the values of the columns below, bitrates in
// kbit/s. The third and fourth rows are 1280 x 570 and 1920 x 840, cropped wide pictures.
enum QualityColumn
{
    eX264Quantizer = 0,
    eX264QuantizerHQ,
    eX264Bitrate,
    eX264BitrateHQ,
    eQuickSyncBitrate,
    eQuickSyncBitrateHQ
};

struct QualityRow
{
    int width;
    int height;
    int values[6];
};

const QualityRow kQualityTable[] = {
    {640, 480, {12, 12, 5000, 5000, 3000, 3000}},
    {720, 576, {12, 12, 5000, 5000, 4500, 4500}},
    {1280, 570, {15, 15, 10000, 10000, 6000, 6000}},
    {1920, 840, {19, 17, 11000, 15000, 8000, 10500}},
};

// The column's value for a picture of w x h pixels, interpolated by pixel count between
// rows and held at the first and the last row beyond them.
int qualityValue(int width, int height, int column)
{
    const long long pixels = static_cast<long long>(width) * height;
    const QualityRow* lower = nullptr;
    for (const QualityRow& row : kQualityTable) {
        const long long rowPixels = static_cast<long long>(row.width) * row.height;
        if (rowPixels == pixels)
            return row.values[column];
        if (rowPixels > pixels) {
            if (!lower)
                return row.values[column];
            const long long lowerPixels = static_cast<long long>(lower->width) * lower->height;
            const float share = static_cast<float>(pixels - lowerPixels) / static_cast<float>(rowPixels - lowerPixels);
            const float value = lower->values[column] + share * (row.values[column] - lower->values[column]);
            return static_cast<int>(std::round(value));
        }
        lower = &row;
    }
    return lower->values[column];
}

// Rounds a size up to the next multiple of the alignment; sizes of 0 or less stay.
int aligned(float size, int alignment)
{
    int value = static_cast<int>(std::ceil(size));
    if (value > 0 && value % alignment != 0)
        value += alignment - value % alignment;
    return value;
}

} // namespace

VideoEncoderSettings::VideoEncoderSettings(const GstCaps* caps, const Foundation::AutoPtr<VideoTranscodingProfile>& profile,
                                           bool live, bool hardware)
    : live(live), hardware(hardware), profile(profile)
{
    GstVideoInfo info;
    gst_video_info_init(&info);
    if (caps && gst_video_info_from_caps(&info, caps)) {
        sourceWidth = std::max(info.width, 0);
        sourceHeight = std::max(info.height, 0);
    }
}

std::int32_t VideoEncoderSettings::requestedRate() const
{
    if (!profile)
        throw Poco::NullPointerException("VideoEncoderSettings without a video transcoding profile");
    return profile->getRequestedRate();
}

bool VideoEncoderSettings::isVariableSizeCode() const
{
    const std::int32_t rate = requestedRate();
    return rate >= VideoTranscodingProfile::eVariable1080pHQ && rate <= VideoTranscodingProfile::eVariable576p;
}

int VideoEncoderSettings::getMaxWidth() const
{
    switch (const std::int32_t rate = requestedRate()) {
    case VideoTranscodingProfile::eVariableLow:
        return 584;
    case VideoTranscodingProfile::eVariableMed:
        return 640;
    case VideoTranscodingProfile::eVariableHighSD:
    case VideoTranscodingProfile::eVariable576p:
        return 720;
    case VideoTranscodingProfile::eVariableHighHD:
    case VideoTranscodingProfile::eVariable720p:
        return 1280;
    case VideoTranscodingProfile::eVariable1080p:
    case VideoTranscodingProfile::eVariable1080pHQ:
        return 1920;
    default:
        if (rate <= 192000)
            return 384;
        if (rate <= 384000)
            return 512;
        if (rate <= 768000)
            return 640;
        if (rate <= 1280000)
            return 720;
        if (rate <= (hardware ? 2560000 : 5120000))
            return 1280;
        return 1920;
    }
}

int VideoEncoderSettings::getMaxHeight() const
{
    switch (const std::int32_t rate = requestedRate()) {
    case VideoTranscodingProfile::eVariableLow:
        return 304;
    case VideoTranscodingProfile::eVariableMed:
        return 480;
    case VideoTranscodingProfile::eVariableHighSD:
    case VideoTranscodingProfile::eVariable576p:
        return 576;
    case VideoTranscodingProfile::eVariableHighHD:
    case VideoTranscodingProfile::eVariable720p:
        return 720;
    case VideoTranscodingProfile::eVariable1080p:
    case VideoTranscodingProfile::eVariable1080pHQ:
        return 1080;
    default:
        if (rate <= 192000)
            return 288;
        if (rate <= 384000)
            return 384;
        if (rate <= 768000)
            return 480;
        if (rate <= 1280000)
            return 576;
        if (rate <= (hardware ? 2560000 : 5120000))
            return 720;
        return 1080;
    }
}

int VideoEncoderSettings::getSizeAlignment() const
{
    return live ? 2 : 16;
}

int VideoEncoderSettings::getOutputWidth() const
{
    const float maxWidth = static_cast<float>(getMaxWidth());
    const float maxHeight = static_cast<float>(getMaxHeight());
    float width = static_cast<float>(sourceWidth);
    float height = static_cast<float>(sourceHeight);
    const float aspect = width / height;
    if (width > maxWidth) {
        width = maxWidth;
        height = maxWidth / aspect;
    }
    if (height > maxHeight)
        width = maxHeight * aspect;
    return aligned(width, getSizeAlignment());
}

int VideoEncoderSettings::getOutputHeight() const
{
    const float maxWidth = static_cast<float>(getMaxWidth());
    float height = static_cast<float>(sourceHeight);
    if (sourceWidth > getMaxWidth())
        height = maxWidth / (static_cast<float>(sourceWidth) / static_cast<float>(sourceHeight));
    height = std::min(height, static_cast<float>(getMaxHeight()));
    return aligned(height, getSizeAlignment());
}

int VideoEncoderSettings::bitrateToKbps(std::int32_t rate)
{
    if (rate <= 32000)
        return 28;
    if (rate <= 144000)
        return 110;
    if (rate <= 208000)
        return 200;
    if (rate <= 336000)
        return 320;
    return rate / 1000;
}

GstCaps* VideoEncoderSettings::getScaleCaps() const
{
    const int alignment = getSizeAlignment();
    if (sourceWidth <= getMaxWidth() && sourceHeight <= getMaxHeight() && sourceWidth % alignment == 0
        && sourceHeight % alignment == 0)
        return nullptr;
    return gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, getOutputWidth(), "height", G_TYPE_INT,
                               getOutputHeight(), nullptr);
}

GstCaps* VideoEncoderSettings::getFrameRateCaps(int numerator, int denominator) const
{
    const std::int32_t rate = requestedRate();
    if (rate <= 0)
        return nullptr;
    int frameRate;
    if (rate <= 32000)
        frameRate = 2;
    else if (rate <= 64000)
        frameRate = 8;
    else if (rate <= 192000)
        frameRate = 15;
    else if (rate <= 256000)
        frameRate = 20;
    else
        return nullptr;
    if (numerator == frameRate && denominator == 1)
        return nullptr;
    return gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, frameRate, 1, nullptr);
}

int VideoEncoderSettings::sizeQuantizer(int a, int b) const
{
    const int maxWidth = getMaxWidth();
    int maxHeight = getMaxHeight();
    if (maxHeight > 700)
        maxHeight -= 120;
    const long long smallest = 230400;
    const long long pixels = std::max<long long>(
        static_cast<long long>(std::min(maxWidth, sourceWidth)) * std::min(maxHeight, sourceHeight), smallest);
    const float fill = static_cast<float>(pixels - smallest) / static_cast<float>(static_cast<long long>(maxWidth) * maxHeight - smallest);
    return static_cast<int>(a + (1.0f - fill) * (b - a));
}

GstStructure* VideoEncoderSettings::getQuickSyncSettings() const
{
    const std::int32_t rate = requestedRate();
    if (isVariableSizeCode()) {
        const bool best = rate == VideoTranscodingProfile::eVariable1080pHQ;
        const int bitrate = qualityValue(getOutputWidth(), getOutputHeight(), best ? eQuickSyncBitrateHQ : eQuickSyncBitrate);
        return gst_structure_new("settings", "target-usage", G_TYPE_STRING, best ? "best-quality" : "balanced", "key-int",
                                 G_TYPE_UINT, 120u, "rate-control-method", G_TYPE_STRING, "avbr", "bitrate", G_TYPE_UINT,
                                 static_cast<guint>(bitrate), nullptr);
    }
    const int bitrate = rate < 0 ? 2000 : bitrateToKbps(rate);
    return gst_structure_new("settings", "rate-control-method", G_TYPE_STRING, "avbr", "key-int", G_TYPE_UINT,
                             live ? 60u : 120u, "bitrate", G_TYPE_UINT, static_cast<guint>(bitrate), nullptr);
}

GstStructure* VideoEncoderSettings::getX264Settings() const
{
    const std::int32_t rate = requestedRate();
    const int outputWidth = getOutputWidth();
    const int outputHeight = getOutputHeight();
    const bool variableSize = isVariableSizeCode();

    const bool faster = variableSize && rate != VideoTranscodingProfile::eVariable1080pHQ
                        && static_cast<long long>(outputWidth) * outputHeight > 921600;
    const int bframes = rate < 0 ? 3 : (bitrateToKbps(rate) >= 800 ? 3 : 2);
    Foundation::String options = "b-pyramid=normal";
    const Foundation::String additional =
        TranscodingPreferences::instance().value(TranscodingPreferences::kAdditionalX264Options).stringValue();
    if (!additional.isEmpty())
        options += ":" + additional;

    GstStructure* settings = gst_structure_new(
        "settings", "threads", G_TYPE_UINT, 4u, "speed-preset", G_TYPE_UINT, faster ? 2u : 3u, "key-int-max", G_TYPE_UINT,
        live ? 60u : 120u, "ref", G_TYPE_UINT, 1u, "bframes", G_TYPE_INT, bframes, "rc-lookahead", G_TYPE_INT, 10, "cabac",
        G_TYPE_BOOLEAN, TRUE, "trellis", G_TYPE_BOOLEAN, FALSE, "option-string", G_TYPE_STRING, options.c_str(), nullptr);

    if (rate >= 0) {
        gst_structure_set(settings, "bitrate", G_TYPE_UINT, static_cast<guint>(bitrateToKbps(rate)), "vbv-buf-capacity",
                          G_TYPE_UINT, 2000u, "pass", G_TYPE_STRING, "qual", "quantizer", G_TYPE_UINT,
                          static_cast<guint>(sizeQuantizer(12, 17)), nullptr);
        return settings;
    }

    int quantizer = 23;
    int bitrate = 10000;
    switch (rate) {
    case VideoTranscodingProfile::eVariableMed:
        quantizer = 21;
        break;
    case VideoTranscodingProfile::eVariableHighSD:
        quantizer = 19;
        break;
    case VideoTranscodingProfile::eVariableHighHD:
        quantizer = sizeQuantizer(12, 18);
        break;
    case VideoTranscodingProfile::eVariable576p:
    case VideoTranscodingProfile::eVariable720p:
    case VideoTranscodingProfile::eVariable1080p:
        quantizer = qualityValue(outputWidth, outputHeight, eX264Quantizer);
        bitrate = qualityValue(outputWidth, outputHeight, eX264Bitrate);
        break;
    case VideoTranscodingProfile::eVariable1080pHQ:
        quantizer = qualityValue(outputWidth, outputHeight, eX264QuantizerHQ);
        bitrate = qualityValue(outputWidth, outputHeight, eX264BitrateHQ);
        break;
    default:
        break;
    }
    gst_structure_set(settings, "pass", G_TYPE_STRING, "qual", "quantizer", G_TYPE_UINT, static_cast<guint>(quantizer),
                      "bitrate", G_TYPE_INT, bitrate, nullptr);
    return settings;
}

} // namespace Ombrik::Talveen::Transcoding
