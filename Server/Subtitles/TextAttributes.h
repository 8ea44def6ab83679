#pragma once

#include "Server/Foundation/Pair.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/Color.h"

#include <gst/base/gstbytereader.h>
#include <gst/base/gstbytewriter.h>

#include <cstdint>

namespace Ombrik::Talveen::Subtitles {

// The attribute set of a piece of styled subtitle text: twenty attributes, each with a
// value and a flag telling whether it is set. Values of unset attributes are kept and
// travel in the binary form all the same. A plain value.
class TextAttributes
{
public:
    enum Flag : std::uint32_t
    {
        FONT_DESCRIPTION = 0x1,
        FONT_FAMILY = 0x2,
        FONT_SIZE_RELATIVE = 0x4,
        FONT_SIZE_ABSOLUTE = 0x8,
        FONT_STYLE = 0x10,
        FONT_WEIGHT = 0x20,
        FONT_VARIANT = 0x40,
        FONT_STRETCH = 0x80,
        FOREGROUND_COLOR = 0x100,
        BACKGROUND_COLOR = 0x200,
        UNDERLINE = 0x400,
        UNDERLINE_COLOR = 0x800,
        RISE = 0x1000,
        STRIKE_THROUGH = 0x2000,
        STRIKE_THROUGH_COLOR = 0x4000,
        FALLBACK = 0x8000,
        LANGUAGE = 0x10000,
        LETTER_SPACING = 0x20000,
        GRAVITY = 0x40000,
        GRAVITY_HINT = 0x80000
    };
    static constexpr std::uint32_t kAllFlags = 0xFFFFF;

    // A setter stores the value and, when set is true, sets the attribute's flag; it never
    // clears one. Getters return the stored value whether the flag is set or not.
    Foundation::String getFontDescription() const { return fontDescription; }
    void setFontDescription(const Foundation::String& value, bool set) { fontDescription = value; mark(FONT_DESCRIPTION, set); }
    Foundation::String getFontFamily() const { return fontFamily; }
    void setFontFamily(const Foundation::String& value, bool set) { fontFamily = value; mark(FONT_FAMILY, set); }
    std::int32_t getFontSizeRelative() const { return fontSizeRelative; }
    void setFontSizeRelative(std::int32_t value, bool set) { fontSizeRelative = value; mark(FONT_SIZE_RELATIVE, set); }
    std::int32_t getFontSizeAbsolute() const { return fontSizeAbsolute; }
    void setFontSizeAbsolute(std::int32_t value, bool set) { fontSizeAbsolute = value; mark(FONT_SIZE_ABSOLUTE, set); }
    std::int32_t getFontStyle() const { return fontStyle; }
    void setFontStyle(std::int32_t value, bool set) { fontStyle = value; mark(FONT_STYLE, set); }
    std::int32_t getFontWeight() const { return fontWeight; }
    void setFontWeight(std::int32_t value, bool set) { fontWeight = value; mark(FONT_WEIGHT, set); }
    std::int32_t getFontVariant() const { return fontVariant; }
    void setFontVariant(std::int32_t value, bool set) { fontVariant = value; mark(FONT_VARIANT, set); }
    std::int32_t getFontStretch() const { return fontStretch; }
    void setFontStretch(std::int32_t value, bool set) { fontStretch = value; mark(FONT_STRETCH, set); }
    Color getForegroundColor() const { return foregroundColor; }
    void setForegroundColor(const Color& value, bool set) { foregroundColor = value; mark(FOREGROUND_COLOR, set); }
    Color getBackgroundColor() const { return backgroundColor; }
    void setBackgroundColor(const Color& value, bool set) { backgroundColor = value; mark(BACKGROUND_COLOR, set); }
    std::int32_t getUnderline() const { return underline; }
    void setUnderline(std::int32_t value, bool set) { underline = value; mark(UNDERLINE, set); }
    Color getUnderlineColor() const { return underlineColor; }
    void setUnderlineColor(const Color& value, bool set) { underlineColor = value; mark(UNDERLINE_COLOR, set); }
    std::int32_t getRise() const { return rise; }
    void setRise(std::int32_t value, bool set) { rise = value; mark(RISE, set); }
    bool getStrikeThrough() const { return strikeThrough; }
    void setStrikeThrough(bool value, bool set) { strikeThrough = value; mark(STRIKE_THROUGH, set); }
    Color getStrikeThroughColor() const { return strikeThroughColor; }
    void setStrikeThroughColor(const Color& value, bool set) { strikeThroughColor = value; mark(STRIKE_THROUGH_COLOR, set); }
    bool getFallback() const { return fallback; }
    void setFallback(bool value, bool set) { fallback = value; mark(FALLBACK, set); }
    Foundation::String getLanguage() const { return language; }
    void setLanguage(const Foundation::String& value, bool set) { language = value; mark(LANGUAGE, set); }
    std::int32_t getLetterSpacing() const { return letterSpacing; }
    void setLetterSpacing(std::int32_t value, bool set) { letterSpacing = value; mark(LETTER_SPACING, set); }
    std::int32_t getGravity() const { return gravity; }
    void setGravity(std::int32_t value, bool set) { gravity = value; mark(GRAVITY, set); }
    std::int32_t getGravityHint() const { return gravityHint; }
    void setGravityHint(std::int32_t value, bool set) { gravityHint = value; mark(GRAVITY_HINT, set); }

    std::uint32_t getFlags() const { return flags; }
    // Whether every bit of the mask is set.
    bool hasFlags(std::uint32_t mask) const { return (flags & mask) == mask; }
    void setFlags(std::uint32_t mask) { flags |= mask & kAllFlags; }
    // Clears the bits; the values stay.
    void clearFlags(std::uint32_t mask) { flags &= ~mask; }

    // Overlays other: each attribute set there takes its value and becomes set here.
    void merge(const TextAttributes& other);

    // The attributes that next sets with a new value (first) and those set in previous only,
    // with previous's values (second).
    static Foundation::Pair<TextAttributes, TextAttributes> difference(const TextAttributes& previous,
                                                                     const TextAttributes& next);

    // "NAME: value" of each set attribute in flag order, joined by ", "; for logging.
    Foundation::String toString() const;

    // Every field in the binary order of "application/x-attributed-text". readFrom is false,
    // leaving the set partly read, when the reader runs out of bytes.
    void writeTo(GstByteWriter& writer) const;
    bool readFrom(GstByteReader& reader);

    // Every value and the flags equal, strings byte by byte.
    friend bool operator==(const TextAttributes& a, const TextAttributes& b);

private:
    void mark(std::uint32_t flag, bool set)
    {
        if (set)
            flags |= flag;
    }

    std::uint32_t flags = 0;
    Foundation::String fontDescription;
    Foundation::String fontFamily;
    std::int32_t fontSizeRelative = 0;
    std::int32_t fontSizeAbsolute = 0;
    std::int32_t fontStyle = 0;
    std::int32_t fontWeight = 400;
    std::int32_t fontVariant = 0;
    std::int32_t fontStretch = 0;
    Color foregroundColor;
    Color backgroundColor;
    std::int32_t underline = 0;
    Color underlineColor;
    std::int32_t rise = 0;
    bool strikeThrough = false;
    Color strikeThroughColor;
    bool fallback = true;
    Foundation::String language;
    std::int32_t letterSpacing = 0;
    std::int32_t gravity = 0;
    std::int32_t gravityHint = 0;
};

// Little-endian 32-bit words of the binary form; readInt32 is false when fewer than four
// bytes are left.
void writeInt32(GstByteWriter& writer, std::uint32_t value);
bool readInt32(GstByteReader& reader, std::uint32_t& value);

// Strings of the binary form: a signed 32-bit little-endian byte count, then the bytes.
// readString is false when the count is negative or more than the bytes left.
void writeString(GstByteWriter& writer, const Foundation::String& text);
bool readString(GstByteReader& reader, Foundation::String& text);

} // namespace Ombrik::Talveen::Subtitles
