/*
 * Tests the limits that BoundedJsonReader puts on JSON text. withinBounds() takes its limits as
 * arguments, so short rows can check the counting itself. parse() applies the class's own
 * constants and must leave the root null whenever it refuses. Both take the text as a begin and an
 * end pointer.
 */
#include "Server/Foundation/BoundedJsonReader.h"

#include <gtest/gtest.h>

#include <string>

using Ombrik::Foundation::BoundedJsonReader;

namespace {

bool within(const std::string& text, std::size_t maxValues, std::size_t maxDepth)
{
    return BoundedJsonReader::withinBounds(text.data(), text.data() + text.size(), maxValues, maxDepth);
}

bool parse(const std::string& text, Json::Value& root)
{
    return BoundedJsonReader::parse(text.data(), text.data() + text.size(), root);
}

std::string nested(std::size_t depth)
{
    // For example, a depth of 2 gives "[[]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(BoundedJsonReaderTest, CountsValuesAndDepthOutsideStringsOnly)
{
    // A container counts as one value and so does each element: [1,2,3] makes 4 values at depth 1.
    // Member names do not count, so {"a":1,"b":[2]} also makes 4: the object, 1, the array and 2.
    // A lone scalar is one value at depth 0. Pairs of rows with the limit one apart pin down the
    // exact bound.
    const struct
    {
        const char* name;
        std::string text;
        std::size_t maxValues;
        std::size_t maxDepth;
        bool within;
    } rows[] = {
        {"scalar", "5", 1, 0, true},
        {"array of three at the bound", "[1,2,3]", 4, 1, true},
        {"array of three past the bound", "[1,2,3]", 3, 1, false},
        {"object of two members", R"({"a":1,"b":[2]})", 4, 2, true},
        {"object past the value bound", R"({"a":1,"b":[2]})", 3, 2, false},
        {"nesting at the bound", nested(3), 10, 3, true},
        {"nesting past the bound", nested(4), 10, 3, false},
        {"siblings do not add depth", "[[],[],[]]", 10, 2, true},
        {"brackets and commas in a string", R"(["[,{,],}"])", 2, 1, true},
        {"escaped quotation mark keeps the string open", R"(["\",[,[,["])", 2, 1, true},
        {"escaped backslash closes the string", R"(["\\",[,[])", 2, 2, false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(within(row.text, row.maxValues, row.maxDepth), row.within);
    }
}

TEST(BoundedJsonReaderTest, RefusesWhatLiesPastTheBoundsAsMalformed)
{
    // The array and its zeros: kMaxValues values.
    std::string manyZeros = "[0";
    // "[0" already holds two values, the array and its first zero, so the count starts at 2. With
    // a bound of 5 the loop would add three zeros, giving the array and four zeros.
    for (std::size_t i = 2; i < BoundedJsonReader::kMaxValues; ++i)
        manyZeros += ",0";
    const std::string atBound = manyZeros + "]";
    const std::string pastBound = manyZeros + ",0]";

    const struct
    {
        const char* name;
        std::string text;
        bool parses;
    } rows[] = {
        {"object", R"({"method": "x", "params": [1, "two", {"three": 3}]})", true},
        {"comment", "// note\n{\"a\": 1}", true},
        {"not JSON", "abc", false},
        {"empty", "", false},
        {"unfinished", R"({"a": [1, 2)", false},
        {"values at the bound", atBound, true},
        {"values past the bound", pastBound, false},
        {"nesting at the bound", nested(BoundedJsonReader::kMaxDepth), true},
        {"nesting past the bound", nested(BoundedJsonReader::kMaxDepth + 1), false},
        {"unfinished nesting past the bound", std::string(100000, '['), false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Starts as an object, so that a null root after a refusal shows that parse() cleared it
        // and did not merely leave it alone.
        Json::Value root(Json::objectValue);
        EXPECT_EQ(parse(row.text, root), row.parses);
        if (!row.parses)
        {
            EXPECT_TRUE(root.isNull());
        }
    }
}
