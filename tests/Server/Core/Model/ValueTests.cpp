/*
 * Checks one value type that can hold several kinds of content: its accessors, rounding, text
 * form, ordering, and what copying, resetting, swapping and handing over do to its contents. The
 * ordering gets the closest look because values serve as map keys, and std::map needs a strict
 * weak order to keep entries apart. Several tests therefore check both a < b and b < a. The text
 * form doubles as a compact way to compare whole values and to label failures.
 */
#include "Server/Core/Model/Value.h"

#include "Server/Foundation/Map.h"

#include <Poco/DateTime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::Pick;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::Value;

namespace {

// Goes through unsigned char so that bytes from 0x80 up keep their value. The length comes from
// the string, not from a terminator.
Buffer bytesOf(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return Buffer::fromRange(p, p + text.size());
}

// Poco takes these fields as UTC and leaves the seconds at zero, so the moment does not depend on
// the machine's time zone.
Poco::Timestamp at(int year, int month, int day, int hour, int minute)
{
    return Poco::DateTime(year, month, day, hour, minute).timestamp();
}

// Equality as std::map sees it: neither value is less than the other. It uses operator< alone and
// never operator==.
bool equivalent(const Value& a, const Value& b)
{
    return !(a < b) && !(b < a);
}

} // namespace

TEST(ValueTest, KindsAndTheirMembers)
{
    // Each accessor may be called on a value of another kind; it returns that member's neutral
    // value instead of failing.
    const Value empty;
    EXPECT_EQ(empty.type(), Value::eEmpty);
    EXPECT_EQ(empty.toInt(), 0);
    EXPECT_TRUE(empty.stringValue().isEmpty());
    EXPECT_FALSE(empty.boolValue());
    EXPECT_EQ(empty.bufferValue().getSize(), 0u);
    EXPECT_EQ(Value::empty().type(), Value::eEmpty);

    EXPECT_EQ(Value(String("a")).type(), Value::eString);
    // A char pointer converts to bool more readily than to a String, so without a constructor of
    // its own a literal would become a boolean.
    EXPECT_EQ(Value("a").type(), Value::eString);
    EXPECT_EQ(Value(1.5).type(), Value::eNumber);
    EXPECT_EQ(Value(7).numberValue(), 7.0);
    EXPECT_EQ(Value(true).type(), Value::eBoolean);
    EXPECT_EQ(Value(bytesOf("xy"), String("image/png")).type(), Value::eBuffer);
    EXPECT_EQ(Value(std::int64_t(3), std::int64_t(4)).type(), Value::eFraction);
    EXPECT_EQ(Value(Poco::Timestamp(5)).type(), Value::eTimestamp);

    // Members of other kinds keep their reset values.
    const Value fraction(std::int64_t(3), std::int64_t(4));
    EXPECT_EQ(fraction.numerator(), 3);
    EXPECT_EQ(fraction.denominator(), 4);
    EXPECT_EQ(fraction.numberValue(), 0.0);
    EXPECT_TRUE(fraction.mimeType().isEmpty());
    EXPECT_EQ(fraction.timestampValue(), Poco::Timestamp(0));
}

TEST(ValueTest, ToIntRoundsHalfAwayFromZero)
{
    // Halves move away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN and 1e300 must give 0,
    // because converting a double that doesn't fit into int is undefined in C++.
    const std::vector<std::pair<double, int>> cases = {
        {2.5, 3}, {-2.5, -3}, {0.5, 1}, {0.4, 0}, {-0.4, 0}, {0.0, 0}, {1.49, 1}, {-1.5, -2},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {1e300, 0},
    };
    for (const auto& [number, expected] : cases)
        EXPECT_EQ(Value(number).toInt(), expected) << number;
}

TEST(ValueTest, TextForm)
{
    // Text with a blank, colon, comma, semicolon or line break is put in quotes, unless it already
    // contains a quote, in which case it stays as it is. Dates pad the day with a blank but the
    // month with a zero, as in "2024/03/ 5". A buffer without a MIME type prints no leading blank.
    const std::vector<std::pair<Value, const char*>> cases = {
        {Value(), "<empty>"},
        {Value(""), ""},
        {Value("plain"), "plain"},
        {Value("two words"), "\"two words\""},
        {Value("a:b"), "\"a:b\""},
        {Value("a,b"), "\"a,b\""},
        {Value("a;b"), "\"a;b\""},
        {Value("a\nb"), "\"a\nb\""},
        {Value("say \"hi\" there"), "say \"hi\" there"},
        {Value(7), "7"},
        {Value(7.0), "7"},
        {Value(0.25), "0.25"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(Buffer(0), String()), "0 bytes"},
        {Value(bytesOf("abc"), String("image/jpeg")), "image/jpeg 3 bytes"},
        {Value(std::int64_t(-1), std::int64_t(3)), "-1/3"},
        {Value(at(2024, 3, 5, 7, 9)), "2024/03/ 5 07:09"},
        {Value(at(1999, 12, 31, 23, 59)), "1999/12/31 23:59"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(value.toString(), String(text)) << text;
}

TEST(ValueTest, OrderingByKindThenContent)
{
    // Each row: a < b strictly.
    const std::vector<std::pair<Value, Value>> less = {
        {Value(), Value("")},
        {Value("zzz"), Value(-1e9)},
        {Value(1e9), Value(false)},
        {Value(true), Value(Buffer(0), String())},
        {Value(Buffer(4), String("z")), Value(std::int64_t(0), std::int64_t(1))},
        {Value(std::int64_t(9), std::int64_t(1)), Value(Poco::Timestamp(0))},
        {Value("ab"), Value("abc")},
        {Value("a"), Value("\xC3\xA9")},
        {Value(1.0), Value(2.0)},
        {Value(false), Value(true)},
        {Value(bytesOf("\xFF"), String("a")), Value(Buffer(0), String("b"))},
        {Value(bytesOf("\x01"), String("a")), Value(bytesOf("\xFF"), String("a"))},
        {Value(bytesOf("ab"), String("a")), Value(bytesOf("abc"), String("a"))},
        {Value(std::int64_t(1), std::int64_t(3)), Value(std::int64_t(1), std::int64_t(2))},
        {Value(Poco::Timestamp(1)), Value(Poco::Timestamp(2))},
    };
    // The reverse check matters as much as the first: an order that answers true both ways would
    // break sorting and map lookup.
    for (const auto& [a, b] : less) {
        EXPECT_TRUE(a < b) << a.toString() << " < " << b.toString();
        EXPECT_FALSE(b < a) << b.toString() << " < " << a.toString();
    }

    // Different spellings of one number, such as 7 and 7.0 or 1/2 and 2/4, must count as the same
    // map key.
    const std::vector<std::pair<Value, Value>> same = {
        {Value(), Value()},
        {Value(7), Value(7.0)},
        {Value(std::int64_t(1), std::int64_t(2)), Value(std::int64_t(2), std::int64_t(4))},
        {Value(bytesOf("q"), String("m")), Value(bytesOf("q"), String("m"))},
    };
    for (const auto& [a, b] : same)
        EXPECT_TRUE(equivalent(a, b)) << a.toString() << " ~ " << b.toString();
    EXPECT_EQ(Value(7).toString(), Value(7.0).toString());
}

// Cross products of large terms must not overflow: the order stays the order of the numbers.
TEST(ValueTest, FractionOrderIsExactAndStrict)
{
    // Products of two such terms reach about 2^126, so the comparison cannot be done in 64 bits.
    // Doubles don't help either, as big - 1 and big round to the same double.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::int64_t small = std::numeric_limits<std::int64_t>::min();
    auto f = [](std::int64_t n, std::int64_t d) { return Value(n, d); };

    EXPECT_TRUE(f(big - 1, big) < f(big, big));             // just below 1 against 1
    EXPECT_FALSE(f(big, big) < f(big - 1, big));
    EXPECT_TRUE(f(small, 1) < f(big, 1));
    EXPECT_TRUE(f(-3, 2) < f(3, 2));
    EXPECT_TRUE(f(1, -1) < f(1, 1));                         // a negative denominator carries the sign
    EXPECT_TRUE(equivalent(f(1, -2), f(-1, 2)));
    // The smallest 64-bit integer has no positive counterpart in that type, so moving the sign out
    // of the denominator needs wider arithmetic or separate handling.
    EXPECT_TRUE(equivalent(f(small, small), f(1, 1)));
    EXPECT_TRUE(f(big, 1) < f(1, 0));                        // zero denominators sort last
    // With a zero denominator the numerator is ignored, even its sign, so all such fractions form
    // one key.
    EXPECT_TRUE(equivalent(f(-1, 0), f(1, 0)));

    // A map keyed by such values keeps every distinct fraction apart and in order.
    std::vector<Value> sorted = {f(small, 1), f(-1, 1), f(0, 1), f(big - 1, big), f(1, 1),
                                 f(big, 2), f(big, 1), f(1, 0)};
    std::map<Value, int> map;
    // Inserts from last to first, so the order found later comes from operator< and not from
    // insertion. The test-then-decrement form stops at 0 without wrapping the unsigned index.
    for (std::size_t i = sorted.size(); i-- > 0;)
        map[sorted[i]] = static_cast<int>(i);
    // A smaller map would mean that two distinct fractions were taken for one key.
    ASSERT_EQ(map.size(), sorted.size());
    int expected = 0;
    for (const auto& entry : map)
        EXPECT_EQ(entry.second, expected++);
}

TEST(ValueTest, CopiesShareBytesAndResetKeepsTheOthers)
{
    Value first(bytesOf("abc"), String("text/plain"));
    Value copy = first;
    // Equal addresses show that the copy refers to the same bytes instead of duplicating them.
    EXPECT_EQ(&copy.bufferValue().getBytes(), &first.bufferValue().getBytes());

    // Resetting one holder must only drop its own share. The first value still has its 3 bytes
    // afterwards.
    copy.reset(Value::eNumber);
    EXPECT_EQ(copy.type(), Value::eNumber);
    EXPECT_EQ(copy.bufferValue().getSize(), 0u);
    EXPECT_TRUE(copy.mimeType().isEmpty());
    EXPECT_EQ(first.bufferValue().getSize(), 3u);
    EXPECT_EQ(first.toString(), String("text/plain 3 bytes"));

    Value& self = first;
    // Self-assignment through an alias. Releasing the old contents before copying the new ones
    // would lose the bytes here.
    first = self;
    EXPECT_EQ(first.toString(), String("text/plain 3 bytes"));

    Value other("x");
    first.swap(other);
    EXPECT_EQ(first.toString(), String("x"));
    EXPECT_EQ(other.toString(), String("text/plain 3 bytes"));
}

TEST(ValueTest, PickHandsTheValueOver)
{
    Value source(std::int64_t(16), std::int64_t(9));
    // Pick transfers the contents and leaves the source empty, so it needs a source that may be
    // changed.
    Value received{Pick<Value>(source)};
    EXPECT_EQ(received.toString(), String("16/9"));
    EXPECT_EQ(source.type(), Value::eEmpty);
}

TEST(ValueTest, MapsOfValuesOrderByKeyThenValue)
{
    using Properties = std::map<String, Value>;
    // The key decides first: c holds an empty value, the lowest kind, yet sorts after b because
    // "l" follows "k". Only for equal keys does the value's own order count.
    Properties a = {{String("k"), Value(1)}};
    Properties b = {{String("k"), Value(2)}};
    Properties c = {{String("l"), Value()}};
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_FALSE(b < a);
}
