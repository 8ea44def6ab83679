/*
 * Checks the JSON text form of item ids: its exact bytes, reading it back, and the behaviour on
 * input that is malformed in either direction. Serializing normally escapes down to printable
 * ASCII, but falls back to unescaped output with a warning when a string is not valid UTF-8.
 * Reading returns a default id when the text cannot be used. A warning sink shared by the tests
 * collects the log lines, and taking them empties it, so each check sees only what was logged
 * since the last one.
 */
#include "Server/Core/Model/ItemId.h"

#include "tests/support/Logging/WarningSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::String;
using Ombrik::TestSupport::WarningSink;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::Talveen::Model::Value;

namespace {

WarningSink& warnings()
{
    return Ombrik::TestSupport::warningsOf("core.itemId");
}

// Share is set before RelativePath, yet the expected texts list RelativePath first, because
// properties are written in key order and not in order of insertion.
ItemId fileId(const char* share, const std::string& relativePath)
{
    ItemId id("FileSystemLoader", "abc");
    (*id.getPropertyMap())["Share"] = Value(share);
    (*id.getPropertyMap())["RelativePath"] = Value(String(relativePath));
    return id;
}

} // namespace

// Raw literals keep the backslashes, so the expected text contains the escapes themselves. The
// plus sign is escaped although JSON does not ask for it, while the slash and tilde stay as they
// are. A character above U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
// upper ten bits give D83D and lower ten bits DE00.
TEST(ItemIdTest, StringFormIsByteExact)
{
    WarningSink& sink = warnings();
    const struct
    {
        ItemId id;
        std::string text;
    } cases[] = {
        {fileId("abc", "a+b"),
         R"({"loaderId":"FileSystemLoader","properties":{"RelativePath":"a\u002Bb","Share":"abc"},"serverId":"abc"})"},
        {ItemId(), R"({"loaderId":"","properties":null,"serverId":""})"},
        {fileId("s", "caf\xC3\xA9"),
         R"({"loaderId":"FileSystemLoader","properties":{"RelativePath":"caf\u00E9","Share":"s"},"serverId":"abc"})"},
        {fileId("s", "\xF0\x9F\x98\x80"),
         R"({"loaderId":"FileSystemLoader","properties":{"RelativePath":"\uD83D\uDE00","Share":"s"},"serverId":"abc"})"},
        {fileId("s", "a\tb\x7F\x01\"\\/~"),
         R"({"loaderId":"FileSystemLoader","properties":{"RelativePath":"a\tb\u007F\u0001\"\\/~","Share":"s"},"serverId":"abc"})"},
        {fileId("s", "\xE2\x82\xAC\xEF\xBF\xBF\xC2\x80"),
         R"({"loaderId":"FileSystemLoader","properties":{"RelativePath":"\u20AC\uFFFF\u0080","Share":"s"},"serverId":"abc"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.id.serialize().str(), c.text);
    EXPECT_TRUE(sink.take().empty());
}

TEST(ItemIdTest, StringFormReadsBackToAnEqualId)
{
    WarningSink& sink = warnings();
    // The loader and server ids hold a plus sign and an accented letter, so escaping is tested
    // outside the properties as well.
    ItemId rich("Loader+1", "server \xC3\xA9");
    auto& properties = *rich.getPropertyMap();
    properties["Text"] = Value("line\nnext \xF0\x9F\x98\x80 + \xE4\xB8\xAD");
    properties["Number"] = Value(0.1);
    properties["Whole"] = Value(42);
    properties["Flag"] = Value(true);
    properties["Nothing"] = Value();
    properties["Ratio"] = Value(std::int64_t(1), std::int64_t(3));
    // Poco timestamps count microseconds, hence the factor of a million on a value in seconds.
    properties["When"] = Value(Poco::Timestamp(1700000000LL * 1000000));
    properties["Bytes"] = Value(Buffer::fromHex(std::string(120, 'A')), "image/jpeg");

    for (const ItemId& id : {rich, fileId("abc", "a+b"), fileId("s", "\xF0\x9F\x98\x80"), ItemId()})
    {
        const String text = id.serialize();
        for (unsigned char c : text.str())
            ASSERT_TRUE(c >= 0x20 && c <= 0x7E && c != '+') << text.str();
        // The result is compared as an id and again as text, so a value that changes its written
        // form on the way fails even if the ids count as equal.
        const ItemId back = ItemId::deserialize(text);
        EXPECT_TRUE(back == id) << text.str();
        EXPECT_EQ(back.serialize().str(), text.str());
    }
    EXPECT_TRUE(sink.take().empty());
}

TEST(ItemIdTest, InvalidUtf8IsWrittenUnescapedWithOneWarning)
{
    WarningSink& sink = warnings();
    // The error depends on how far decoding gets. ED A0 80 has the shape of a three-byte sequence
    // and decodes to U+D800, and F4 90 80 80 decodes to U+110000, so both are reported as bad code
    // points and not as bad encoding.
    const struct
    {
        std::string bytes;
        const char* error;
    } cases[] = {
        {"\xFF", "Invalid UTF-8"},
        {"\xC0\xAF", "Invalid UTF-8"},          // overlong "/"
        {"\xED\xA0\x80", "Invalid code point"},  // a surrogate
        {"\xF4\x90\x80\x80", "Invalid code point"},  // above U+10FFFF
        {"\xE2\x82", "Invalid UTF-8"},          // cut short by the closing quotation mark
    };
    for (const auto& c : cases)
    {
        ItemId id("L+", "s");
        (*id.getPropertyMap())["P"] = Value(String(c.bytes));
        // The plus sign in the loader id is left bare too, which shows that one bad string turns
        // off escaping for the whole text.
        EXPECT_EQ(id.serialize().str(), R"({"loaderId":"L+","properties":{"P":")" + c.bytes + R"("},"serverId":"s"})");
        EXPECT_EQ(sink.take(), std::vector<std::string>{std::string("UTF8 Problem when serializing ItemId: ") + c.error});
    }
}

TEST(ItemIdTest, UnreadableTextGivesTheEmptyId)
{
    WarningSink& sink = warnings();
    // Text that is not JSON, and a plain null, give the empty id silently. Valid JSON of the wrong
    // shape gives it with one warning. Reading is all or nothing: in the last row the loader id is
    // fine, but the empty timestamp discards it as well.
    const struct
    {
        const char* text;
        bool warns;
    } cases[] = {
        {"", false},
        {"{", false},
        {"plain words", false},
        {"null", false},
        {"[]", true},
        {"5", true},
        {R"({"loaderId": [1], "serverId": "s"})", true},
        {R"({"loaderId": "L", "properties": "not an object"})", true},
        {R"({"loaderId": "L", "properties": {"When": {"__type__": "timestamp", "value": ""}}})", true},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(ItemId::deserialize(c.text) == ItemId()) << c.text;
        const std::vector<std::string> lines = sink.take();
        // This has to be an assertion that stops the test, because the next check reads the first
        // line.
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << c.text;
        if (c.warns) {
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix and leaves the rest of the message open.
            EXPECT_EQ(lines[0].rfind("Error while parsing ItemId: ", 0), 0u) << lines[0];
        }
    }
}

TEST(ItemIdTest, ReadsUnescapedJsonInAnyMemberOrder)
{
    // Hex escapes are not processed in a raw literal, so the accented letter and the closing
    // characters come from an ordinary literal joined to it.
    const ItemId id = ItemId::deserialize(
        R"({"loaderId": "FileSystemLoader", "serverId": "abc", "properties": {"Share": "a+b", "Size": 5, "Name": "caf)"
        "\xC3\xA9\"}}");
    EXPECT_EQ(id.getLoaderId(), "FileSystemLoader");
    EXPECT_EQ(id.getServerId(), "abc");
    ASSERT_EQ(id.getPropertyMap().size(), 3u);
    EXPECT_TRUE(id.getPropertyMap().at("Share") == Value("a+b"));
    EXPECT_TRUE(id.getPropertyMap().at("Size") == Value(5));
    EXPECT_TRUE(id.getPropertyMap().at("Name") == Value("caf\xC3\xA9"));

    // Absent members are no error and become empty, and a number is accepted as an id and turned
    // into text.
    const ItemId missing = ItemId::deserialize(R"({"serverId": 7})");
    EXPECT_EQ(missing.getLoaderId(), "");
    EXPECT_EQ(missing.getServerId(), "7");
    EXPECT_TRUE(missing.getPropertyMap().isEmpty());
}

TEST(ItemIdTest, SwapExchangesContents)
{
    ItemId a = fileId("one", "x");
    ItemId b("Other", "srv");
    // The copies are made before the swap and must not change with it. The two ids differ in
    // loader, server and properties, so a swap that forgot one of them would fail.
    const ItemId oldA = a;
    const ItemId oldB = b;
    a.swap(b);
    EXPECT_TRUE(a == oldB);
    EXPECT_TRUE(b == oldA);
    // Swapping an id with itself must leave its contents intact.
    a.swap(a);
    EXPECT_TRUE(a == oldB);
}
