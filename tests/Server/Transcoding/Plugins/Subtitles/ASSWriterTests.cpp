/*
 * Checks the exact text that ASSWriter and its helper functions produce: the script header and
 * style line, the override tags inside event text, and the font sizes for relative steps. The
 * small builders below make runs and attributes, which the tests hand to a writer and compare as
 * whole strings. A writer numbers its dialogue lines, so the test that looks at these numbers
 * keeps one writer across its calls.
 */
#include "Server/Transcoding/Plugins/Subtitles/ASSWriter.h"

#include <gtest/gtest.h>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Talveen::Subtitles::AttributedText;
using Ombrik::Talveen::Subtitles::Color;
using Ombrik::Talveen::Subtitles::TextAttributes;
using Runs = Ombrik::Foundation::List<AttributedText::Run>;

namespace {

AttributedText::Run run(const char* text, TextAttributes attributes = TextAttributes())
{
    AttributedText::Run result;
    result.setText(text);
    result.setAttributes(attributes);
    return result;
}

Runs runs(std::initializer_list<AttributedText::Run> list)
{
    Runs result;
    for (const AttributedText::Run& r : list)
        result.append(r);
    return result;
}

TextAttributes weight(int value)
{
    TextAttributes a;
    a.setFontWeight(value, true);
    return a;
}

TextAttributes italic()
{
    TextAttributes a;
    a.setFontStyle(2, true);
    return a;
}

TextAttributes red()
{
    TextAttributes a;
    a.setForegroundColor(Color(255, 0, 0), true);
    return a;
}

TextAttributes relative(int step)
{
    TextAttributes a;
    a.setFontSizeRelative(step, true);
    return a;
}

} // namespace

TEST(ASSWriterTest, HeaderWithTheOneDefaultStyle)
{
    const ASSStyle style;
    // The string runs alpha, blue, green, red. ASS alpha is transparency, so a fully opaque 255
    // comes out as 00.
    EXPECT_EQ("&H00FFFFFF", assColour(style.primaryColour, true, 255).str());
    EXPECT_EQ("&H3F000000", assColour(style.outlineColour, true, style.outlineAlpha).str());
    EXPECT_EQ("&H7F000000", assColour(style.backColour, true, style.backAlpha).str());
    const std::uint8_t orange[3] = {255, 128, 1};
    // Three different values show the byte order: 255, 128, 1 in red, green, blue becomes 01, 80,
    // FF. With false the two alpha digits are left out, which is the form used inside override
    // tags.
    EXPECT_EQ("&H0180FF", assColour(orange, false).str());
    EXPECT_EQ("[Script Info]\nScriptType: v4.00\nPlayResX: 800\n\n[V4+ Styles]\n"
              "Format:Name,Fontname,Fontsize,PrimaryColour,OutlineColour,BackColour,Bold,Italic,BorderStyle,Outline,"
              "Shadow,Alignment,MarginL,MarginR,MarginV\n"
              "Style:Default,Arial,38,&H00FFFFFF,&H3F000000,&H7F000000,-1,0,1,2.5,0,2,20,20,20\n\n",
              ASSWriter().header().str());
    // Bold is written as -1 when on while italic is written as 1, and marginLR fills both MarginL
    // and MarginR.
    ASSStyle changed;
    changed.fontName = "DejaVu Sans";
    changed.fontSize = 20.5f;
    changed.bold = false;
    changed.italic = true;
    changed.marginLR = 7;
    changed.marginV = 9;
    EXPECT_EQ("Style:X,DejaVu Sans,20.5,&H00FFFFFF,&H3F000000,&H7F000000,0,1,1,2.5,0,2,7,7,9\n",
              styleLine(changed, "X").str());
}

TEST(ASSWriterTest, EventLinesWithOverrideTags)
{
    // Both sizes are written, 30 first and then 38 * 1.2 = 45.6 rounded to 46. Tags apply from
    // left to right, so the relative size is the one that takes effect.
    TextAttributes absoluteAndRelative;
    absoluteAndRelative.setFontSizeAbsolute(30, true);
    absoluteAndRelative.setFontSizeRelative(1, true);
    TextAttributes family;
    family.setFontFamily("Monospace", true);
    TextAttributes underlineAndStrike;
    underlineAndStrike.setUnderline(1, true);
    underlineAndStrike.setStrikeThrough(true, true);
    // Tags are written only where a run differs from the one before it. A run without attributes
    // after a styled one therefore gets the tags that lead back, such as \fs38 or \fnArial, while
    // two plain runs are simply joined.
    const struct
    {
        const char* name;
        Runs runs;
        const char* text;
    } cases[] = {
        {"plain", runs({run("Hi")}), "Hi"},
        {"no attributes, no block", runs({run("a"), run("b")}), "ab"},
        {"bold in the middle", runs({run("a"), run("b", weight(700)), run("c")}), "a{\\b700}b{\\b0}c"},
        {"weight capped", runs({run("a", weight(1000))}), "{\\b900}a"},
        {"italic on and off", runs({run("a"), run("b", italic()), run("c")}), "a{\\i1}b{\\i0}c"},
        {"colour and the primary colour back", runs({run("a", red()), run("b")}), "{\\c&H0000FF&}a{\\c&HFFFFFF&}b"},
        {"line feeds", runs({run("one\ntwo")}), "one\\Ntwo"},
        {"relative step", runs({run("a", relative(1)), run("b")}), "{\\fs46}a{\\fs38}b"},
        {"both sizes, relative last", runs({run("a", absoluteAndRelative)}), "{\\fs30\\fs46}a"},
        {"family", runs({run("a", family), run("b")}), "{\\fnMonospace}a{\\fnArial}b"},
        {"underline and strike-through", runs({run("a", underlineAndStrike), run("b")}), "{\\u1\\s1}a{\\u0\\s0}b"},
        {"braces stay", runs({run("{x}\\")}), "{x}\\"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, ASSWriter().eventText(c.runs).str());
    }
    // One writer serves both lines, because the leading number is its running count: 0, then 1,
    // which leaves eventCount at 2.
    ASSWriter writer;
    EXPECT_EQ("0,,Default,,0000,0000,0000,,Hi", writer.dialogue(runs({run("Hi")})).str());
    EXPECT_EQ("1,,Default,,0000,0000,0000,,{\\i1}x", writer.dialogue(runs({run("x", italic())})).str());
    EXPECT_EQ(2, writer.eventCount);
}

TEST(ASSWriterTest, ScaledSizesOfTheDefaultStyle)
{
    std::vector<std::string> sizes;
    // Each step multiplies 38 by 1.2 and the tag holds the rounded result: step -3 is 38 / 1.728 =
    // 21.99, so 22, and step 3 is 65.66, so 66. Step 0 still writes \fs38, since the attribute is
    // set.
    for (int step = -3; step <= 3; ++step)
        sizes.push_back(ASSWriter().overrideTags(relative(step), TextAttributes()).str());
    EXPECT_EQ((std::vector<std::string>{"{\\fs22}", "{\\fs26}", "{\\fs32}", "{\\fs38}", "{\\fs46}", "{\\fs55}", "{\\fs66}"}), sizes);
    // The helper itself does not round: step 2 stays near 54.72 here, and only the tag shows 55.
    EXPECT_FLOAT_EQ(38.0f * 1.2f * 1.2f, scaledFontSize(38.0f, 2));
    EXPECT_FLOAT_EQ(38.0f, scaledFontSize(38.0f, 0));
    // Without a difference there is no block at all, not an empty pair of braces.
    EXPECT_EQ("", ASSWriter().overrideTags(TextAttributes(), TextAttributes()).str());
}
