/*
 * Defines the members that BasicString declares for searching, editing, splitting, trimming, case,
 * parsing and number text, then instantiates the template for char and char16_t at the end. The
 * members work directly on the one standard string inside the object; those returning a text build
 * a new one, while the appending and replacing members change it in place. Pointer arguments pass
 * through two small helpers, so that null behaves as the empty text. Unicode case work and number
 * conversion are handed to Poco, and exist for char only.
 */
#include "Server/Foundation/String.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/UTF8String.h>

#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace Ombrik::Foundation {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass for
// ASCII.
bool isAsciiText(const std::string& text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Compares plain numbers, so the locale has no say. Bytes of a multi-byte UTF-8 character lie
// outside both ranges, so trimming never cuts into one; a no-break space is kept.
template <class CharT>
constexpr bool isTrimSpace(CharT c)
{
    return (c >= 9 && c <= 13) || c == 32;
}

template <class CharT>
typename std::basic_string<CharT>::size_type unitLength(const CharT* text)
{
    return text ? std::char_traits<CharT>::length(text) : 0;
}

// The standard string's functions may not be given a null pointer. The array is static so that the
// returned pointer stays valid after the call.
template <class CharT>
const CharT* orEmpty(const CharT* text)
{
    static const CharT empty[1] = {0};
    return text ? text : empty;
}

} // namespace

template <class CharT>
BasicString<CharT>& BasicString<CharT>::operator+=(const CharT* text)
{
    m_string += orEmpty(text);
    return *this;
}

template <class CharT>
BasicString<CharT>& BasicString<CharT>::operator+=(const BasicString& text)
{
    m_string += text.m_string;
    return *this;
}

// An empty or null text is found at position 0, so the answer is then true.
template <class CharT>
bool BasicString<CharT>::contains(const CharT* text) const
{
    return m_string.find(orEmpty(text)) != npos;
}

// True only for a match at position 0; a match further on, as of "b" in "ab", does not count. The
// empty text starts every text.
template <class CharT>
bool BasicString<CharT>::startsWith(const CharT* text) const
{
    return m_string.find(orEmpty(text)) == 0;
}

template <class CharT>
bool BasicString<CharT>::endsWith(const CharT* text) const
{
    const size_type n = unitLength(text);
    // The length test comes first because the subtraction is unsigned and would wrap for a longer
    // text. Searching from length - n leaves room for one position only: "lo" in "hello" is sought
    // from 3 and found at 3. An empty text is found at the end, which gives true.
    return n <= m_string.length() && m_string.find(orEmpty(text), m_string.length() - n) == m_string.length() - n;
}

// An empty text is found at start itself as long as start is not beyond the end; otherwise the
// result is npos.
template <class CharT>
typename BasicString<CharT>::size_type BasicString<CharT>::find(const CharT* text, size_type start) const
{
    return m_string.find(orEmpty(text), start);
}

template <class CharT>
typename BasicString<CharT>::size_type BasicString<CharT>::find(CharT c, size_type start) const
{
    return m_string.find(c, start);
}

template <class CharT>
typename BasicString<CharT>::size_type BasicString<CharT>::findFirstOf(const CharT* characters, size_type start) const
{
    // Covers null as well as the empty set, so the raw pointer can be passed on below.
    if (unitLength(characters) == 0) {
        return npos;
    }
    return m_string.find_first_of(characters, start);
}

template <class CharT>
typename BasicString<CharT>::size_type BasicString<CharT>::rfind(CharT c) const
{
    return m_string.rfind(c);
}

// An empty or null text gives the length, the last position where it fits.
template <class CharT>
typename BasicString<CharT>::size_type BasicString<CharT>::rfind(const CharT* text) const
{
    return m_string.rfind(orEmpty(text));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::substr(size_type pos, size_type length) const
{
    // The standard substr throws the same type, but its message depends on the library; testing
    // here fixes the message. A pos equal to the length is valid and gives the empty text.
    if (pos > m_string.length()) {
        throw std::out_of_range("invalid string position");
    }
    return BasicString(m_string.substr(pos, length));
}

// The standard string sets the limits: a pos beyond the end throws std::out_of_range, and a length
// reaching past the end is clipped.
template <class CharT>
void BasicString<CharT>::replace(size_type pos, size_type length, const BasicString& text)
{
    m_string.replace(pos, length, text.m_string);
}

template <class CharT>
void BasicString<CharT>::replaceAll(const BasicString& from, const BasicString& to)
{
    // An empty from matches at every position, so the loop below would never end.
    if (from.isEmpty()) {
        return;
    }
    size_type pos = m_string.find(from.m_string, 0);
    while (pos != npos) {
        m_string.replace(pos, from.length(), to.m_string);
        // Continues behind the inserted text, so a to that contains from cannot loop: replacing
        // "a" by "aa" in "aba" searches next from 2 and ends with "aabaa".
        pos = m_string.find(from.m_string, pos + to.length());
    }
}

// Cuts parts off the front of rest until the limit is reached or no separator remains; what is
// left becomes the last part. With a maximum of 2, "a,b,c" has limit 1 and gives "a" and "b,c".
// The empty text gives no parts at all.
template <class CharT>
Pick<Vector<BasicString<CharT>>> BasicString<CharT>::split(CharT separator, int maxParts, int flags) const
{
    Vector<BasicString> parts;
    BasicString rest(*this);
    const bool trimParts = (flags & kSplitTrim) != 0;
    const bool skipEmpty = (flags & kSplitSkipEmpty) != 0;
    // Compared as unsigned numbers: a maximum of 0 wraps round to no limit like -1.
    const auto limit = static_cast<unsigned>(maxParts) - 1u;

    if (!rest.isEmpty()) {
        // Only kept parts count towards the limit, so empty parts dropped by kSplitSkipEmpty do
        // not use it up.
        while (maxParts == -1 || parts.size() < limit) {
            const size_type pos = rest.m_string.find(separator);
            if (pos == npos) {
                break;
            }
            BasicString part(rest.m_string.substr(0, pos));
            // Trimming precedes the emptiness test, so a part of white space only is dropped too
            // when both flags are set.
            if (trimParts) {
                part = part.trim();
            }
            if (!(skipEmpty && part.isEmpty())) {
                parts->push_back(part);
            }
            // The separator exists at pos, so pos + 1 is at most the length and substr cannot
            // throw.
            rest = BasicString(rest.m_string.substr(pos + 1));
            if (rest.isEmpty()) {
                break;
            }
        }
    }
    if (trimParts) {
        rest = rest.trim();
    }
    // An empty rest is kept only after an earlier part and without kSplitSkipEmpty: "a," gives "a"
    // and an empty part, or just "a" with the flag. Text that trims to nothing and had no
    // separator gives no parts.
    if ((!parts.isEmpty() || !rest.isEmpty()) && (!skipEmpty || !rest.isEmpty())) {
        parts->push_back(rest);
    }
    return Pick<Vector<BasicString>>(parts);
}

// For text of white space only, start stops at the length, where substr still succeeds and gives
// the empty text.
template <class CharT>
BasicString<CharT> BasicString<CharT>::trimLeft() const
{
    size_type start = 0;
    while (start < m_string.length() && isTrimSpace(m_string[start])) {
        ++start;
    }
    return BasicString(m_string.substr(start));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::trimRight() const
{
    size_type end = m_string.length();
    // Testing end first keeps end - 1 from wrapping below zero on empty or all-blank text.
    while (end > 0 && isTrimSpace(m_string[end - 1])) {
        --end;
    }
    return BasicString(m_string.substr(0, end));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::trim() const
{
    return trimLeft().trimRight();
}

// String only: case, parsing and number text.

template <class CharT>
BasicString<CharT> BasicString<CharT>::toLowerCase() const requires NarrowChar<CharT>
{
    // ASCII letters change case alone, so an all-ASCII text (most names) needs no decoding.
    if (isAsciiText(m_string)) {
        return toLowerCaseAscii();
    }
    return BasicString(Poco::UTF8::toLower(m_string));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::toUpperCase() const requires NarrowChar<CharT>
{
    // The same shortcut as in toLowerCase; one byte from 0x80 up sends the whole text through
    // Poco's decoding.
    if (isAsciiText(m_string)) {
        return toUpperCaseAscii();
    }
    return BasicString(Poco::UTF8::toUpper(m_string));
}

// Works byte by byte and leaves bytes outside A-Z alone, so UTF-8 sequences come through unchanged
// and the length stays the same.
template <class CharT>
BasicString<CharT> BasicString<CharT>::toLowerCaseAscii() const requires NarrowChar<CharT>
{
    StdString result(m_string);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return BasicString(std::move(result));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::toUpperCaseAscii() const requires NarrowChar<CharT>
{
    StdString result(m_string);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return BasicString(std::move(result));
}

template <class CharT>
int BasicString<CharT>::compareIgnoreCase(const BasicString& other) const requires NarrowChar<CharT>
{
    return Poco::UTF8::icompare(m_string, other.m_string);
}

template <class CharT>
int BasicString<CharT>::compareIgnoreCase(const StdString& other) const requires NarrowChar<CharT>
{
    return Poco::UTF8::icompare(m_string, other);
}

// A null pointer compares as the empty text.
template <class CharT>
int BasicString<CharT>::compareIgnoreCase(const CharT* other) const requires NarrowChar<CharT>
{
    return Poco::UTF8::icompare(m_string, orEmpty(other));
}

// In this and the following overloads positions and lengths count bytes, so a range should start
// and end on a character boundary of the UTF-8 text.
template <class CharT>
int BasicString<CharT>::compareIgnoreCase(size_type pos, size_type n, const BasicString& other) const requires NarrowChar<CharT>
{
    return Poco::UTF8::icompare(m_string, pos, n, other.m_string);
}

template <class CharT>
int BasicString<CharT>::compareIgnoreCase(size_type pos, size_type n, const StdString& other) const requires NarrowChar<CharT>
{
    return Poco::UTF8::icompare(m_string, pos, n, other);
}

template <class CharT>
int BasicString<CharT>::compareIgnoreCase(size_type pos, size_type n, const CharT* other) const requires NarrowChar<CharT>
{
    return Poco::UTF8::icompare(m_string, pos, n, orEmpty(other));
}

template <class CharT>
int BasicString<CharT>::compareIgnoreCase(size_type pos, size_type n, const BasicString& other, size_type otherPos,
                              size_type otherN) const requires NarrowChar<CharT>
{
    return Poco::UTF8::icompare(m_string, pos, n, other.m_string, otherPos, otherN);
}

template <class CharT>
int BasicString<CharT>::compareIgnoreCase(size_type pos, size_type n, const StdString& other, size_type otherPos,
                              size_type otherN) const requires NarrowChar<CharT>
{
    return Poco::UTF8::icompare(m_string, pos, n, other, otherPos, otherN);
}

// Each parser starts from the caller's default and its success flag is not looked at:
// Poco writes the variable only on success.

template <class CharT>
int BasicString<CharT>::toInt(int defaultValue) const requires NarrowChar<CharT>
{
    int value = defaultValue;
    // The comma is the thousands separator, so "1,234" parses as 1234.
    Poco::NumberParser::tryParse(m_string, value, ',');
    return value;
}

template <class CharT>
unsigned BasicString<CharT>::toUInt(unsigned defaultValue) const requires NarrowChar<CharT>
{
    unsigned value = defaultValue;
    Poco::NumberParser::tryParseUnsigned(m_string, value, ',');
    return value;
}

template <class CharT>
std::int64_t BasicString<CharT>::toInt64(std::int64_t defaultValue) const requires NarrowChar<CharT>
{
    // The parser takes a reference, which binds only to Poco's own 64-bit type; std::int64_t may
    // be a different type of the same size.
    Poco::Int64 value = defaultValue;
    Poco::NumberParser::tryParse64(m_string, value, ',');
    return value;
}

template <class CharT>
double BasicString<CharT>::toDouble(double defaultValue) const requires NarrowChar<CharT>
{
    double value = defaultValue;
    // The separators are fixed as point and comma whatever the locale: "1,234.5" gives 1234.5.
    Poco::NumberParser::tryParseFloat(m_string, value, '.', ',');
    return value;
}

template <class CharT>
unsigned BasicString<CharT>::hexToUInt(unsigned defaultValue) const requires NarrowChar<CharT>
{
    // Poco skips a leading "0x"/"0X" when the text is longer than two characters.
    unsigned value = defaultValue;
    Poco::NumberParser::tryParseHex(m_string, value);
    return value;
}

template <class CharT>
std::uint64_t BasicString<CharT>::hexToUInt64(std::uint64_t defaultValue) const requires NarrowChar<CharT>
{
    Poco::UInt64 value = defaultValue;
    Poco::NumberParser::tryParseHex64(m_string, value);
    return value;
}

template <class CharT>
bool BasicString<CharT>::toBool() const requires NarrowChar<CharT>
{
    // These two need no case mapping, so they are settled before the lower-case copy is made.
    if (m_string.empty() || m_string == "0") {
        return false;
    }
    const BasicString lower = toLowerCase();
    // The whole text must match: "No" gives false, while "off", "00" and " no" give true.
    return !(lower.m_string == "no" || lower.m_string == "false");
}

// Defines the five integer formatters for one type. For the int 42 they give "42", "   42" at
// width 5, "00042" zero-padded to 5, and "2A" in hexadecimal. The false passed to formatHex
// suppresses the "0x" prefix; it must stay a bool, since an integer in second place would select
// the overload taking a width.
#define OMBRIK_STRING_INTEGER_TEXT(TYPE) \
    template <class CharT> \
    BasicString<CharT> BasicString<CharT>::fromNumber(TYPE value) requires NarrowChar<CharT> \
    { \
        return BasicString(Poco::NumberFormatter::format(value)); \
    } \
    template <class CharT> \
    BasicString<CharT> BasicString<CharT>::fromNumber(TYPE value, int width) requires NarrowChar<CharT> \
    { \
        return BasicString(Poco::NumberFormatter::format(value, width)); \
    } \
    template <class CharT> \
    BasicString<CharT> BasicString<CharT>::fromNumberZeroPadded(TYPE value, int width) requires NarrowChar<CharT> \
    { \
        return BasicString(Poco::NumberFormatter::format0(value, width)); \
    } \
    template <class CharT> \
    BasicString<CharT> BasicString<CharT>::fromNumberHex(TYPE value) requires NarrowChar<CharT> \
    { \
        return BasicString(Poco::NumberFormatter::formatHex(value, false)); \
    } \
    template <class CharT> \
    BasicString<CharT> BasicString<CharT>::fromNumberHex(TYPE value, int width) requires NarrowChar<CharT> \
    { \
        return BasicString(Poco::NumberFormatter::formatHex(value, width, false)); \
    }

// Built-in types are listed instead of fixed-width ones because long and long long are distinct
// types even where both have 64 bits, and each has its own overload in the header.
OMBRIK_STRING_INTEGER_TEXT(int)
OMBRIK_STRING_INTEGER_TEXT(unsigned)
OMBRIK_STRING_INTEGER_TEXT(long)
OMBRIK_STRING_INTEGER_TEXT(unsigned long)
OMBRIK_STRING_INTEGER_TEXT(long long)
OMBRIK_STRING_INTEGER_TEXT(unsigned long long)

#undef OMBRIK_STRING_INTEGER_TEXT

template <class CharT>
BasicString<CharT> BasicString<CharT>::fromNumber(float value) requires NarrowChar<CharT>
{
    // The float goes to Poco unwidened: 0.1f gives "0.1", whereas the shortest text of the same
    // value as a double is "0.10000000149011612".
    return BasicString(Poco::NumberFormatter::format(value));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::fromNumber(double value) requires NarrowChar<CharT>
{
    return BasicString(Poco::NumberFormatter::format(value));
}

// The second argument counts digits after the decimal point here, but is the width in the integer
// overloads: 5.0 with 3 gives "5.000", while 5 with 3 gives "  5".
template <class CharT>
BasicString<CharT> BasicString<CharT>::fromNumber(float value, int precision) requires NarrowChar<CharT>
{
    return BasicString(Poco::NumberFormatter::format(static_cast<double>(value), precision));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::fromNumber(double value, int precision) requires NarrowChar<CharT>
{
    return BasicString(Poco::NumberFormatter::format(value, precision));
}

// Width comes before precision and counts the whole text, point included: 3.14159 with 8 and 2
// gives "3.14" behind four spaces.
template <class CharT>
BasicString<CharT> BasicString<CharT>::fromNumber(float value, int width, int precision) requires NarrowChar<CharT>
{
    return BasicString(Poco::NumberFormatter::format(static_cast<double>(value), width, precision));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::fromNumber(double value, int width, int precision) requires NarrowChar<CharT>
{
    return BasicString(Poco::NumberFormatter::format(value, width, precision));
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::fromPointer(const void* pointer) requires NarrowChar<CharT>
{
    // Two digits for each byte of a pointer plus the terminating null, so 17 characters with
    // 64-bit pointers.
    char text[2 * sizeof(void*) + 1];
    // Eight is only the minimum: 0x1234 gives "00001234", and a larger value takes as many digits
    // as it needs.
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return BasicString(text);
}

// Goes through the standard string's operator, so the stream's width and fill apply and embedded
// null characters are written too.
std::ostream& operator<<(std::ostream& out, const String& text)
{
    return out << text.str();
}

// The header declares both instantiations extern, so other sources link to the code produced here.
// Member definitions in this source must stand above these lines to be included. For char16_t the
// members that require NarrowChar are left out. Another character type needs a line here and one
// in the header.
template class BasicString<char>;
template class BasicString<char16_t>;

} // namespace Ombrik::Foundation
