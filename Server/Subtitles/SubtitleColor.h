#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Subtitles {

// Parses "#" and three groups of one to four hexadecimal digits of equal length (red, green,
// blue); each group is widened to 16 bits by repeating its digits and its high byte is kept.
// False, leaving the outputs alone, for any other text.
bool parseColor(const Foundation::String& text, std::uint8_t& red, std::uint8_t& green, std::uint8_t& blue);

} // namespace Ombrik::Talveen::Subtitles
