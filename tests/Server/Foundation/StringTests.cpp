#include "Server/Foundation/BasicStringList.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/WideString.h"

#include <Poco/UTF8String.h>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using Ombrik::Foundation::BasicStringList;
using Ombrik::Foundation::String;
using Ombrik::Foundation::WideString;

namespace {

// Turns the split result into standard strings, which the tests can compare with a braced list and
// GoogleTest can print when they differ.
std::vector<std::string> parts(const String& text, char separator, int maxParts = -1, int flags = 0)
{
    BasicStringList<String> list(text.split(separator, maxParts, flags));
    std::vector<std::string> result;
    for (const String& part : list) {
        result.push_back(part.str());
    }
    return result;
}

} // namespace

TEST(String, ConstructionAndEquality)
{
    EXPECT_TRUE(String("").isEmpty());
    // The cast picks the const char* constructor; a null pointer counts as empty text.
    EXPECT_TRUE(String(static_cast<const char*>(nullptr)).isEmpty());
    EXPECT_EQ(String("abc"), String(std::string("abc")));
    EXPECT_EQ(String("abc"), "abc");
    EXPECT_NE(String("abc"), String("abd"));
    // B is 0x42 and a is 0x61, so upper case sorts first.
    EXPECT_LT(String("B"), String("a")); // byte order
    EXPECT_EQ(String("ab") + "cd", String("abcd"));
    EXPECT_EQ(String("ab") + String("cd"), String("abcd"));
    String appended("x");
    appended += "y";
    EXPECT_EQ(appended, "xy");
    String self("same");
    String& ref = self;
    // Assigning a string to itself through a reference must leave its text intact.
    self = ref;
    EXPECT_EQ(self, "same");
}

TEST(String, Split)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        int maxParts;
        int flags;
        V expected;
    };
    // Empty text has no parts, but a separator at either end yields an empty part there. With a
    // limit the last part keeps the rest unsplit, so "a,b,c" with 2 gives "a" and "b,c"; 0 and -1
    // both mean no limit. Skipped empty parts do not use up the limit: ",,a,b,c" with 3 still
    // gives three parts. Trimming comes before the empty check, so with both flags " , ,a" leaves
    // only "a".
    const Case cases[] = {
        {"", -1, 0, {}},
        {"a,", -1, 0, {"a", ""}},
        {",", -1, 0, {"", ""}},
        {"abc", -1, 0, {"abc"}},
        {"a,b,c", 2, 0, {"a", "b,c"}},
        {"a,,b", -1, String::kSplitSkipEmpty, {"a", "b"}},
        {" a , b ", -1, String::kSplitTrim, {"a", "b"}},
        {"abc", 1, 0, {"abc"}},
        {"a,b,c", 1, 0, {"a,b,c"}},
        {"a,b,c", 0, 0, {"a", "b", "c"}},
        {",12", -1, 0, {"", "12"}},
        {" , ,a", -1, String::kSplitTrim | String::kSplitSkipEmpty, {"a"}},
        {",,a,b,c", 3, String::kSplitSkipEmpty, {"a", "b", "c"}},
        {"a,b,", 3, 0, {"a", "b", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parts(c.text, ',', c.maxParts, c.flags), c.expected)
            << "text '" << c.text << "' max " << c.maxParts << " flags " << c.flags;
    }
    EXPECT_EQ(parts("7/", '/'), (V{"7", ""}));
}

TEST(String, Trim)
{
    struct Case {
        const char* text;
        const char* left;
        const char* right;
        const char* both;
    };
    // Tab, line feed, vertical tab, form feed, carriage return and space are trimmed. Text made
    // only of these becomes empty whichever side is trimmed.
    const Case cases[] = {
        {"\t\r\nx\v\f", "x\v\f", "\t\r\nx", "x"},
        {" ", "", "", ""},
        {" \t\n\v\f\r", "", "", ""},
        {"a ", "a ", "a", "a"},
        {"", "", "", ""},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}, // no-break space stays
    };
    for (const Case& c : cases) {
        const String text(c.text);
        EXPECT_EQ(text.trimLeft(), c.left);
        EXPECT_EQ(text.trimRight(), c.right);
        EXPECT_EQ(text.trim(), c.both);
        EXPECT_EQ(text, c.text); // the receiver is unchanged
    }
}

TEST(String, ToBool)
{
    for (const char* text : {"", "0", "no", "No", "NO", "false", "FALSE", "False"}) {
        EXPECT_FALSE(String(text).toBool()) << text;
    }
    // The text is neither trimmed nor read as a number, so " 0", "00" and "0.0" are true, and
    // "off" has no special meaning.
    for (const char* text : {"off", "1", "00", "0.0", " 0", "yes", "true", "nope"}) {
        EXPECT_TRUE(String(text).toBool()) << text;
    }
}

TEST(String, Parsing)
{
    // The argument is the default, returned for empty, blank or non-numeric text.
    EXPECT_EQ(String("").toInt(7), 7);
    EXPECT_EQ(String("   ").toInt(7), 7);
    EXPECT_EQ(String("abc").toInt(7), 7);
    // Commas are accepted as thousands separators.
    EXPECT_EQ(String("1,234").toInt(0), 1234);
    EXPECT_EQ(String(" -42").toInt(0), -42);
    // A minus sign is refused for an unsigned result, giving the default instead of a wrapped
    // value.
    EXPECT_EQ(String("-1").toUInt(5u), 5u);
    EXPECT_EQ(String("4000000000").toUInt(0u), 4000000000u);
    EXPECT_EQ(String("9,000,000,000").toInt64(0), 9000000000LL);
    EXPECT_EQ(String("").toInt64(-3), -3);
    EXPECT_DOUBLE_EQ(String("1,234.5").toDouble(0), 1234.5);
    EXPECT_DOUBLE_EQ(String("").toDouble(2.5), 2.5);
    EXPECT_TRUE(std::isnan(String("abc").toDouble(2.5))); // Poco's float parser yields NaN
    EXPECT_EQ(String("0x1F").hexToUInt(0), 31u);
    EXPECT_EQ(String("0X1f").hexToUInt(0), 31u);
    EXPECT_EQ(String("1f").hexToUInt(0), 31u);
    // A prefix with no digits after it is not a number, so the default comes back; the prefix
    // itself is optional.
    EXPECT_EQ(String("0x").hexToUInt(9), 9u);
    EXPECT_EQ(String("").hexToUInt(9), 9u);
    // Ten hex digits make 40 bits, more than the 32-bit parser could return.
    EXPECT_EQ(String("FFFFFFFFFF").hexToUInt64(0), 0xFFFFFFFFFFULL);
    EXPECT_EQ(String("xyz").hexToUInt64(4), 4u);
}

TEST(String, NumberText)
{
    struct Case {
        String actual;
        const char* expected;
    };
    // For integers the second argument is a minimum width, filled with zeros by the hex and
    // zero-padded forms and with spaces by fromNumber. For floating point, two arguments mean
    // value and precision, three mean value, width and precision: 2.5, 6, 2 gives "2.50" after two
    // spaces. Negative hex shows the two's complement at the width of its type, so -1L expects a
    // 64-bit long. An unsigned char is printed as a number, not as a character.
    const Case cases[] = {
        {String::fromNumberHex(255), "FF"},
        {String::fromNumberHex(10, 2), "0A"},
        {String::fromNumberHex(static_cast<unsigned char>(7), 2), "07"},
        {String::fromNumberZeroPadded(7, 3), "007"},
        {String::fromNumber(7, 3), "  7"},
        {String::fromNumberHex(-1), "FFFFFFFF"},
        {String::fromNumberHex(-1L), "FFFFFFFFFFFFFFFF"},
        {String::fromNumber(-12345), "-12345"},
        {String::fromNumber(1234567u), "1234567"},
        {String::fromNumber(9000000000LL), "9000000000"},
        {String::fromNumber(18446744073709551615ULL), "18446744073709551615"},
        {String::fromNumber(0.1), "0.1"},
        {String::fromNumber(0.1f), "0.1"},
        {String::fromNumber(2.5, 3), "2.500"},
        {String::fromNumber(2.5f, 1), "2.5"},
        {String::fromNumber(2.5, 6, 2), "  2.50"},
        {String::fromPointer(reinterpret_cast<const void*>(0xABC)), "00000ABC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(String, Queries)
{
    const String text("hello world");
    EXPECT_TRUE(text.contains("lo w"));
    EXPECT_FALSE(text.contains("xyz"));
    EXPECT_TRUE(text.startsWith(""));
    EXPECT_TRUE(text.startsWith("hell"));
    EXPECT_FALSE(text.startsWith("world"));
    EXPECT_TRUE(text.endsWith(""));
    EXPECT_TRUE(text.endsWith("world"));
    EXPECT_FALSE(text.endsWith("hello"));
    // The suffix is longer than the text, so the answer is false and nothing before the start may
    // be read.
    EXPECT_FALSE(String("ab").endsWith("xab"));
    // "ab" also occurs at 0, so a check that stops at the first occurrence would fail here.
    EXPECT_TRUE(String("abab").endsWith("ab"));
    EXPECT_EQ(text.findFirstOf("ow"), 4u);
    // The search starts at 5, past the o at 4, and finds the w at 6.
    EXPECT_EQ(text.findFirstOf("ow", 5), 6u);
    // An empty set of characters matches nothing, unlike the empty prefix and suffix above.
    EXPECT_EQ(text.findFirstOf(""), String::npos);
    EXPECT_EQ(text.findFirstOf("xyz"), String::npos);
    EXPECT_EQ(text.rfind('o'), 7u);
    EXPECT_EQ(text.rfind("l"), 9u);
    EXPECT_EQ(text.rfind('z'), String::npos);
    EXPECT_EQ(text.substr(6), "world");
    EXPECT_EQ(text.substr(6, 100), "world");
    // The text has 11 bytes. Starting exactly at the end gives empty text, and starting at 12
    // throws.
    EXPECT_EQ(text.substr(11), "");
    try {
        (void)text.substr(12);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid string position");
    }
}

TEST(String, ReplaceAll)
{
    String text("aba");
    // Inserted text is not searched again, otherwise replacing "a" with "aa" would never finish.
    text.replaceAll("a", "aa");
    EXPECT_EQ(text, "aabaa");
    String unchanged("abc");
    // An empty search text would match everywhere, so the call changes nothing.
    unchanged.replaceAll("", "x");
    EXPECT_EQ(unchanged, "abc");
    String shrink("a--b--c");
    shrink.replaceAll("--", "-");
    EXPECT_EQ(shrink, "a-b-c");
    String replaced("hello");
    // Replaces three bytes from position 1: h, then ipp in place of ell, then o.
    replaced.replace(1, 3, "ipp");
    EXPECT_EQ(replaced, "hippo");
}

TEST(String, UnicodeCase)
{
    const String upperUmlaut("\xC3\x84"); // Ä
    const String lowerUmlaut("\xC3\xA4"); // ä
    EXPECT_EQ(upperUmlaut.compareIgnoreCase(lowerUmlaut), 0);
    EXPECT_EQ(upperUmlaut.compareIgnoreCase("\xC3\xA4"), 0);
    EXPECT_EQ(upperUmlaut.compareIgnoreCase(std::string("\xC3\xA4")), 0);
    EXPECT_EQ(upperUmlaut.toLowerCase(), lowerUmlaut);
    EXPECT_EQ(lowerUmlaut.toUpperCase(), upperUmlaut);
    // The Ascii variants change only ASCII letters and leave the bytes of other characters alone.
    EXPECT_EQ(upperUmlaut.toLowerCaseAscii(), upperUmlaut);
    EXPECT_EQ(String("MiXed \xC3\x84").toLowerCaseAscii(), "mixed \xC3\x84");
    EXPECT_EQ(String("MiXed").toUpperCaseAscii(), "MIXED");
    // Case is folded before ordering; by plain bytes the lower-case a would come after the B.
    EXPECT_LT(String("apple").compareIgnoreCase("BANANA"), 0);
    EXPECT_GT(String("cherry").compareIgnoreCase("BANANA"), 0);
    EXPECT_EQ(String("xxABCxx").compareIgnoreCase(2, 3, "abc"), 0);
    // Each side has its own start and length, so ABC is compared with the abc between the dashes.
    EXPECT_EQ(String("xxABCxx").compareIgnoreCase(2, 3, String("--abc--"), 2, 3), 0);
}

TEST(String, CaseOfAsciiTextAsUnicodeHasIt)
{
    // All-ASCII texts take a path of their own; it must give what the Unicode mapping gives.
    std::string ascii;
    // Covers each ASCII character except zero. Of the three texts below, only the last contains a
    // character outside ASCII.
    for (int c = 1; c < 0x80; ++c)
        ascii += static_cast<char>(c);
    for (const std::string& text : {ascii, std::string("Film-01 The.MKV"), std::string("MiXed \xC3\x84 End")}) {
        EXPECT_EQ(String(text).toLowerCase().str(), Poco::UTF8::toLower(text));
        EXPECT_EQ(String(text).toUpperCase().str(), Poco::UTF8::toUpper(text));
    }
}

TEST(WideString, Utf16RoundTrip)
{
    const String utf8("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xB5"); // a ä € 🎵
    const WideString wide(utf8);
    // U+1F3B5 less 0x10000 is 0xF3B5; its upper bits 0x3C give D83C and its lower ten bits 0x3B5
    // give DFB5. The outer parentheses keep the macro from splitting its arguments at the commas
    // in the braces.
    EXPECT_EQ(wide.str(), (std::u16string{u'a', u'\u00E4', u'\u20AC', 0xD83C, 0xDFB5}));
    EXPECT_EQ(wide.toString(), utf8);
    EXPECT_EQ(WideString(u"x\u00E4").toString(), "x\xC3\xA4");
    // Only the first two bytes of the C string are taken.
    EXPECT_EQ(WideString("abc", 2).toString(), "ab");
    EXPECT_TRUE(WideString("").isEmpty());
    EXPECT_TRUE(WideString(u"ab").endsWith(u"b"));
}
