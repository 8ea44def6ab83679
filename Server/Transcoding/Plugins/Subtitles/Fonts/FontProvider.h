#pragma once

#include <ass/ass.h>

#include <cstddef>
#include <string>

namespace Ombrik::Talveen::Transcoding::ASS {

// The system's fonts for libass: libass's own fontconfig provider with "Arial" as the default
// font (fontconfig's metric alias gives Liberation Sans) and "sans-serif" as the family of last
// resort, and the check that a font attachment of a stream really holds a font.
class FontProvider
{
public:
    static constexpr const char* kDefaultFont = "Arial";
    static constexpr const char* kDefaultFamily = "sans-serif";

    // Selects the fonts of the renderer; the first call of the process logs the family that
    // fontconfig gives the default font.
    static void configure(ASS_Renderer* renderer);

    // The family name of the font that fontconfig picks for a family; empty when none is found.
    static std::string matchFamily(const std::string& family);

    // Whether the bytes are a font file that FreeType opens (TrueType, OpenType or a collection).
    static bool isFont(const void* data, std::size_t size);
};

} // namespace Ombrik::Talveen::Transcoding::ASS
