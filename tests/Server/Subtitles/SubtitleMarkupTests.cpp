/*
 * Checks how parseMarkup splits subtitle text into runs with attributes. parsed() turns each run
 * into a short attribute string and its text, so that a table can state expected results in a
 * readable form. The table fixes the rules for single tags, and two further tests cover very deep
 * nesting and input of about a megabyte, where time and valid UTF-8 matter more than the exact
 * runs.
 */
#include "Server/Subtitles/SubtitleMarkup.h"
#include "SubtitleTestSupport.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::String;

namespace {

// A run as its set attributes in short form ("b", "i", "u", a colour "#RRGGBB") and its text.
struct ExpectedRun
{
    std::string attributes;
    std::string text;
    bool operator==(const ExpectedRun& other) const { return attributes == other.attributes && text == other.text; }
};

// Lets the test framework print a run readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const ExpectedRun& run)
{
    return out << "{" << run.attributes << "} \"" << run.text << "\"";
}

// Attributes are added in a fixed order, bold, italic, underline, colour, so "b i" is the expected
// form whichever tag was opened first.
std::vector<ExpectedRun> parsed(const std::string& text)
{
    std::vector<ExpectedRun> runs;
    for (const auto& run : parseMarkup(String(text)))
    {
        const TextAttributes attributes = run.getAttributes();
        std::string shortForm;
        // Puts a blank between parts but not before the first, so a run without attributes has an
        // empty string.
        const auto add = [&](const std::string& part) { shortForm += (shortForm.empty() ? "" : " ") + part; };
        // A flag set with an unexpected value gives a text that no table entry contains, so the
        // comparison fails visibly.
        if (attributes.hasFlags(TextAttributes::FONT_WEIGHT))
            add(attributes.getFontWeight() == 700 ? "b" : "weight?");
        if (attributes.hasFlags(TextAttributes::FONT_STYLE))
            add(attributes.getFontStyle() == 2 ? "i" : "style?");
        if (attributes.hasFlags(TextAttributes::UNDERLINE))
            add(attributes.getUnderline() == 1 ? "u" : "underline?");
        if (attributes.hasFlags(TextAttributes::FOREGROUND_COLOR))
            add(attributes.getForegroundColor().toString().str());
        // Catches any further flag, so an attribute the short form cannot show does not go
        // unnoticed.
        if (attributes.getFlags() & ~(TextAttributes::FONT_WEIGHT | TextAttributes::FONT_STYLE |
                                      TextAttributes::UNDERLINE | TextAttributes::FOREGROUND_COLOR))
            add("other?");
        runs.push_back({shortForm, run.getText().str()});
    }
    return runs;
}

} // namespace

TEST(SubtitleMarkupTest, TagsNestingAndBadMarkup)
{
    // Tags are matched in lower case and may have blanks inside, as in "< b >". Bold and italic
    // close independently, so crossed tags work, but closing underline also ends a colour opened
    // inside it. Unknown tags vanish and their content stays. An unclosed tag drops the rest of
    // the text. A stray closing tag still splits the run, which is why "a</b>b" gives two runs.
    const struct
    {
        const char* name;
        std::string input;
        std::vector<ExpectedRun> runs;
    } cases[] = {
        {"bold then plain", "<b>bold</b> normal", {{"b", "bold"}, {"", " normal"}}},
        {"crossed tags", "<b>x<i>y</b>z</i>w", {{"b", "x"}, {"b i", "y"}, {"i", "z"}, {"", "w"}}},
        {"colour under bold", "<font color=\"#ff0000\"><b>rb</b> r", {{"b #FF0000", "rb"}, {"#FF0000", " r"}}},
        {"underline ends the colour", "<u>a<font color=\"blue\">b</u>c", {{"u", "a"}, {"u #0000FF", "b"}, {"", "c"}}},
        {"empty input", "", {}},
        {"tags only", "<b></b>", {}},
        {"plain text", "Hello", {{"", "Hello"}}},
        {"open tag at the end", "x<b>", {{"", "x"}}},
        {"upper-case tags", "<B>x</B>", {{"", "x"}}},
        {"white space inside", "< b >x", {{"b", "x"}}},
        {"slash after a blank", "< /b>x", {{"", "x"}}},
        {"close without open", "a</b>b</i>c</u>", {{"", "a"}, {"", "b"}, {"", "c"}}},
        {"font close tag closes nothing", "<font color=\"red\">x</font>y", {{"#FF0000", "xy"}}},
        {"colour nonsense", "<font color=\"nonsense\">x", {{"", "x"}}},
        {"colour hex", "<font color=\"#00ff00\">x", {{"#00FF00", "x"}}},
        {"colour name, blanks", "<font  color = \"green\" >x", {{"#00FF00", "x"}}},
        {"colour lime is no X11 name", "<font color=\"lime\">x", {{"", "x"}}},
        {"colour without quotes", "<font color=red>x", {{"", "x"}}},
        {"colour empty value", "<font color=\"\">x", {{"", "x"}}},
        {"colour junk after quote", "<font color=\"red\" x>y", {{"", "y"}}},
        {"nested equal tags", "<b>a<b>b</b>c</b>d", {{"b", "a"}, {"b", "b"}, {"b", "c"}, {"", "d"}}},
        {"line feeds in text", "x\n<i>y</i>\nz", {{"", "x\n"}, {"i", "y"}, {"", "\nz"}}},
        {"plain brackets and quotes", "a>b a\"b", {{"", "a>b a\"b"}}},
        {"empty tag", "a<>b", {{"", "ab"}}},
        {"tag with attributes", "<i class=x>y", {{"", "y"}}},
        {"unknown tags", "a<br>b<s>c</s>", {{"", "abc"}}},
        {"unclosed tag", "a < b", {{"", "a "}}},
        {"line feed in unknown tag stops", "x<\nq>y", {{"", "x"}}},
        {"line feed in a bold tag", "<b\n>x", {{"b", "x"}}},
        {"line feed after the bracket", "<\nfont color=\"red\">x", {{"#FF0000", "x"}}},
        {"line feed in the value", "<font color=\"alice\nblue\">x", {{"", "x"}}},
        {"line feed then a bad byte", "a<b\nq>c", {{"", "a"}}},
        {"entities stay", "&amp; &lt;", {{"", "&amp; &lt;"}}},
        {"ends at a zero byte", std::string("a<b>b\0c", 7), {{"", "a"}, {"b", "b"}}},
        {"UTF-8 passes", "<i>päivää</i> 日本", {{"i", "päivää"}, {"", " 日本"}}},
        // A ">" inside the quotes ends an unrecognised tag: what follows up to the colour
        // tag's own ">" is text, and the value a>b is no colour.
        {"colour value holding >", "<font color=\"a>b\">x", {{"", "b\">"}, {"", "x"}}},
        {"colour value holding > then bold", "<font color=\"a>b\"><b>x", {{"", "b\">"}, {"b", "x"}}},
        {"missing closing quote", "<font color=\"#ff0000>text</font> more", {{"", "text more"}}},
    };
    for (const auto& c : cases)
    {
        // Names the failing case, since the rows share the one comparison below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.runs, parsed(c.input));
    }
}

TEST(SubtitleMarkupTest, DeepNestingIsKeptAsText)
{
    std::string input;
    // 300 opening tags, more than the 256 that are accepted as nesting.
    for (int i = 0; i < 300; ++i)
        input += "<i>";
    input += "x";
    const auto runs = parsed(input);
    ASSERT_EQ(1u, runs.size());
    std::string kept;
    // The tags from the 257th on, 44 of them, come back as literal text in front of the x.
    for (int i = 256; i < 300; ++i)
        kept += "<i>";
    // All of it forms one run, still italic from the tags that were accepted.
    EXPECT_EQ((ExpectedRun{"i", kept + "x"}), runs.front());
}

// Hostile text: each finishes well within a second with valid UTF-8 runs.
TEST(SubtitleMarkupTest, HostileInputFinishesWithValidText)
{
    // About 350,000 opening tags with text only at the very end, far beyond the nesting limit.
    std::string manyBold;
    while (manyBold.size() < (1u << 20))
        manyBold += "<b>";
    manyBold += "tail";
    // The parser has to look for a closing bracket through a megabyte and then give up.
    std::string unclosed = "lead<";
    unclosed.append(1u << 20, 'x');
    std::string invalid;
    // Tags and line feeds fall between a lead byte and its continuation, so a run may begin or end
    // inside a character. Truncated sequences and an overlong form are mixed in.
    for (int i = 0; i < 4096; ++i)
        invalid += "\xC3<b>\xA9\xFF\xFE</b>\xE6\x97\n\xF0\x9F\x98<i>\x80\xC0\xAF</i>";
    std::string openValue = "<font color=\"";
    // Each of these brackets could end the tag, so a parser that restarted its scan at each one
    // would take quadratic time.
    openValue.append(1u << 20, '>');
    std::string manyLineFeeds = "<";
    manyLineFeeds.append(1u << 20, '\n');
    const struct
    {
        const char* name;
        // A reference avoids copying the large strings, which live until the test ends.
        const std::string& input;
    } cases[] = {
        {"1 MiB of <b>", manyBold},
        {"1 MiB without >", unclosed},
        {"invalid UTF-8", invalid},
        {"1 MiB inside a colour value", openValue},
        {"1 MiB of line feeds in a tag", manyLineFeeds},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only the parsing is timed, not the building of the input or the checks on the runs.
        const double start = threadCpuSeconds();
        const auto runs = parseMarkup(String(c.input));
        EXPECT_LT(threadCpuSeconds() - start, 1.0);
        for (const auto& run : runs)
        {
            const std::string text = run.getText().str();
            // No run may be empty, even where invalid bytes made up the whole text between two
            // tags.
            EXPECT_FALSE(text.empty());
            // With a length given, this check also refuses a zero byte inside the text.
            EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
        }
    }
    // What stands before the unclosed bracket is kept as the first run.
    EXPECT_EQ("lead", parseMarkup(String(unclosed)).begin()->getText().str());
}
