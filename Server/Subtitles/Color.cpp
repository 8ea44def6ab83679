/*
 * Reads a colour from "#" notation or from a name, and formats one as hexadecimal text. Names are
 * found by binary search in a static table whose rows come from an included list. Parsing checks
 * the text in full before it writes a component, so a failed call leaves the colour as it was.
 */
#include "Server/Subtitles/Color.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Ombrik::Talveen::Subtitles {

namespace {

struct NamedColor
{
    const char* name;
    std::uint8_t red, green, blue;
};

// The rows must stay sorted in the order of g_ascii_strcasecmp, or bsearch misses entries.
const NamedColor kNamedColors[] = {
#include "Server/Subtitles/ColorNames.inc"
};

int compareName(const void* key, const void* entry)
{
    return g_ascii_strcasecmp(static_cast<const char*>(key), static_cast<const NamedColor*>(entry)->name);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A group of 1 to 4 digits widened to 16 bits by repeating its bits; the high byte.
std::uint8_t widenGroup(const char* digits, std::size_t count)
{
    // The characters must already be known to be hexadecimal digits, since a -1 from hexDigit
    // would spoil the value.
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 4) | static_cast<unsigned>(hexDigit(digits[i]));
    unsigned width = static_cast<unsigned>(count) * 4;
    value <<= 16 - width;
    // For "8" the value goes 0x8000, 0x8800, 0x8888 and gives 0x88; for "ABC" it goes 0xABC0,
    // 0xABCA and gives 0xAB.
    while (width < 16)
    {
        value |= value >> width;
        width *= 2;
    }
    return static_cast<std::uint8_t>((value & 0xFFFF) >> 8);
}

} // namespace

bool Color::parse(const Foundation::String& text)
{
    const char* value = text.c_str();
    if (*value == '\0')
        return false;
    if (*value == '#')
    {
        const char* digits = value + 1;
        const std::size_t count = std::strlen(digits);
        // Keeps each group to 1 to 4 digits, the range in which the shift by 16 - width in
        // widenGroup is not negative.
        if (count == 0 || count > 12 || count % 3 != 0)
            return false;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (hexDigit(digits[i]) < 0)
                return false;
        }
        const std::size_t group = count / 3;
        red = widenGroup(digits, group);
        green = widenGroup(digits + group, group);
        blue = widenGroup(digits + 2 * group, group);
        return true;
    }
    const auto* found = static_cast<const NamedColor*>(
        std::bsearch(value, kNamedColors, std::size(kNamedColors), sizeof(NamedColor), compareName));
    if (!found)
        return false;
    red = found->red;
    green = found->green;
    blue = found->blue;
    return true;
}

Foundation::String Color::toString() const
{
    // "#", six digits and the terminating zero fill exactly 8 bytes.
    char text[8];
    std::snprintf(text, sizeof(text), "#%02X%02X%02X", red, green, blue);
    return Foundation::String(text);
}

std::size_t Color::nameCount()
{
    return std::size(kNamedColors);
}

const char* Color::nameAt(std::size_t index, Color& color)
{
    if (index >= std::size(kNamedColors))
        return nullptr;
    const NamedColor& entry = kNamedColors[index];
    color = Color(entry.red, entry.green, entry.blue);
    return entry.name;
}

} // namespace Ombrik::Talveen::Subtitles
