/*
 * Turns a style and runs of attributed text into the text of an ASS script: a header holding one
 * style, then numbered event lines. dialogue numbers an event and leaves its text to eventText,
 * which walks the runs and has overrideTags write a tag block for whatever differs from the run
 * before. Style lines and tags share assColour, and overrideTags goes back to the stored style's
 * font or colour when such an attribute ends. The style therefore has to be set before header and
 * dialogue are called, or the tags would refer to another style than the header.
 */
#include "Server/Transcoding/Plugins/Subtitles/ASSWriter.h"

#include <cmath>

namespace Ombrik::Talveen::Transcoding {

using Foundation::String;
using Subtitles::TextAttributes;

namespace {

String number(float value)
{
    return String::fromNumber(value);
}

std::uint8_t channel(const Subtitles::Color& colour, int index)
{
    return index == 0 ? colour.getRed() : index == 1 ? colour.getGreen() : colour.getBlue();
}

String colourOf(const Subtitles::Color& colour)
{
    const std::uint8_t rgb[3] = {channel(colour, 0), channel(colour, 1), channel(colour, 2)};
    return assColour(rgb, false);
}

} // namespace

// ASS colours run blue, green, red, so the array is read backwards. With {255, 128, 0} and alpha
// 255 the result is "&H000080FF": 255 - 255 gives the leading "00", which means opaque.
String assColour(const std::uint8_t rgb[3], bool withAlpha, std::uint8_t alpha)
{
    String text = "&H";
    if (withAlpha)
        text += String::fromNumberHex(static_cast<unsigned>(255 - alpha), 2);
    text += String::fromNumberHex(static_cast<unsigned>(rgb[2]), 2);
    text += String::fromNumberHex(static_cast<unsigned>(rgb[1]), 2);
    text += String::fromNumberHex(static_cast<unsigned>(rgb[0]), 2);
    return text;
}

// A step of 0 enters neither loop and returns base unchanged. From 20, step 2 gives 28.8 and step
// -1 about 16.67.
float scaledFontSize(float base, int step)
{
    float size = base;
    for (int i = 0; i < step; ++i)
        size *= 1.2f;
    for (int i = 0; i > step; --i)
        size /= 1.2f;
    return size;
}

String formatLine()
{
    return "Format:Name,Fontname,Fontsize,PrimaryColour,OutlineColour,BackColour,Bold,Italic,BorderStyle,Outline,"
           "Shadow,Alignment,MarginL,MarginR,MarginV\n";
}

// The values must keep the order of the names in formatLine, so a field added there needs its
// value at the same place here. Border style 1 and alignment 2 (bottom centre) are fixed, and
// marginLR fills both side margins.
String styleLine(const ASSStyle& style, const String& name)
{
    return "Style:" + name + "," + style.fontName + "," + number(style.fontSize) + "," +
           assColour(style.primaryColour, true, 255) + "," + assColour(style.outlineColour, true, style.outlineAlpha) +
           "," + assColour(style.backColour, true, style.backAlpha) + "," + (style.bold ? "-1" : "0") + "," +
           (style.italic ? "1" : "0") + ",1," + number(style.outline) + "," + number(style.shadow) + ",2," +
           String::fromNumber(style.marginLR) + "," + String::fromNumber(style.marginLR) + "," +
           String::fromNumber(style.marginV) + "\n";
}

String ASSWriter::header() const
{
    return String("[Script Info]\nScriptType: v4.00\nPlayResX: 800\n\n[V4+ Styles]\n") + formatLine() +
           styleLine(style, "Default") + "\n";
}

String ASSWriter::dialogue(const Foundation::List<Subtitles::AttributedText::Run>& runs)
{
    return String::fromNumber(eventCount++) + ",,Default,,0000,0000,0000,," + eventText(runs);
}

String ASSWriter::eventText(const Foundation::List<Subtitles::AttributedText::Run>& runs) const
{
    String text;
    // Starts without attributes, so the first run gets tags for the attributes it sets itself.
    TextAttributes previous;
    for (const Subtitles::AttributedText::Run& run : runs)
    {
        const auto difference = TextAttributes::difference(previous, run.getAttributes());
        previous = run.getAttributes();
        text += overrideTags(difference.first, difference.second);
        text += run.getText();
    }
    // An event takes up one line, so a raw line feed in the text would cut it short.
    text.replaceAll("\n", "\\N");
    return text;
}

String ASSWriter::overrideTags(const TextAttributes& changed, const TextAttributes& removed) const
{
    String tags;
    if (changed.hasFlags(TextAttributes::FONT_WEIGHT))
        tags += "\\b" + String::fromNumber(std::min(changed.getFontWeight(), 900));
    if (removed.hasFlags(TextAttributes::FONT_WEIGHT))
        tags += "\\b0";
    if (changed.hasFlags(TextAttributes::FONT_STYLE))
        tags += changed.getFontStyle() != 0 ? "\\i1" : "\\i0";
    if (removed.hasFlags(TextAttributes::FONT_STYLE))
        tags += "\\i0";
    if (changed.hasFlags(TextAttributes::UNDERLINE))
        tags += changed.getUnderline() != 0 ? "\\u1" : "\\u0";
    if (removed.hasFlags(TextAttributes::UNDERLINE))
        tags += "\\u0";
    if (changed.hasFlags(TextAttributes::STRIKE_THROUGH))
        tags += changed.getStrikeThrough() ? "\\s1" : "\\s0";
    if (removed.hasFlags(TextAttributes::STRIKE_THROUGH))
        tags += "\\s0";
    if (changed.hasFlags(TextAttributes::FONT_FAMILY))
        tags += "\\fn" + changed.getFontFamily();
    if (removed.hasFlags(TextAttributes::FONT_FAMILY))
        tags += "\\fn" + style.fontName;
    if (changed.hasFlags(TextAttributes::FONT_SIZE_ABSOLUTE))
        tags += "\\fs" + String::fromNumber(changed.getFontSizeAbsolute());
    if (changed.hasFlags(TextAttributes::FONT_SIZE_RELATIVE))
    {
        // Rounds to the nearest whole size: a style size of 20 at step 2 gives 28.8, written as
        // 29.
        const float size = scaledFontSize(style.fontSize, changed.getFontSizeRelative());
        tags += "\\fs" + String::fromNumber(static_cast<long long>(std::floor(size + 0.5f)));
    }
    if (removed.hasFlags(TextAttributes::FONT_SIZE_ABSOLUTE) || removed.hasFlags(TextAttributes::FONT_SIZE_RELATIVE))
        tags += "\\fs" + number(style.fontSize);
    if (changed.hasFlags(TextAttributes::FOREGROUND_COLOR))
        tags += "\\c" + colourOf(changed.getForegroundColor()) + "&";
    if (removed.hasFlags(TextAttributes::FOREGROUND_COLOR))
        tags += "\\c" + assColour(style.primaryColour, false) + "&";
    return tags.isEmpty() ? tags : "{" + tags + "}";
}

} // namespace Ombrik::Talveen::Transcoding
