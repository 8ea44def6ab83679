/*
 * Compares pairs of values from a table with operator==, each pair in both orders, so that
 * symmetry is checked along with the result.
 */
#include "Server/Core/Model/Value.h"

#include <gtest/gtest.h>

#include <cstdint>

using Ombrik::Foundation::Buffer;
using Ombrik::Talveen::Model::Value;

TEST(ValueEqualityTest, ComparesTagAndEveryMember)
{
    Buffer bytes = Buffer::fromHex("00FF10");
    // Its square is 2^64, which wraps to 0 in 64 bits and would then match the other cross
    // product, 1 * 0.
    const std::int64_t big = std::int64_t(1) << 32;
    // Fractions compare by ratio, so 1/2 equals 2/4. Zero denominators need their own rule: 1/0
    // equals 5/0, but 0/0 must differ from 0/1 although both cross products are 0. An empty string
    // is not an empty value, and the number 1 is not true.
    const struct
    {
        Value a;
        Value b;
        bool equal;
    } cases[] = {
        {Value(), Value(), true},
        {Value("a"), Value("a"), true},
        {Value("a"), Value("A"), false},
        {Value(7), Value(7.0), true},
        {Value(7.0), Value(7.5), false},
        {Value(true), Value(true), true},
        {Value(true), Value(false), false},
        {Value(1.0), Value(true), false},
        {Value(""), Value(), false},
        {Value(bytes, "image/png"), Value(Buffer::fromHex("00ff10"), "image/png"), true},
        {Value(bytes, "image/png"), Value(bytes, "image/jpeg"), false},
        {Value(bytes, "image/png"), Value(Buffer::fromHex("00FF11"), "image/png"), false},
        {Value(std::int64_t(1), std::int64_t(2)), Value(std::int64_t(2), std::int64_t(4)), true},
        {Value(std::int64_t(1), std::int64_t(2)), Value(std::int64_t(1), std::int64_t(3)), false},
        {Value(std::int64_t(1), std::int64_t(0)), Value(std::int64_t(5), std::int64_t(0)), true},
        {Value(std::int64_t(0), std::int64_t(0)), Value(std::int64_t(0), std::int64_t(1)), false},
        // The cross products differ by 2^64: equal in 64-bit arithmetic, not in fact.
        {Value(big, std::int64_t(1)), Value(std::int64_t(0), big), false},
        {Value(Poco::Timestamp(1000)), Value(Poco::Timestamp(1000)), true},
        {Value(Poco::Timestamp(1000)), Value(Poco::Timestamp(1001)), false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.toString().str() << " / " << c.b.toString().str();
        // Swapping the operands catches a comparison that inspects only the left side's kind.
        EXPECT_EQ(c.b == c.a, c.equal) << c.a.toString().str() << " / " << c.b.toString().str();
    }
}
