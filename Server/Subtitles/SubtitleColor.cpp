/*
 * Validates the whole text before converting anything, so the outputs are written only once all
 * three channels are known.
 */
#include "Server/Subtitles/SubtitleColor.h"

#include <cctype>
#include <string>

namespace Ombrik::Talveen::Subtitles {

bool parseColor(const Foundation::String& text, std::uint8_t& red, std::uint8_t& green, std::uint8_t& blue)
{
    const std::string& value = text.str();
    // The minimum size also rejects a lone "#", whose zero-length groups would keep the widening
    // loop from ever ending.
    if (value.size() < 4 || value[0] != '#' || (value.size() - 1) % 3 != 0)
        return false;
    const size_t digits = (value.size() - 1) / 3;
    if (digits > 4)
        return false;
    for (size_t i = 1; i < value.size(); ++i)
    {
        if (!std::isxdigit(static_cast<unsigned char>(value[i])))
            return false;
    }
    std::uint8_t channels[3];
    for (size_t c = 0; c < 3; ++c)
    {
        const std::string group = value.substr(1 + c * digits, digits);
        std::string wide;
        while (wide.size() < 4)
            wide += group;
        // Three digits "abc" become "abcabc", cut to "abca", so the channel is 0xab.
        channels[c] = static_cast<std::uint8_t>(std::stoul(wide.substr(0, 4), nullptr, 16) >> 8);
    }
    red = channels[0];
    green = channels[1];
    blue = channels[2];
    return true;
}

} // namespace Ombrik::Talveen::Subtitles
