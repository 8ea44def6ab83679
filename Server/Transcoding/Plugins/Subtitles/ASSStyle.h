#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The one style of converted subtitles, as the subtitle transformer writes it into the ASS
// header. A plain value, copied whole.
struct ASSStyle
{
    Foundation::String fontName = "Arial";
    float fontSize = 38.0f;
    bool bold = true;
    bool italic = false;
    std::uint8_t primaryColour[3] = {255, 255, 255};
    std::uint8_t outlineColour[3] = {0, 0, 0};
    std::uint8_t outlineAlpha = 192;
    float outline = 2.5f;
    std::uint8_t backColour[3] = {0, 0, 0};
    std::uint8_t backAlpha = 128;
    float shadow = 0.0f;
    std::int32_t marginLR = 20;
    std::int32_t marginV = 20;
};

} // namespace Ombrik::Talveen::Transcoding
