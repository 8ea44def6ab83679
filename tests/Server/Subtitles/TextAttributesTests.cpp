/*
 * Checks TextAttributes, a set of values in which a flag bit tells whether a value counts, and the
 * parsers that turn words into such values. merge() takes over the values that the other set has
 * flagged. difference() compares two consecutive sets and returns a pair: first what the second
 * set adds or changes, then what the first set had and the second lacks. The two helpers set value
 * and flag together, because a value without its flag is invisible to both operations.
 */
#include "Server/Subtitles/TextAttributeWords.h"
#include "Server/Subtitles/TextAttributes.h"

#include <gtest/gtest.h>

using namespace Ombrik::Talveen::Subtitles;

namespace {

TextAttributes weight(int value)
{
    TextAttributes attributes;
    attributes.setFontWeight(value, true);
    return attributes;
}

// 2 is the value that parseFontStyle() gives for "italic".
TextAttributes italic()
{
    TextAttributes attributes;
    attributes.setFontStyle(2, true);
    return attributes;
}

} // namespace

TEST(TextAttributesTest, DefaultsSettersAndFlags)
{
    TextAttributes attributes;
    EXPECT_EQ(0u, attributes.getFlags());
    EXPECT_EQ(400, attributes.getFontWeight());
    EXPECT_TRUE(attributes.getFallback());
    EXPECT_FALSE(attributes.getStrikeThrough());
    EXPECT_EQ(Color(0, 0, 0), attributes.getForegroundColor());
    EXPECT_EQ("", attributes.getFontFamily());

    // A setter without its flag stores the value only, and never clears a flag.
    attributes.setRise(5, false);
    EXPECT_EQ(5, attributes.getRise());
    EXPECT_EQ(0u, attributes.getFlags());
    attributes.setRise(6, true);
    attributes.setRise(7, false);
    EXPECT_EQ(7, attributes.getRise());
    EXPECT_TRUE(attributes.hasFlags(TextAttributes::RISE));
    attributes.setLanguage("fi", true);
    EXPECT_TRUE(attributes.hasFlags(TextAttributes::RISE | TextAttributes::LANGUAGE));
    // hasFlags() wants every bit of the mask: RISE is set but GRAVITY is not, so the pair fails.
    EXPECT_FALSE(attributes.hasFlags(TextAttributes::RISE | TextAttributes::GRAVITY));
    // Clearing takes away the flag and keeps the stored value, so the rise still reads 7.
    attributes.clearFlags(TextAttributes::RISE);
    EXPECT_EQ(TextAttributes::LANGUAGE, attributes.getFlags());
    EXPECT_EQ(7, attributes.getRise());
    // Bits outside kAllFlags are dropped, which keeps the flags equal to a mask of known
    // attributes.
    attributes.setFlags(0xFFFFFFFF);
    EXPECT_EQ(TextAttributes::kAllFlags, attributes.getFlags());
}

TEST(TextAttributesTest, MergeOverlaysOnlyWhatTheOtherSets)
{
    TextAttributes base = weight(400);
    base.setRise(3, true);
    TextAttributes unchanged = base;
    TextAttributes nothing;
    // Holds 900 without the flag, so the merge must leave the 400 of the base alone.
    nothing.setFontWeight(900, false);
    unchanged.merge(nothing);
    EXPECT_EQ(base, unchanged);

    base.merge(weight(700));
    EXPECT_EQ(700, base.getFontWeight());
    EXPECT_EQ(3, base.getRise());
    EXPECT_EQ(TextAttributes::FONT_WEIGHT | TextAttributes::RISE, base.getFlags());

    // The result depends on the other's flags only.
    TextAttributes blank;
    blank.merge(italic());
    EXPECT_EQ(italic(), blank);
}

TEST(TextAttributesTest, DifferenceOfConsecutiveSets)
{
    auto equal = TextAttributes::difference(weight(700), weight(700));
    EXPECT_EQ(TextAttributes(), equal.first);
    EXPECT_EQ(TextAttributes(), equal.second);

    auto swapped = TextAttributes::difference(weight(700), italic());
    EXPECT_EQ(italic(), swapped.first);
    EXPECT_EQ(weight(700), swapped.second);

    // A changed value appears on the first side only. The new 900 replaces the 700, so the old
    // weight is not reported as removed.
    auto heavier = TextAttributes::difference(weight(700), weight(900));
    EXPECT_EQ(weight(900), heavier.first);
    EXPECT_EQ(0u, heavier.second.getFlags());

    TextAttributes red;
    red.setForegroundColor(Color(255, 0, 0), true);
    TextAttributes blue;
    // One step in the blue channel is enough to count as a change.
    blue.setForegroundColor(Color(255, 0, 1), true);
    auto recoloured = TextAttributes::difference(red, blue);
    EXPECT_EQ(blue, recoloured.first);

    TextAttributes from;
    from.setFontFamily("Sans", true);
    TextAttributes to;
    to.setFontFamily("Sans", true);
    to.setStrikeThrough(true, true);
    // The family is flagged and equal in both sets, so it appears on neither side; only the added
    // strike-through is left.
    auto struck = TextAttributes::difference(from, to);
    EXPECT_EQ(TextAttributes::STRIKE_THROUGH, struck.first.getFlags());
    EXPECT_EQ(0u, struck.second.getFlags());
}

TEST(TextAttributesTest, DiagnosticText)
{
    EXPECT_EQ("", TextAttributes().toString());
    TextAttributes attributes;
    attributes.setFontFamily("Serif", true);
    attributes.setFontWeight(700, true);
    attributes.setForegroundColor(Color(255, 128, 0), true);
    attributes.setStrikeThrough(true, true);
    attributes.setGravityHint(2, true);
    // The rise has a value but no flag and must therefore stay out of the text.
    attributes.setRise(9, false);
    EXPECT_EQ("FONT_FAMILY: Serif, FONT_WEIGHT: 700, FOREGROUND_COLOR: #FF8000, STRIKE_THROUGH: 1, GRAVITY_HINT: 2",
              attributes.toString());
}

TEST(TextAttributeWordsTest, WordsAndDefaults)
{
    using Parser = std::int32_t (*)(const Ombrik::Foundation::String&);
    // Letter case and hyphens do not matter: "xx-small" and "xxsmall" both give -3. A word that a
    // parser does not know gives its default, which is 0, or 400 for the weight.
    const struct
    {
        Parser parse;
        const char* word;
        // A numeric weight moves to the nearest step, and a tie goes up: 340 is 40 away from both
        // 300 and 380 and gives 380, and 150 gives 200. Values below the range end at 100, as -5
        // does. "1,000" is read as one thousand, since stopping at the comma would leave 1 and
        // give 100. A number too large for 32 bits gives the default 400, not the highest step.
        std::int32_t value;
    } cases[] = {
        {parseFontSize, "X-Large", 2},         {parseFontSize, "huge", 0},
        {parseFontSize, "xx-small", -3},       {parseFontSize, "xxsmall", -3},
        {parseFontSize, "xsmall", -2},         {parseFontSize, "small", -1},
        {parseFontSize, "large", 1},           {parseFontSize, "XXLARGE", 3},
        {parseFontStretch, "ultra-condensed", -4}, {parseFontStretch, "extracondensed", -3},
        {parseFontStretch, "condensed", -2},   {parseFontStretch, "semi-condensed", -1},
        {parseFontStretch, "semiexpanded", 1}, {parseFontStretch, "expanded", 2},
        {parseFontStretch, "extra-expanded", 3}, {parseFontStretch, "UltraExpanded", 4},
        {parseFontStretch, "wide", 0},
        {parseFontStyle, "Oblique", 1},        {parseFontStyle, "italic", 2},
        {parseFontStyle, "slanted", 0},
        {parseFontVariant, "small-caps", 1},   {parseFontVariant, "SmallCaps", 1},
        {parseFontVariant, "caps", 0},
        {parseGravity, "auto", 0},             {parseGravity, "south", 1},
        {parseGravity, "EAST", 2},             {parseGravity, "north", 3},
        {parseGravity, "west", 4},             {parseGravity, "up", 0},
        {parseGravityHint, "strong", 1},       {parseGravityHint, "line", 2},
        {parseGravityHint, "weak", 0},
        {parseUnderline, "single", 1},         {parseUnderline, "Double", 2},
        {parseUnderline, "low", 3},            {parseUnderline, "error", 4},
        {parseUnderline, "wavy", 0},
        {parseFontWeight, "Bold", 700},        {parseFontWeight, "ultralight", 200},
        {parseFontWeight, "light", 300},       {parseFontWeight, "normal", 400},
        {parseFontWeight, "ultrabold", 800},   {parseFontWeight, "HEAVY", 900},
        {parseFontWeight, "555", 600},         {parseFontWeight, "150", 200},
        {parseFontWeight, "abc", 400},         {parseFontWeight, "-5", 100},
        {parseFontWeight, "149", 100},         {parseFontWeight, "340", 380},
        {parseFontWeight, "389", 380},         {parseFontWeight, "390", 400},
        {parseFontWeight, "949", 900},         {parseFontWeight, "950", 1000},
        {parseFontWeight, "1,000", 1000},      {parseFontWeight, "99999999999999", 400},
    };
    for (const auto& c : cases)
    {
        // Names the word in a failure message, where the function pointer would say nothing
        // useful.
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.value, c.parse(c.word));
    }
}
