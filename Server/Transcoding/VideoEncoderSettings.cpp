/*
 * Derives the picture size, frame rate, encoder settings and codec string of a branch from the
 * requested rate and the source size read from the caps. The rate picks a box, the box and the
 * source give the output size, and for some codes that size picks quantizer and bitrate from a
 * table. The codec string is worked out from the finished x264 settings, so it follows a change to
 * their bitrate, buffer or B-frames. Results are computed anew on each call from what the
 * constructor stored, so the getters need no order among themselves.
 */
#include "Server/Transcoding/VideoEncoderSettings.h"

#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Exception.h>

#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace Ombrik::Talveen::Transcoding {

namespace {

// Rows of the quality table by picture size; the values of the columns below, bitrates in
// kbit/s. The third and fourth rows are 1280 x 570 and 1920 x 840, cropped wide pictures.
enum QualityColumn
{
    // The enumerators index QualityRow::values directly, so their order has to match the order of
    // the numbers in each row.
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

// Rows have to stay in ascending pixel count (307200, 414720, 729600, 1612800): qualityValue stops
// at the first row that is not smaller than the picture and interpolates from the one before it.
// At least one row is needed for its final return.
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
            // Example: 1280 x 720 has 921600 pixels, so its share between the last two rows is
            // 192000 / 883200 = 0.217. That gives an x264 quantizer of 15 + 0.217 * 4, rounded to
            // 16, and a bitrate of 10217.
            const float share = static_cast<float>(pixels - lowerPixels) / static_cast<float>(rowPixels - lowerPixels);
            const float value = lower->values[column] + share * (row.values[column] - lower->values[column]);
            return static_cast<int>(std::round(value));
        }
        lower = &row;
    }
    // Reached when the picture is larger than the last row, as 1920 x 1080 is; lower then points
    // to that row.
    return lower->values[column];
}

// Rounds a size up to the next multiple of the alignment; sizes of 0 or less stay.
int aligned(float size, int alignment)
{
    // The fraction is rounded up before the alignment: 533.3 becomes 534, which stays for an
    // alignment of 2 and becomes 544 for 16.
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
    // Checked on use and not in the constructor, so an object without a profile can still be built
    // and asked for its source size and alignment.
    if (!profile)
        throw Poco::NullPointerException("VideoEncoderSettings without a video transcoding profile");
    return profile->getRequestedRate();
}

bool VideoEncoderSettings::isVariableSizeCode() const
{
    const std::int32_t rate = requestedRate();
    // A range test on the numeric values of the codes: renumbering them, or adding one between
    // these two, changes which rates take their quality from the table.
    return rate >= VideoTranscodingProfile::eVariable1080pHQ && rate <= VideoTranscodingProfile::eVariable576p;
}

int VideoEncoderSettings::getMaxWidth() const
{
    // The cases and steps match those of getMaxHeight and must change together, or the box mixes
    // two sizes. Bitrates take the default branch, and so does a code without a case: if negative,
    // it gets the smallest box, 384 x 288.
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
        // Hardware encoding moves to the largest box at half the bitrate: 3000000 bit/s gives 1920
        // with hardware and 1280 without.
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
    // 16 fills whole H.264 macroblocks; 2 keeps the halved chroma planes of 4:2:0 video at whole
    // sizes.
    return live ? 2 : 16;
}

int VideoEncoderSettings::getOutputWidth() const
{
    const float maxWidth = static_cast<float>(getMaxWidth());
    const float maxHeight = static_cast<float>(getMaxHeight());
    float width = static_cast<float>(sourceWidth);
    float height = static_cast<float>(sourceHeight);
    // The width limit is applied first, then the height that results is tested against the box. A
    // 1620 x 1080 source in a 1280 x 720 box becomes 1280 x 853.3, which is too high, so the width
    // is set again to 720 * 1.5 = 1080. A source smaller than the box is not enlarged, apart from
    // the alignment.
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
    // The cap needs no correction of the width here, as getOutputWidth makes the same test and
    // narrows the picture. Alignment comes after the cap and may exceed the box: 1080 becomes 1088
    // with an alignment of 16.
    height = std::min(height, static_cast<float>(getMaxHeight()));
    return aligned(height, getSizeAlignment());
}

int VideoEncoderSettings::bitrateToKbps(std::int32_t rate)
{
    // Low rates snap to fixed values, which may exceed the request: 64000 gives 110. Above 336000
    // it is a plain division, so 2500000 gives 2500. A negative code would come out as 28, so
    // callers sort codes out first.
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
    // Fitting the box is not enough: a 1920 x 1080 source in a box of that size still gets caps
    // for 1920 x 1088 when the alignment is 16, because 1080 is no multiple of it.
    if (sourceWidth <= getMaxWidth() && sourceHeight <= getMaxHeight() && sourceWidth % alignment == 0
        && sourceHeight % alignment == 0)
        return nullptr;
    return gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, getOutputWidth(), "height", G_TYPE_INT,
                               getOutputHeight(), nullptr);
}

GstCaps* VideoEncoderSettings::getFrameRateCaps(int numerator, int denominator) const
{
    const std::int32_t rate = requestedRate();
    // Variable codes are negative where the settings below handle them, so they keep the source's
    // frame rate, as does a rate of 0.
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
    // Compares the fraction as written: 30/2 still gets caps for 15/1. The forced rate is no upper
    // limit either; a source of 10 frames per second at 128000 bit/s is raised to 15.
    if (numerator == frameRate && denominator == 1)
        return nullptr;
    return gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, frameRate, 1, nullptr);
}

int VideoEncoderSettings::sizeQuantizer(int a, int b) const
{
    const int maxWidth = getMaxWidth();
    int maxHeight = getMaxHeight();
    // Lowers the height that counts as full, 720 to 600 and 1080 to 960, so a wide picture with
    // fewer lines can still reach quantizer a.
    if (maxHeight > 700)
        maxHeight -= 120;
    const long long smallest = 230400;
    const long long pixels = std::max<long long>(
        static_cast<long long>(std::min(maxWidth, sourceWidth)) * std::min(maxHeight, sourceHeight), smallest);
    // With a = 12, b = 17 and a 1280 x 720 box, a 640 x 480 source fills (307200 - 230400) /
    // (768000 - 230400) = 0.14 and gets 16.28, cut to 16; a 1920 x 1080 source gets 12. Boxes
    // below 230400 pixels always give b, as the numerator is 0 then. No box may have exactly
    // 230400 pixels, or the divisor becomes 0.
    const float fill = static_cast<float>(pixels - smallest) / static_cast<float>(static_cast<long long>(maxWidth) * maxHeight - smallest);
    return static_cast<int>(a + (1.0f - fill) * (b - a));
}

GstStructure* VideoEncoderSettings::getQuickSyncSettings() const
{
    const std::int32_t rate = requestedRate();
    if (isVariableSizeCode()) {
        const bool best = rate == VideoTranscodingProfile::eVariable1080pHQ;
        // The table is read with the output size, not the source size: at 1920 x 1080 this gives
        // 8000, or 10500 for the best quality.
        const int bitrate = qualityValue(getOutputWidth(), getOutputHeight(), best ? eQuickSyncBitrateHQ : eQuickSyncBitrate);
        return gst_structure_new("settings", "target-usage", G_TYPE_STRING, best ? "best-quality" : "balanced", "key-int",
                                 G_TYPE_UINT, 120u, "rate-control-method", G_TYPE_STRING, "avbr", "bitrate", G_TYPE_UINT,
                                 static_cast<guint>(bitrate), nullptr);
    }
    // Codes outside the size range share one fixed bitrate, as bitrateToKbps has no meaning for
    // them.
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

    // 1280 x 720 is exactly 921600 pixels and keeps the slower preset; only larger pictures take
    // the faster one.
    const bool faster = variableSize && rate != VideoTranscodingProfile::eVariable1080pHQ
                        && static_cast<long long>(outputWidth) * outputHeight > 921600;
    const int bframes = rate < 0 ? 3 : (bitrateToKbps(rate) >= 800 ? 3 : 2);
    Foundation::String options = "b-pyramid=normal";
    const Foundation::String additional =
        TranscodingPreferences::instance().value(TranscodingPreferences::kAdditionalX264Options).stringValue();
    // Appended last, so a key repeated in the preference overrides the one before it when x264
    // reads the list from left to right.
    if (!additional.isEmpty())
        options += ":" + additional;

    // The arguments are read by the type named before each value, so a number has to be passed
    // with exactly that type, hence the u suffixes and casts. The structure copies the option
    // string, so options may go out of scope.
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

    // These defaults stay for codes without a case below; the cases that set only a quantizer keep
    // the bitrate of 10000.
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

namespace {

// The H.264 levels as the encoder checks them: level_idc, macroblocks per second, frame size
// and decoded picture buffer in macroblocks, bitrate (kbit/s) and coded picture buffer (kbit).
struct Level
{
    int idc;
    long long macroblockRate;
    long long frameSize;
    long long pictureBuffer;
    long long bitrate;
    long long codedBuffer;
};

// The order is by what a level allows, not by idc, because the first level that fits is taken: 9
// (level 1b) follows 10, having the same sizes but twice the bitrate. The last row also serves
// when none fits.
const Level kLevels[] = {
    {10, 1485, 99, 396, 64, 175},          {9, 1485, 99, 396, 128, 350},
    {11, 3000, 396, 900, 192, 500},        {12, 6000, 396, 2376, 384, 1000},
    {13, 11880, 396, 2376, 768, 2000},     {20, 11880, 396, 2376, 2000, 2000},
    {21, 19800, 792, 4752, 4000, 4000},    {22, 20250, 1620, 8100, 4000, 4000},
    {30, 40500, 1620, 8100, 10000, 10000}, {31, 108000, 3600, 18000, 14000, 14000},
    {32, 216000, 5120, 20480, 20000, 20000}, {40, 245760, 8192, 32768, 20000, 25000},
    {41, 245760, 8192, 32768, 50000, 62500}, {42, 522240, 8704, 34816, 50000, 62500},
    {50, 589824, 22080, 110400, 135000, 135000}, {51, 983040, 36864, 184320, 240000, 240000},
    {52, 2073600, 36864, 184320, 240000, 240000},
};

// The encoder's own buffer length when the settings give none, in milliseconds.
const unsigned kDefaultBufferCapacity = 600;

} // namespace

Foundation::String VideoEncoderSettings::getCodecString(int rateNumerator, int rateDenominator) const
{
    // Partly filled macroblocks count whole: 1920 x 1080 is 120 x 68 = 8160.
    const long long columns = (getOutputWidth() + 15) / 16;
    const long long rows = (getOutputHeight() + 15) / 16;
    const long long macroblocks = columns * rows;

    // A forced rate replaces the source's.
    if (GstCaps* forced = getFrameRateCaps(rateNumerator, rateDenominator)) {
        gst_structure_get_fraction(gst_caps_get_structure(forced, 0), "framerate", &rateNumerator, &rateDenominator);
        gst_caps_unref(forced);
    }

    // The encoder caps its rate at "bitrate" over a buffer of "vbv-buf-capacity"; B-frames in
    // a pyramid keep four pictures.
    GstStructure* settings = getX264Settings();
    int bitrate = 0;
    unsigned bitrateField = 0;
    // Fixed rates store the bitrate as unsigned and codes as int, and a getter fails on the other
    // type, so both are tried.
    if (!gst_structure_get_int(settings, "bitrate", &bitrate) && gst_structure_get_uint(settings, "bitrate", &bitrateField))
        bitrate = static_cast<int>(bitrateField);
    unsigned capacity = kDefaultBufferCapacity;
    gst_structure_get_uint(settings, "vbv-buf-capacity", &capacity);
    int bframes = 0;
    gst_structure_get_int(settings, "bframes", &bframes);
    gst_structure_free(settings);
    // kbit/s times milliseconds over 1000 is kbit: 11000 over the default 600 ms needs 6600, and
    // 2500 over 2000 ms needs 5000.
    const long long buffer = static_cast<long long>(bitrate) * capacity / 1000;
    const long long pictures = bframes > 0 ? 4 : 1;

    // High profile: the bitrate limits count 5/4 times.
    const auto fits = [&](const Level& level) {
        // Each side is limited to the square root of 8 times the frame size; comparing squares
        // avoids the root. With 99 macroblocks a side may be 28 long, as 784 is within 792.
        if (macroblocks > level.frameSize || columns * columns > level.frameSize * 8 || rows * rows > level.frameSize * 8)
            return false;
        if (macroblocks * pictures > level.pictureBuffer)
            return false;
        if (bitrate > level.bitrate * 5 / 4 || buffer > level.codedBuffer * 5 / 4)
            return false;
        // Multiplied before dividing, so 30000/1001 keeps its precision. An unknown frame rate
        // skips this limit, and the level then rests on size, buffers and bitrate.
        if (rateNumerator > 0 && rateDenominator > 0 && macroblocks * rateNumerator / rateDenominator > level.macroblockRate)
            return false;
        return true;
    };
    const Level* chosen = &kLevels[std::size(kLevels) - 1];
    for (const Level& level : kLevels) {
        if (fits(level)) {
            chosen = &level;
            break;
        }
    }
    char text[16];
    // 64 is the High profile in hex, 00 the constraint flags, then the level in hex. A 1920 x 1080
    // live picture at 11000 kbit/s and 30 frames needs 244800 macroblocks per second, fits level
    // 40 and gives avc1.640028; at 60 frames it takes level 42, avc1.64002a.
    std::snprintf(text, sizeof text, "avc1.6400%02x", chosen->idc);
    return text;
}

} // namespace Ombrik::Talveen::Transcoding
