#pragma once

#include <json/value.h>

#include <cstddef>

namespace Ombrik::Foundation {

/// Parses JSON that comes from outside, where the tree must not cost far more than its text:
/// a tree holds about a hundred bytes per value, so a small text of many tiny values ("[0,0,…]")
/// would cost dozens of times its size. A text is first scanned for the number of values and
/// the depth of nesting it can hold; one past either bound is refused before anything is built.
/// Comments are not collected.
class BoundedJsonReader
{
public:
    /// At most this many values (containers, members and elements) in one document.
    static constexpr std::size_t kMaxValues = 100000;
    /// At most this many nested arrays and objects.
    static constexpr std::size_t kMaxDepth = 1000;

    /// Parses [begin, end) into root; false, with root null, when the text is not one JSON
    /// document or lies past a bound. Never throws.
    static bool parse(const char* begin, const char* end, Json::Value& root);

    /// True when [begin, end) can hold no more than maxValues values nested no deeper than
    /// maxDepth (an upper estimate: every value but the first follows a comma or an opening
    /// bracket outside strings).
    static bool withinBounds(const char* begin, const char* end, std::size_t maxValues = kMaxValues,
                             std::size_t maxDepth = kMaxDepth);
};

} // namespace Ombrik::Foundation
