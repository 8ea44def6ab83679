/*
 * Tests the lowest UTF-8 layer, which decodes, encodes and steps over one code point at a time and
 * reports each kind of fault with its own exception type. decodeOne turns those exceptions into an
 * enum value, so good and bad input can share one table. The iterator test then checks that the
 * same faults come through when a whole string is walked.
 */
#include "Server/Foundation/UTF8.h"
#include "Server/Foundation/UTF8Iterator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace Ombrik::Foundation;

namespace {

enum class Outcome { Ok, NotEnoughRoom, InvalidUTF8, InvalidCodePoint };

// next() moves position past the bytes it read, and consumed is the distance moved. After a fault
// the cases expect 0, meaning position has not moved and the caller can still see where the bad
// sequence starts. When bytes run out codePoint is left untouched, so the caller's 0 remains.
Outcome decodeOne(const std::string& bytes, std::uint32_t& codePoint, std::size_t& consumed)
{
    const char* position = bytes.data();
    try {
        codePoint = UTF8::next(position, bytes.data() + bytes.size());
        consumed = static_cast<std::size_t>(position - bytes.data());
        return Outcome::Ok;
    } catch (const UTF8::NotEnoughRoomException&) {
        consumed = static_cast<std::size_t>(position - bytes.data());
        return Outcome::NotEnoughRoom;
    } catch (const UTF8::InvalidUTF8Exception& e) {
        // On a fault this output carries what the exception reports: the lead byte here, the
        // decoded value for an invalid code point.
        codePoint = e.leadByte();
        consumed = static_cast<std::size_t>(position - bytes.data());
        return Outcome::InvalidUTF8;
    } catch (const UTF8::InvalidCodePointException& e) {
        codePoint = e.codePoint();
        consumed = static_cast<std::size_t>(position - bytes.data());
        return Outcome::InvalidCodePoint;
    }
}

} // namespace

TEST(UTF8Test, NextDecodesOrNamesTheFault)
{
    struct Case { std::string bytes; Outcome outcome; std::uint32_t value; std::size_t consumed; };
    // C0 80, E0 80 AF and F0 80 80 80 are overlong forms, which spend more bytes than the value
    // needs, and are rejected by their lead byte. ED A0 80 and F4 90 80 80 are well formed but
    // decode to a surrogate and to one past 10FFFF, so the fault names the code point.
    const std::vector<Case> cases = {
        {"A", Outcome::Ok, 0x41, 1},
        {"\xC3\xA9x", Outcome::Ok, 0xE9, 2},
        {"\xE2\x82\xAC", Outcome::Ok, 0x20AC, 3},
        {"\xF0\x9F\x8E\xAC", Outcome::Ok, 0x1F3AC, 4},
        {"\xF4\x8F\xBF\xBF", Outcome::Ok, 0x10FFFF, 4},
        {"\xC3", Outcome::NotEnoughRoom, 0, 0},
        {"\xE2\x82", Outcome::NotEnoughRoom, 0, 0},
        {"", Outcome::NotEnoughRoom, 0, 0},
        {"\xC0\x80", Outcome::InvalidUTF8, 0xC0, 0},
        {"\xE0\x80\xAF", Outcome::InvalidUTF8, 0xE0, 0},
        {"\xF0\x80\x80\x80", Outcome::InvalidUTF8, 0xF0, 0},
        {"\x80", Outcome::InvalidUTF8, 0x80, 0},
        {"\xFF", Outcome::InvalidUTF8, 0xFF, 0},
        {"\xC3(", Outcome::InvalidUTF8, 0xC3, 0},
        {"\xED\xA0\x80", Outcome::InvalidCodePoint, 0xD800, 0},
        {"\xF4\x90\x80\x80", Outcome::InvalidCodePoint, 0x110000, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t value = 0;
        // No case expects 99, so a path that forgets to set consumed would fail.
        std::size_t consumed = 99;
        EXPECT_EQ(decodeOne(c.bytes, value, consumed), c.outcome) << testing::PrintToString(c.bytes);
        EXPECT_EQ(value, c.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(consumed, c.consumed) << testing::PrintToString(c.bytes);
    }
    EXPECT_STREQ(UTF8::NotEnoughRoomException().what(), "Not enough space");
    EXPECT_STREQ(UTF8::InvalidUTF8Exception(0xC0).what(), "Invalid UTF-8");
    EXPECT_STREQ(UTF8::InvalidCodePointException(0xD800).what(), "Invalid code point");
}

TEST(UTF8Test, AppendRoundTripsAndRefusesInvalidCodePoints)
{
    // These are the lowest and highest values for each encoded length from one to four bytes,
    // where a wrong limit would show.
    for (std::uint32_t codePoint : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        char bytes[4];
        // Returns the position after the last byte written; four bytes are enough for any valid
        // code point.
        const char* end = UTF8::append(codePoint, bytes);
        const char* position = bytes;
        EXPECT_EQ(UTF8::next(position, end), codePoint);
        EXPECT_EQ(position, end);
    }
    char bytes[4];
    // The last surrogate and the first value above the Unicode range.
    EXPECT_THROW(UTF8::append(0xDFFF, bytes), UTF8::InvalidCodePointException);
    EXPECT_THROW(UTF8::append(0x110000, bytes), UTF8::InvalidCodePointException);
}

TEST(UTF8Test, IteratorWalksByCodePoint)
{
    const String text("a\xC3\xA9\xF0\x9F\x8E\xAC");
    std::vector<std::uint32_t> codePoints;
    for (UTF8::Iterator it = UTF8::Iterator::begin(text); it != UTF8::Iterator::end(text); ++it)
        codePoints.push_back(*it);
    EXPECT_EQ(codePoints, (std::vector<std::uint32_t>{0x61, 0xE9, 0x1F3AC}));

    const String broken("a\xFF");
    UTF8::Iterator it = UTF8::Iterator::begin(broken);
    // Stepping over the valid a succeeds although the next byte is bad. The fault appears only
    // when that byte is read or stepped over.
    ++it;
    EXPECT_THROW(*it, UTF8::InvalidUTF8Exception);
    EXPECT_THROW(++it, UTF8::InvalidUTF8Exception);

    const String other("a\xFF");
    // Both strings hold the same bytes, but iterators over different strings cannot be compared,
    // and trying to is reported as an error instead of as unequal.
    EXPECT_THROW((void)(UTF8::Iterator::begin(broken) == UTF8::Iterator::begin(other)), std::logic_error);
    // The text is 7 bytes long, so a start position of 9 lies outside the range and the
    // constructor throws.
    EXPECT_THROW(UTF8::Iterator(text.c_str() + 9, text.c_str(), text.c_str() + text.length()), std::out_of_range);
}
