#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The base of the transcoders. For now it carries the options of one transcode, which the
// branch segments read while they are built.
class BaseGstTranscoder
{
public:
    // A plain record; the branch segments read the transcoder's copy during construction.
    struct Options
    {
        std::int64_t timeOffset = 0;     // ns, shift of the decoder's output timestamps
        std::int64_t audioOffset = 0;    // ns, audio delay
        double audioGain = 0;            // added to the audio volume, times 5
        std::int64_t subtitleOffset = 0; // ns, subtitle delay
        std::int32_t pixelAspectRatioOverrideNumerator = 0;
        std::int32_t pixelAspectRatioOverrideDenominator = 0;
        float subtitleScaleAdjustment = 1.0f;
        Foundation::String subtitleColor;
        std::int32_t deinterlaceMode = 0; // 0 none, 1 automatic, 2 forced, 3 inverse telecine
    };
};

} // namespace Ombrik::Talveen::Transcoding
