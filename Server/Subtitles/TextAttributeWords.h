#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Subtitles {

// The attribute words of subtitle markup as attribute values. Each compares the lower-cased
// word with its whole words; any other text gives its default (0; 400 for the weight).
std::int32_t parseFontSize(const Foundation::String& word);    // "xx-small" -3 .. "xx-large" 3
std::int32_t parseFontStretch(const Foundation::String& word); // "ultra-condensed" -4 .. "ultra-expanded" 4
std::int32_t parseFontStyle(const Foundation::String& word);   // "oblique" 1, "italic" 2
std::int32_t parseFontVariant(const Foundation::String& word); // "small-caps" 1
std::int32_t parseGravity(const Foundation::String& word);     // "auto" 0, "south" 1 .. "west" 4
std::int32_t parseGravityHint(const Foundation::String& word); // "natural" 0, "strong" 1, "line" 2
std::int32_t parseUnderline(const Foundation::String& word);   // "none" 0 .. "error" 4
// A weight word ("bold" 700), else a decimal number snapped to the weight steps 100 to 1000.
std::int32_t parseFontWeight(const Foundation::String& word);

} // namespace Ombrik::Talveen::Subtitles
