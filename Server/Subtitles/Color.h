#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Subtitles {

// A red, green and blue colour of subtitle text, 8 bits per component, without alpha.
// A plain value.
class Color
{
public:
    Color() = default;
    Color(std::uint8_t red, std::uint8_t green, std::uint8_t blue) : red(red), green(green), blue(blue) {}

    std::uint8_t getRed() const { return red; }
    std::uint8_t getGreen() const { return green; }
    std::uint8_t getBlue() const { return blue; }

    friend bool operator==(const Color& a, const Color& b)
    {
        return a.red == b.red && a.green == b.green && a.blue == b.blue;
    }
    friend bool operator!=(const Color& a, const Color& b) { return !(a == b); }

    // Reads "#" and 3, 6, 9 or 12 hexadecimal digits (three equal groups, each widened to
    // 16 bits by bit replication and its high byte kept) or one of the X11 colour names,
    // letters compared without case, blanks counting. False, the colour unchanged, for
    // any other text; nothing is trimmed.
    bool parse(const Foundation::String& text);

    // "#RRGGBB", upper-case digits.
    Foundation::String toString() const;

    // The number of built-in colour names, and the name and colour at an index of their
    // sorted table (for checking the table).
    static std::size_t nameCount();
    static const char* nameAt(std::size_t index, Color& color);

private:
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

} // namespace Ombrik::Talveen::Subtitles
