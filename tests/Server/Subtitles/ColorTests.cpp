/*
 * Checks how colours are read from hex notation and X11 names, how they are written back, and
 * whether the built-in name table is complete. The first two tests use fixed cases; the last walks
 * the system's rgb.txt, parses its names one by one and then goes through the table by index to
 * check its size and order.
 */
#include "Server/Subtitles/Color.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <cstdio>
#include <string>

using namespace Ombrik::Talveen::Subtitles;

TEST(ColorTest, ParsesHexFormsAndNames)
{
    // The digit count must be 3, 6, 9 or 12. "#123456789" splits into 123, 456 and 789, of which
    // the high bytes 12, 45 and 78 remain; "#abc" doubles its digits to AA, BB and CC.
    const struct
    {
        const char* text;
        bool parses;
        int red, green, blue;
    } cases[] = {
        // Groups of one to four digits, widened by bit replication, the high byte kept.
        {"#abc", true, 0xAA, 0xBB, 0xCC},
        {"#ABCDEF", true, 0xAB, 0xCD, 0xEF},
        {"#F80", true, 255, 136, 0},
        {"#FF8800", true, 255, 136, 0},
        {"#fff", true, 255, 255, 255},
        {"#102030", true, 16, 32, 48},
        {"#123456789", true, 0x12, 0x45, 0x78},
        {"#abcdabcdabcd", true, 0xAB, 0xAB, 0xAB},
        {"#0FFF0FFF0FFF", true, 0x0F, 0x0F, 0x0F},
        {"#abcd", false, 0, 0, 0},
        {"#", false, 0, 0, 0},
        {"#1", false, 0, 0, 0},
        {"#12345", false, 0, 0, 0},
        {"#ggg", false, 0, 0, 0},
        {"#1234567890abc", false, 0, 0, 0},
        {"#12 ", false, 0, 0, 0},
        {"fff", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        // X11 names: letters without case, blanks counting, nothing trimmed.
        {"WHITE", true, 255, 255, 255},
        {"light goldenrod yellow", true, 250, 250, 210},
        {"Alice Blue", true, 240, 248, 255},
        {"ALICEBLUE", true, 240, 248, 255},
        {"gray50", true, 127, 127, 127},
        {"YellowGreen", true, 154, 205, 50},
        {"green", true, 0, 255, 0},
        {"lime", false, 0, 0, 0},
        {" red", false, 0, 0, 0},
        {"red ", false, 0, 0, 0},
        {"DebianRed", false, 0, 0, 0},
        {"nonsense", false, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A start value that no case expects shows whether a failed parse leaves the colour
        // untouched.
        Color color(7, 7, 7);
        EXPECT_EQ(c.parses, color.parse(c.text));
        EXPECT_EQ(c.parses ? Color(c.red, c.green, c.blue) : Color(7, 7, 7), color);
    }
}

TEST(ColorTest, TextFormAndComparison)
{
    EXPECT_EQ("#FF8000", Color(255, 128, 0).toString());
    EXPECT_EQ("#000000", Color().toString());
    EXPECT_EQ("#0A0B0C", Color(10, 11, 12).toString());
    EXPECT_TRUE(Color(1, 2, 3) == Color(1, 2, 3));
    EXPECT_TRUE(Color(1, 2, 3) != Color(1, 2, 4));
    EXPECT_TRUE(Color(1, 2, 3) != Color(0, 2, 3));
}

// The compiled-in table against the X Window System's own list (package x11-common):
// every name with its values, nothing more, sorted for a case-insensitive binary search.
TEST(ColorTest, NamesMatchRgbTxt)
{
    std::ifstream file("/etc/X11/rgb.txt");
    if (!file)
        GTEST_SKIP() << "/etc/X11/rgb.txt is missing (package x11-common)";
    std::size_t names = 0;
    std::string text;
    while (std::getline(file, text))
    {
        int red = 0, green = 0, blue = 0, consumed = 0;
        // %n is not counted in the result, so 3 means all numbers were read. The blank before it
        // skips the separators: for "255 250 250", two tabs and "snow", consumed is 13, where the
        // name begins.
        if (text.empty() || text[0] == '!' || std::sscanf(text.c_str(), " %d %d %d %n", &red, &green, &blue, &consumed) < 3)
            continue;
        std::string name = text.substr(static_cast<std::size_t>(consumed));
        // Trailing blanks have to go, since parse() trims nothing and would refuse the name.
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        // Debian's own addition to the X11 list.
        if (name == "DebianRed")
            continue;
        ++names;
        SCOPED_TRACE(name);
        Color color;
        ASSERT_TRUE(color.parse(name));
        EXPECT_EQ(Color(red, green, blue), color);
    }
    EXPECT_EQ(752u, names);
    // As the file's names were all found above, equal counts leave no room for extra table
    // entries.
    EXPECT_EQ(names, Color::nameCount());
    Color ignored;
    // Neighbours must be strictly ascending, which also rules out two entries that differ in case
    // alone.
    for (std::size_t i = 1; i < Color::nameCount(); ++i)
        EXPECT_LT(g_ascii_strcasecmp(Color::nameAt(i - 1, ignored), Color::nameAt(i, ignored)), 0) << i;
    // The index just past the end gives null instead of an entry.
    EXPECT_EQ(nullptr, Color::nameAt(Color::nameCount(), ignored));
}
