#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <gst/gst.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The size, rate and encoder rules of one video transcoding branch, keyed on the profile's
// requested rate (a variable code or a bitrate in bit/s): the size box, the output size and
// its alignment, a forced frame rate, and the settings of the QuickSync and the x264
// encoder. Built while the video segment builds its chain; every rule that needs the
// requested rate throws Poco::NullPointerException without a profile.
class VideoEncoderSettings
{
public:
    // caps: the source pad's current caps (not kept; null or unreadable caps count as 0 x 0).
    VideoEncoderSettings(const GstCaps* caps, const Foundation::AutoPtr<VideoTranscodingProfile>& profile, bool live,
                         bool hardware);

    int getSourceWidth() const { return sourceWidth; }
    int getSourceHeight() const { return sourceHeight; }

    // The box the picture is scaled into.
    int getMaxWidth() const;
    int getMaxHeight() const;
    // 2 for live output, 16 otherwise.
    int getSizeAlignment() const;
    // The source size scaled into the box with its aspect, rounded up to the alignment.
    int getOutputWidth() const;
    int getOutputHeight() const;

    // The encoder bitrate in kbit/s for a requested rate in bit/s, with a floor per step for
    // the low rates.
    static int bitrateToKbps(std::int32_t rate);

    // "video/x-raw" with the output size, or null when the source fits the box and the
    // alignment already. A new reference.
    GstCaps* getScaleCaps() const;
    // "video/x-raw" with the frame rate forced for low fixed rates, or null when none is
    // forced or the source already has it. A new reference.
    GstCaps* getFrameRateCaps(int numerator, int denominator) const;

    // The settings of the QuickSync and of the x264 encoder as a structure named
    // "settings". New structures that the caller frees.
    GstStructure* getQuickSyncSettings() const;
    GstStructure* getX264Settings() const;
    // The codec string (RFC 6381) of what the x264 settings produce from a source of that
    // frame rate (numerator and denominator; unknown when not positive): High profile, as
    // CABAC and B-frames ask, at the lowest level whose limits the stream keeps, which is
    // the level the encoder picks and writes.
    Foundation::String getCodecString(int rateNumerator, int rateDenominator) const;

private:
    std::int32_t requestedRate() const;
    bool isVariableSizeCode() const;
    // The x264 quantizer that falls from b for small pictures to a for one that fills the box.
    int sizeQuantizer(int a, int b) const;

    int sourceWidth = 0;
    int sourceHeight = 0;
    bool live;
    bool hardware;
    Foundation::AutoPtr<VideoTranscodingProfile> profile;
};

} // namespace Ombrik::Talveen::Transcoding
