/*
 * Hands font selection for subtitles to libass and fontconfig, and asks FreeType whether a block
 * of memory opens as a font. The family lookup made on the first configuration serves the log
 * only; libass is given the fixed names and does its own matching. Nothing is kept between calls
 * but the once flag and the log category.
 */
#include "Server/Transcoding/Plugins/Subtitles/Fonts/FontProvider.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gst/gst.h>

#include <mutex>

GST_DEBUG_CATEGORY_STATIC(font_provider_debug);
#define GST_CAT_DEFAULT font_provider_debug

namespace Ombrik::Talveen::Transcoding::ASS {

void FontProvider::configure(ASS_Renderer* renderer)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The category has to exist before the log lines below use it.
        GST_DEBUG_CATEGORY_INIT(font_provider_debug, "assfonts", 0, "ASS Subtitle Renderer fonts");
        const std::string family = matchFamily(kDefaultFont);
        if (family.empty())
            GST_WARNING("fontconfig finds no font for %s; subtitles are not drawn", kDefaultFont);
        else
            GST_INFO("Default font %s is %s", kDefaultFont, family.c_str());
    });
    ass_set_fonts(renderer, kDefaultFont, kDefaultFamily, ASS_FONTPROVIDER_FONTCONFIG, nullptr, 1);
}

std::string FontProvider::matchFamily(const std::string& family)
{
    // fontconfig's default configuration is built once per process and shared; FcFontMatch
    // on it is thread-safe.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    if (!pattern)
        return {};
    // FcFontMatch expects a pattern that has been through both substitutions: the configured rules
    // first, then the defaults for what is still unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    std::string name;
    FcChar8* matched = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &matched) == FcResultMatch)
        name = reinterpret_cast<const char*>(matched);
    // The string points into the pattern, so it is copied before the pattern goes.
    if (match)
        FcPatternDestroy(match);
    return name;
}

bool FontProvider::isFont(const void* data, std::size_t size)
{
    if (!data || size == 0)
        return false;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library))
        return false;
    FT_Face face = nullptr;
    // FreeType returns 0 on success, hence the negation. It reads the caller's bytes in place.
    const bool opened = !FT_New_Memory_Face(library, static_cast<const FT_Byte*>(data), static_cast<FT_Long>(size), 0, &face);
    if (opened)
        FT_Done_Face(face);
    FT_Done_FreeType(library);
    return opened;
}

} // namespace Ombrik::Talveen::Transcoding::ASS
