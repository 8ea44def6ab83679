/*
 * Combines, compares, prints and serializes sets of subtitle text attributes. One macro lists the
 * attributes, and the methods expand it with their own small step, so merging, comparison, text
 * and binary form cover the same members. Overloaded helpers pick the handling by the member's
 * type. The list order is also the field order of the binary form, so changing it changes the
 * format.
 */
#include "Server/Subtitles/TextAttributes.h"

#include <limits>

namespace Ombrik::Talveen::Subtitles {

// Calls visit(flag, name, member pointer) for every attribute in flag order.
#define OMBRIK_TEXT_ATTRIBUTES(visit)                                      \
    visit(FONT_DESCRIPTION, "FONT_DESCRIPTION", fontDescription)           \
    visit(FONT_FAMILY, "FONT_FAMILY", fontFamily)                          \
    visit(FONT_SIZE_RELATIVE, "FONT_SIZE_RELATIVE", fontSizeRelative)      \
    visit(FONT_SIZE_ABSOLUTE, "FONT_SIZE_ABSOLUTE", fontSizeAbsolute)      \
    visit(FONT_STYLE, "FONT_STYLE", fontStyle)                             \
    visit(FONT_WEIGHT, "FONT_WEIGHT", fontWeight)                          \
    visit(FONT_VARIANT, "FONT_VARIANT", fontVariant)                       \
    visit(FONT_STRETCH, "FONT_STRETCH", fontStretch)                       \
    visit(FOREGROUND_COLOR, "FOREGROUND_COLOR", foregroundColor)           \
    visit(BACKGROUND_COLOR, "BACKGROUND_COLOR", backgroundColor)           \
    visit(UNDERLINE, "UNDERLINE", underline)                               \
    visit(UNDERLINE_COLOR, "UNDERLINE_COLOR", underlineColor)              \
    visit(RISE, "RISE", rise)                                              \
    visit(STRIKE_THROUGH, "STRIKE_THROUGH", strikeThrough)                 \
    visit(STRIKE_THROUGH_COLOR, "STRIKE_THROUGH_COLOR", strikeThroughColor) \
    visit(FALLBACK, "FALLBACK", fallback)                                  \
    visit(LANGUAGE, "LANGUAGE", language)                                  \
    visit(LETTER_SPACING, "LETTER_SPACING", letterSpacing)                 \
    visit(GRAVITY, "GRAVITY", gravity)                                     \
    visit(GRAVITY_HINT, "GRAVITY_HINT", gravityHint)

namespace {

// The member's type selects the overload, so a new attribute type needs its own valueText,
// writeValue and readValue.
Foundation::String valueText(const Foundation::String& value)
{
    return value;
}

Foundation::String valueText(std::int32_t value)
{
    return Foundation::String::fromNumber(value);
}

Foundation::String valueText(bool value)
{
    return Foundation::String(value ? "1" : "0");
}

Foundation::String valueText(const Color& value)
{
    return value.toString();
}

void writeValue(GstByteWriter& writer, const Foundation::String& value)
{
    writeString(writer, value);
}

// The cast keeps the bits, so negative values survive: -1 is written as FF FF FF FF, and readValue
// casts it back.
void writeValue(GstByteWriter& writer, std::int32_t value)
{
    writeInt32(writer, static_cast<std::uint32_t>(value));
}

void writeValue(GstByteWriter& writer, bool value)
{
    gst_byte_writer_put_uint8(&writer, value ? 1 : 0);
}

void writeValue(GstByteWriter& writer, const Color& value)
{
    gst_byte_writer_put_uint8(&writer, value.getRed());
    gst_byte_writer_put_uint8(&writer, value.getGreen());
    gst_byte_writer_put_uint8(&writer, value.getBlue());
}

bool readValue(GstByteReader& reader, Foundation::String& value)
{
    return readString(reader, value);
}

bool readValue(GstByteReader& reader, std::int32_t& value)
{
    std::uint32_t read = 0;
    if (!readInt32(reader, read))
        return false;
    value = static_cast<std::int32_t>(read);
    return true;
}

bool readValue(GstByteReader& reader, bool& value)
{
    guint8 read = 0;
    if (!gst_byte_reader_get_uint8(&reader, &read))
        return false;
    // writeValue stores 1 or 0, but another nonzero byte is read as true too.
    value = read != 0;
    return true;
}

bool readValue(GstByteReader& reader, Color& value)
{
    // Points into the reader's own data, not a copy, so the Color is built from it at once.
    const guint8* bytes = nullptr;
    if (!gst_byte_reader_get_data(&reader, 3, &bytes))
        return false;
    value = Color(bytes[0], bytes[1], bytes[2]);
    return true;
}

} // namespace

// Tests other's flags, so a value that other holds without its flag is not copied. With weight 400
// here and weight 700 set in other the result is 700, while a style unset in other leaves the
// style here alone.
void TextAttributes::merge(const TextAttributes& other)
{
#define OMBRIK_MERGE(flag, name, member) \
    if (other.flags & flag)              \
        member = other.member;
    OMBRIK_TEXT_ATTRIBUTES(OMBRIK_MERGE)
#undef OMBRIK_MERGE
    flags |= other.flags;
}

Foundation::Pair<TextAttributes, TextAttributes> TextAttributes::difference(const TextAttributes& previous,
                                                                          const TextAttributes& next)
{
    // An attribute set on both sides with equal values lands in neither result. Going from weight
    // 400 and style 2 to weight 700 alone, changed holds weight 700 and removed holds style 2. An
    // attribute newly set counts as changed even if the stored values are equal.
    TextAttributes changed;
    TextAttributes removed;
#define OMBRIK_DIFFERENCE(flag, name, member)                                 \
    if ((next.flags & flag) && (!(previous.flags & flag) || !(previous.member == next.member))) \
    {                                                                         \
        changed.member = next.member;                                         \
        changed.flags |= flag;                                                \
    }                                                                         \
    else if (!(next.flags & flag) && (previous.flags & flag))                 \
    {                                                                         \
        removed.member = previous.member;                                     \
        removed.flags |= flag;                                                \
    }
    OMBRIK_TEXT_ATTRIBUTES(OMBRIK_DIFFERENCE)
#undef OMBRIK_DIFFERENCE
    return Foundation::Pair<TextAttributes, TextAttributes>(changed, removed);
}

Foundation::String TextAttributes::toString() const
{
    // Being empty until the first set attribute, the text itself tells when a separator is due:
    // rise 5 with strike-through gives "RISE: 5, STRIKE_THROUGH: 1".
    std::string text;
#define OMBRIK_TO_STRING(flag, name, member) \
    if (flags & flag)                        \
    {                                        \
        if (!text.empty())                   \
            text += ", ";                    \
        text += name;                        \
        text += ": ";                        \
        text += valueText(member).str();     \
    }
    OMBRIK_TEXT_ATTRIBUTES(OMBRIK_TO_STRING)
#undef OMBRIK_TO_STRING
    return Foundation::String(std::move(text));
}

void TextAttributes::writeTo(GstByteWriter& writer) const
{
    // Values of unset attributes follow as well, so the sequence of fields does not depend on the
    // flags and readFrom needs no flag test to find one.
    writeInt32(writer, flags);
#define OMBRIK_WRITE(flag, name, member) writeValue(writer, member);
    OMBRIK_TEXT_ATTRIBUTES(OMBRIK_WRITE)
#undef OMBRIK_WRITE
}

// The flags come first in the bytes but are applied last, so a read that breaks off leaves the
// flags here unchanged although some values may be replaced. setFlags drops bits outside kAllFlags
// and adds to flags already set, so start from a set without flags to get those of the data alone.
bool TextAttributes::readFrom(GstByteReader& reader)
{
    std::uint32_t readFlags = 0;
    if (!readInt32(reader, readFlags))
        return false;
#define OMBRIK_READ(flag, name, member) \
    if (!readValue(reader, member))     \
        return false;
    OMBRIK_TEXT_ATTRIBUTES(OMBRIK_READ)
#undef OMBRIK_READ
    setFlags(readFlags);
    return true;
}

// Values of unset attributes count too: with the same flags, a set that stores weight 700 without
// its flag differs from one that stores 400.
bool operator==(const TextAttributes& a, const TextAttributes& b)
{
    if (a.flags != b.flags)
        return false;
#define OMBRIK_EQUAL(flag, name, member) \
    if (!(a.member == b.member))         \
        return false;
    OMBRIK_TEXT_ATTRIBUTES(OMBRIK_EQUAL)
#undef OMBRIK_EQUAL
    return true;
}

// Little-endian integers through the byte writer's and reader's byte calls: their own
// integer calls store through unaligned pointers.
void writeInt32(GstByteWriter& writer, std::uint32_t value)
{
    // Lowest byte first whatever the machine's own order: 0x0102 becomes 02 01 00 00.
    const guint8 bytes[4] = {static_cast<guint8>(value), static_cast<guint8>(value >> 8), static_cast<guint8>(value >> 16),
                             static_cast<guint8>(value >> 24)};
    gst_byte_writer_put_data(&writer, bytes, 4);
}

bool readInt32(GstByteReader& reader, std::uint32_t& value)
{
    const guint8* bytes = nullptr;
    if (!gst_byte_reader_get_data(&reader, 4, &bytes))
        return false;
    // The bytes are widened to unsigned before shifting; as a promoted int, a top byte of 0x80 or
    // more would overflow into the sign.
    value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return true;
}

void writeString(GstByteWriter& writer, const Foundation::String& text)
{
    // readString takes the count as signed and refuses negative ones, so longer text is cut at
    // 2147483647 bytes.
    const std::size_t length = std::min<std::size_t>(text.length(), std::numeric_limits<std::int32_t>::max());
    writeInt32(writer, static_cast<std::uint32_t>(length));
    gst_byte_writer_put_data(&writer, reinterpret_cast<const guint8*>(text.c_str()), static_cast<guint>(length));
}

bool readString(GstByteReader& reader, Foundation::String& text)
{
    std::uint32_t word = 0;
    if (!readInt32(reader, word))
        return false;
    const std::int32_t length = static_cast<std::int32_t>(word);
    // The sign is tested first, so the cast to unsigned sees no negative value. A zero count
    // passes and gives empty text. On failure here the four count bytes are already consumed and
    // text is unchanged.
    if (length < 0 || static_cast<guint>(length) > gst_byte_reader_get_remaining(&reader))
        return false;
    const guint8* bytes = nullptr;
    if (!gst_byte_reader_get_data(&reader, static_cast<guint>(length), &bytes))
        return false;
    text = Foundation::String(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    return true;
}

} // namespace Ombrik::Talveen::Subtitles
