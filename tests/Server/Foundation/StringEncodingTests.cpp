/*
 * Checks how text in other encodings becomes UTF-8, from memory through fromEncoding and from disk
 * through fromFile, and how such text is normalized, escaped and unescaped. The expected values
 * are written as raw UTF-8 bytes, so they do not depend on the encoding of the source file. The
 * disk tests build their input by writing UTF-8 to a temporary folder and running the iconv
 * program on it, which must therefore be installed. Conversion problems show up as dropped
 * characters or empty text rather than exceptions, whereas escape() throws on invalid UTF-8.
 */
#include "Server/Foundation/String.h"
#include "Server/Foundation/UTF8Exception.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using Ombrik::Foundation::String;

namespace {

void writeAll(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // iconv or fromFile opens the path. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << bytes;
}

String decode(const std::string& bytes, const char* encoding)
{
    // The size is passed along because UTF-16 input contains zero bytes, which would end a C
    // string early.
    return String::fromEncoding(bytes.data(), bytes.size(), String(encoding));
}

// A fixture of UTF-8 text converted by the iconv program.
class StringEncodingFiles : public ::testing::Test
{
protected:
    // A Poco::TemporaryFile starts as just a unique name, so the directory has to be made before
    // anything is written below it. Its destructor removes the folder with its contents after each
    // test.
    void SetUp() override { _folder.createDirectories(); }

    std::string folder() const { return _folder.path(); }

    // The UTF-8 text in that encoding, as the iconv program writes it; empty when it fails.
    std::string fixture(const std::string& utf8, const std::string& encoding, const std::string& name)
    {
        const std::string source = folder() + "/" + name + ".utf8";
        const std::string target = folder() + "/" + name;
        writeAll(source, utf8);
        // The quotes keep paths with spaces in one piece for the shell, and the redirection puts
        // the converted bytes into the target file.
        const std::string command = "iconv -f UTF-8 -t " + encoding + " '" + source + "' > '" + target + "'";
        if (std::system(command.c_str()) != 0)
            return std::string();
        // The caller gets the path of the converted file, not its contents.
        return target;
    }

private:
    Poco::TemporaryFile _folder;
};

} // namespace

TEST(StringEncodingTest, ResolvesByteOrderNames)
{
    struct Case { std::string bytes; const char* declared; const char* resolved; };
    // Plain UTF-16 and UTF-32 follow a byte-order mark and fall back to big-endian, while the NE
    // names fall back to little-endian. A single FF is too short to be a mark, so it gives the
    // fallback. Other names just come back in upper case, even when the bytes begin with a mark.
    // The UTF-32 marks need an explicit length of 4 because they contain zero bytes.
    const std::vector<Case> cases = {
        {"\xFF\xFE", "UTF-16", "UTF-16LE"},
        {"\xFF\xFE", "utf-16", "UTF-16LE"},
        {"ab", "UTF-16", "UTF-16BE"},
        {"\xFE\xFF", "UTF-16", "UTF-16BE"},
        {"\xFF", "UTF-16", "UTF-16BE"},
        {"ab", "UTF-16NE", "UTF-16LE"},
        {"\xFF\xFE", "UTF-16NE", "UTF-16LE"},
        {"\xFE\xFF", "UTF-16NE", "UTF-16BE"},
        {std::string("\xFF\xFE\0\0", 4), "UTF-32", "UTF-32LE"},
        {"\xFF", "UTF-32", "UTF-32BE"},
        {std::string("\0\0\xFE\xFF", 4), "UTF-32NE", "UTF-32BE"},
        {std::string("\xFF\xFE\0\0", 4), "UTF-32NE", "UTF-32LE"},
        {"", "utf-32ne", "UTF-32LE"},
        {"\xFF\xFE", "shift_jis", "SHIFT_JIS"},
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::resolveEncoding(c.bytes.data(), c.bytes.size(), String(c.declared)), String(c.resolved))
            << c.declared;
}

TEST(StringEncodingTest, Utf8PassesThroughWithoutItsByteOrderMark)
{
    // The literal is split because a hex escape takes as many hex digits as follow, and A would be
    // read as one of them.
    EXPECT_EQ(decode("\xEF\xBB\xBF" "A", "utf-8"), String("A"));
    // Two of the mark's three bytes do not make a mark, so they stay in the text.
    EXPECT_EQ(decode("\xEF\xBB", "UTF-8"), String("\xEF\xBB"));
    EXPECT_EQ(decode("\xEF\xBB\xBF", "UTF-8"), String(""));
    // Not validated: bytes stay as they are.
    EXPECT_EQ(decode("a\xFF" "b", "UTF-8"), String("a\xFF" "b"));
}

TEST(StringEncodingTest, UnknownEncodingGivesEmptyText)
{
    // An encoding name that is not known gives empty text and no exception.
    EXPECT_TRUE(decode("abc", "NO-SUCH-ENCODING-42").isEmpty());
}

// In the surrogate case the little-endian units are 0041, D800 and 0042; the middle one has no
// partner and disappears, leaving AB. In the last case the third byte is half a unit, so the text
// ends after A.
TEST(StringEncodingTest, InvalidInputIsDroppedAndATruncatedEndStopsTheText)
{
    // 0x80 and 0xA0 are not Shift_JIS lead bytes; 82 A0 is HIRAGANA A.
    EXPECT_EQ(decode("\x82\xA0\x80" "A\xA0" "B", "SHIFT_JIS"), String("\xE3\x81\x82" "AB"));
    // A lone surrogate is dropped.
    EXPECT_EQ(decode(std::string("A\0\x00\xD8" "B\0", 6), "UTF-16LE"), String("AB"));
    // The last byte of a UTF-16 unit is missing.
    EXPECT_EQ(decode(std::string("A\0B", 3), "UTF-16LE"), String("A"));
}

TEST(StringEncodingTest, LongTextConvertsInSeveralChunks)
{
    std::string latin1;
    std::string utf8;
    // Each round adds two Latin-1 bytes and the three UTF-8 bytes they turn into, so 100,000 bytes
    // go in and 150,000 must come out. A character lost or doubled at a chunk border would change
    // the result.
    for (int i = 0; i < 50000; ++i) {
        latin1 += "\xE9" "a";
        utf8 += "\xC3\xA9" "a";
    }
    const String text = decode(latin1, "ISO-8859-1");
    EXPECT_EQ(text.length(), 150000u);
    EXPECT_EQ(text.str(), utf8);
}

TEST_F(StringEncodingFiles, ReadsFilesMadeByIconv)
{
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\xAD\x97\xE5\xB9\x95";
    // Holds characters of one, two, three and four UTF-8 bytes; the last one needs a surrogate
    // pair in UTF-16.
    const std::string mixed = "na\xC3\xAFve caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC";
    const std::string bom = "\xEF\xBB\xBF";
    // iconvName is the encoding the file is really written in, declared is what fromFile is told.
    // They differ where the byte order has to be found from the mark or from the fallback.
    struct Case { std::string text; std::string iconvName; std::string declared; std::string expected; };
    const std::vector<Case> cases = {
        {mixed, "UTF-8", "UTF-8", mixed},
        {mixed, "UTF-16LE", "UTF-16LE", mixed},
        {mixed, "UTF-16BE", "UTF-16BE", mixed},
        {mixed, "UTF-32LE", "UTF-32LE", mixed},
        // The byte-order mark decides the order and stays in the text as U+FEFF.
        {bom + mixed, "UTF-16LE", "UTF-16", bom + mixed},
        {bom + mixed, "UTF-16BE", "UTF-16", bom + mixed},
        {mixed, "UTF-16BE", "UTF-16", mixed},
        {cyrillic, "CP1251", "cp1251", cyrillic},
        {cyrillic, "ISO-8859-5", "ISO-8859-5", cyrillic},
        {"gr\xC3\xBC\xC3\x9F", "ISO-8859-1", "iso-8859-1", "gr\xC3\xBC\xC3\x9F"},
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "ISO-8859-2", "ISO-8859-2", "\xC5\x81\xC3\xB3" "d\xC5\xBA"},
        {japanese, "SHIFT_JIS", "Shift_JIS", japanese},
    };
    int index = 0;
    for (const Case& c : cases) {
        // The running index gives each case files of its own: f0, f1 and so on.
        const std::string path = fixture(c.text, c.iconvName, "f" + std::to_string(index++));
        // Stops the test here, since without a converted file the comparison below would say
        // nothing about fromFile.
        ASSERT_FALSE(path.empty()) << "iconv failed for " << c.iconvName;
        EXPECT_EQ(String::fromFile(String(path), String(c.declared), -1).str(), c.expected) << c.iconvName;
    }

    // A file with the UTF-8 mark reads without it.
    writeAll(folder() + "/bom.txt", bom + mixed);
    EXPECT_EQ(String::fromFile(String(folder() + "/bom.txt"), String("UTF-8")).str(), mixed);
}

TEST_F(StringEncodingFiles, LimitsAndMissingFiles)
{
    writeAll(folder() + "/long.txt", "abcdefgh");
    EXPECT_EQ(String::fromFile(String(folder() + "/long.txt"), String("UTF-8"), 4), String("abcd"));
    EXPECT_EQ(String::fromFile(String(folder() + "/long.txt"), String("UTF-8"), 100), String("abcdefgh"));
    // A limit of 0 means no text at all; it is -1 that reads everything.
    EXPECT_EQ(String::fromFile(String(folder() + "/long.txt"), String("UTF-8"), 0), String(""));
    EXPECT_TRUE(String::fromFile(String(folder() + "/missing.txt"), String("UTF-8")).isEmpty());
    // A path below a regular file cannot exist, and the next line tries the folder itself. Both
    // give empty text, just like a missing file.
    EXPECT_TRUE(String::fromFile(String(folder() + "/long.txt/below"), String("UTF-8")).isEmpty());
    EXPECT_TRUE(String::fromFile(String(folder()), String("UTF-8")).isEmpty());
}

TEST(StringEncodingTest, Normalize)
{
    // The letter e followed by the combining acute accent U+0301, two code points that form C
    // joins into the single U+00E9 below.
    const String decomposed("e\xCC\x81");
    const String composed("\xC3\xA9");
    EXPECT_EQ(decomposed.normalize(Ombrik::Foundation::eNormalizationFormC), composed);
    EXPECT_EQ(composed.normalize(Ombrik::Foundation::eNormalizationFormD), decomposed);
    // U+FB01 is the fi ligature. The compatibility forms KC and KD split it into two letters,
    // while form C leaves it whole.
    EXPECT_EQ(String("\xEF\xAC\x81").normalize(Ombrik::Foundation::eNormalizationFormKC), String("fi"));
    EXPECT_EQ(String("\xEF\xAC\x81").normalize(Ombrik::Foundation::eNormalizationFormC), String("\xEF\xAC\x81"));
    EXPECT_EQ(String("\xEF\xAC\x81").normalize(Ombrik::Foundation::eNormalizationFormKD), String("fi"));
    // Not UTF-8: unchanged.
    EXPECT_EQ(String("e\xFF").normalize(Ombrik::Foundation::eNormalizationFormC), String("e\xFF"));
}

TEST(StringEncodingTest, Unescape)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\u00e9", "\xC3\xA9"},
        {"\\x41", "A"},
        {"\\q", "q"},
        {"\\\\ \\\"", "\\ \""},
        {"a\\nb\\tc\\r\\b\\f\\v\\a", "a\nb\tc\r\b\f\v\a"},
        {"\\101\\1012", "AA2"},
        {"\\x", "x"},
        {"\\u", "u"},
        {"\\U0001F3AC", "\xF0\x9F\x8E\xAC"},
        {"\\U00110000!", "!"},
        {"ab\\x00cd", "ab"},
        {"caf\xC3\xA9\\\xC3\xA9", "caf\xC3\xA9\xC3\xA9"},
        {"end\\", "end\\"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(String(input).unescape().str(), expected) << input;
}

TEST(StringEncodingTest, Escape)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\a\b\t\n\v\f\rz", "a\\a\\b\\t\\n\\v\\f\\rz"},
        {"back\\slash \"q\"", "back\\\\slash \"q\""},
        {std::string("\x01\x1F\x7F", 3), "\\x1\\x1F\\x7F"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\\u00E9 \\u20AC"},
        {"\xF0\x9F\x8E\xAC", "\\U0001F3AC"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(String(input).escape(false).str(), expected) << input;
        // Unescaping the result must give back the input, so the two methods have to change
        // together.
        EXPECT_EQ(String(expected).unescape().str(), input) << expected;
    }
    // Quotes are escaped only when the argument is true; the table above runs with false and keeps
    // them.
    EXPECT_EQ(String("say \"hi\"").escape(true), String("say \\\"hi\\\""));
    EXPECT_THROW(String("a\xFF").escape(false), Ombrik::Foundation::UTF8::InvalidUTF8Exception);
}

TEST(StringEncodingTest, AppendCodePoint)
{
    String text("a");
    // The three calls add two, three and four bytes.
    text.appendCodePoint(0xE9);
    text.appendCodePoint(0x20AC);
    text.appendCodePoint(0x1F3AC);
    EXPECT_EQ(text, String("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"));
}
