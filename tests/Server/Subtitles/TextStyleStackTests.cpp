/*
 * Checks TextStyleStack, which keeps pushed attribute sets in order and merges them so that a
 * newer value covers an older one. removeFlags() takes a bit from the newest entry that has it.
 * Entries left empty go away only once they are on top, so depth() can count an empty entry that
 * lies below a filled one. The number of entries is limited, and push() reports by its result
 * whether there was room.
 */
#include "Server/Subtitles/TextStyleStack.h"

#include <gtest/gtest.h>

using namespace Ombrik::Talveen::Subtitles;

namespace {

TextAttributes bold()
{
    TextAttributes attributes;
    attributes.setFontWeight(700, true);
    return attributes;
}

TextAttributes italic()
{
    TextAttributes attributes;
    attributes.setFontStyle(2, true);
    return attributes;
}

TextAttributes boldItalic()
{
    TextAttributes attributes = bold();
    attributes.merge(italic());
    return attributes;
}

} // namespace

TEST(TextStyleStackTest, PushRemoveAndMerge)
{
    const std::uint32_t weight = TextAttributes::FONT_WEIGHT;
    const std::uint32_t style = TextAttributes::FONT_STYLE;
    const struct
    {
        const char* name;
        std::vector<TextAttributes> pushes;
        std::vector<std::uint32_t> removals;
        TextAttributes merged;
        std::size_t depth;
    } cases[] = {
        {"empty stack", {}, {}, TextAttributes(), 0},
        {"newer over older", {bold(), italic()}, {}, boldItalic(), 2},
        {"close the newer", {bold(), italic()}, {style}, bold(), 1},
        // The emptied bold entry lies below italic and stays until italic closes too.
        {"close the older", {bold(), italic()}, {weight}, italic(), 2},
        {"close both", {bold(), italic()}, {weight, style}, TextAttributes(), 0},
        {"one of two equal", {bold(), bold()}, {weight}, bold(), 1},
        {"a bit nobody has", {bold()}, {TextAttributes::UNDERLINE}, bold(), 1},
        {"both bits at once", {bold(), italic()}, {weight | style}, TextAttributes(), 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TextStyleStack stack;
        for (const auto& entry : c.pushes)
            EXPECT_TRUE(stack.push(entry));
        // Reads the merged value before the removals, so that a result kept between calls and not
        // renewed by removeFlags() would fail the comparison below.
        stack.merged();
        for (std::uint32_t mask : c.removals)
            stack.removeFlags(mask);
        EXPECT_EQ(c.merged, stack.merged());
        // The second read must agree with the first: reading does not alter the stack.
        EXPECT_EQ(c.merged, stack.merged());
        EXPECT_EQ(c.depth, stack.depth());
    }
}

TEST(TextStyleStackTest, NewerValueWinsAndOlderReturns)
{
    TextStyleStack stack;
    TextAttributes red;
    red.setForegroundColor(Color(255, 0, 0), true);
    TextAttributes blue;
    blue.setForegroundColor(Color(0, 0, 255), true);
    stack.push(red);
    stack.push(bold());
    // The bold entry on top has no colour, so the red below it shows through.
    EXPECT_EQ(Color(255, 0, 0), stack.merged().getForegroundColor());
    stack.push(blue);
    EXPECT_EQ(Color(0, 0, 255), stack.merged().getForegroundColor());
    // Only blue, the newest entry with a colour, loses it; red still has its own and comes back.
    stack.removeFlags(TextAttributes::FOREGROUND_COLOR);
    EXPECT_EQ(Color(255, 0, 0), stack.merged().getForegroundColor());
    EXPECT_TRUE(stack.merged().hasFlags(TextAttributes::FONT_WEIGHT | TextAttributes::FOREGROUND_COLOR));

    stack.clear();
    EXPECT_EQ(0u, stack.depth());
    EXPECT_EQ(TextAttributes(), stack.merged());
}

TEST(TextStyleStackTest, DepthIsBounded)
{
    TextStyleStack stack;
    for (std::size_t i = 0; i < TextStyleStack::kMaximumDepth; ++i)
        ASSERT_TRUE(stack.push(bold()));
    // A full stack refuses the new entry and does not give up an old one for it, so the merged
    // value below is still plain bold.
    EXPECT_FALSE(stack.push(italic()));
    EXPECT_EQ(TextStyleStack::kMaximumDepth, stack.depth());
    EXPECT_EQ(bold(), stack.merged());
    // Takes the weight from the top entry alone. That entry is then empty and goes away, which
    // frees one place.
    stack.removeFlags(TextAttributes::FONT_WEIGHT);
    EXPECT_TRUE(stack.push(italic()));
}
