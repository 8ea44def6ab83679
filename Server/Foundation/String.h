#pragma once

#include "Server/Foundation/NormalizationForm.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Vector.h"

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Ombrik::Foundation {

template <class CharT>
concept NarrowChar = std::same_as<CharT, char>;

// A text value over one standard string of CharT. Lengths and positions count CharT units
// (bytes of UTF-8 for String, UTF-16 code units for WideString); npos means no position.
// Copies never share. The case, parsing and number-text operations exist for String only;
// everything else works unit by unit, never by code point.
template <class CharT>
class BasicString
{
public:
    using StdString = std::basic_string<CharT>;
    using size_type = typename StdString::size_type;
    static constexpr size_type npos = StdString::npos;

    // split flags: trim every part; drop empty parts (tested after trimming).
    static constexpr int kSplitTrim = 1;
    static constexpr int kSplitSkipEmpty = 2;

    BasicString() = default;
    // A null pointer gives the empty text.
    BasicString(const CharT* text) : m_string(text ? text : StdString()) {}
    BasicString(const CharT* text, size_type length) : m_string(text, length) {}
    BasicString(const StdString& text) : m_string(text) {}
    BasicString(StdString&& text) noexcept : m_string(std::move(text)) {}
    BasicString(const BasicString& other) = default;
    BasicString(BasicString&& other) noexcept = default;
    virtual ~BasicString() = default;

    BasicString& operator=(const BasicString& other) = default;
    BasicString& operator=(BasicString&& other) noexcept = default;

    const StdString& str() const noexcept { return m_string; }
    const CharT* c_str() const noexcept { return m_string.c_str(); }
    size_type length() const noexcept { return m_string.length(); }
    bool isEmpty() const noexcept { return m_string.empty(); }
    const CharT& operator[](size_type pos) const { return m_string[pos]; }

    friend bool operator==(const BasicString& a, const BasicString& b) noexcept { return a.m_string == b.m_string; }
    friend bool operator==(const BasicString& a, const CharT* b) { return a.m_string == (b ? b : StdString()); }
    friend bool operator<(const BasicString& a, const BasicString& b) noexcept { return a.m_string < b.m_string; }
    friend BasicString operator+(const BasicString& a, const CharT* b) { return BasicString(a.m_string + (b ? b : StdString())); }
    friend BasicString operator+(const BasicString& a, const BasicString& b) { return BasicString(a.m_string + b.m_string); }

    BasicString& operator+=(const CharT* text);
    BasicString& operator+=(const BasicString& text);

    bool contains(const CharT* text) const;
    bool startsWith(const CharT* text) const;
    bool endsWith(const CharT* text) const;
    size_type find(const CharT* text, size_type start = 0) const;
    size_type find(CharT c, size_type start = 0) const;
    // The first unit at or after start that is one of the characters; npos when none.
    size_type findFirstOf(const CharT* characters, size_type start = 0) const;
    size_type rfind(CharT c) const;
    size_type rfind(const CharT* text) const;

    // Throws std::out_of_range "invalid string position" when pos is beyond the end; the
    // length is clipped to the end.
    BasicString substr(size_type pos, size_type length = npos) const;

    void replace(size_type pos, size_type length, const BasicString& text);
    // Replaces every occurrence, left to right, never re-examining inserted text. An empty
    // from leaves the text unchanged.
    void replaceAll(const BasicString& from, const BasicString& to);

    // The parts between separators. A maxParts of -1 (or 0) means no limit; otherwise the
    // last part keeps the rest of the text. See kSplitTrim and kSplitSkipEmpty.
    Pick<Vector<BasicString>> split(CharT separator, int maxParts = -1, int flags = 0) const;

    // White space is tab, line feed, vertical tab, form feed, carriage return and space.
    BasicString trimLeft() const;
    BasicString trimRight() const;
    BasicString trim() const;

    // Unicode case mapping of UTF-8 text.
    BasicString toLowerCase() const requires NarrowChar<CharT>;
    BasicString toUpperCase() const requires NarrowChar<CharT>;
    // Only A-Z and a-z change.
    BasicString toLowerCaseAscii() const requires NarrowChar<CharT>;
    BasicString toUpperCaseAscii() const requires NarrowChar<CharT>;

    // Unicode case-insensitive comparison: 0 when equal, negative when this sorts first.
    int compareIgnoreCase(const BasicString& other) const requires NarrowChar<CharT>;
    int compareIgnoreCase(const StdString& other) const requires NarrowChar<CharT>;
    int compareIgnoreCase(const CharT* other) const requires NarrowChar<CharT>;
    int compareIgnoreCase(size_type pos, size_type n, const BasicString& other) const requires NarrowChar<CharT>;
    int compareIgnoreCase(size_type pos, size_type n, const StdString& other) const requires NarrowChar<CharT>;
    int compareIgnoreCase(size_type pos, size_type n, const CharT* other) const requires NarrowChar<CharT>;
    int compareIgnoreCase(size_type pos, size_type n, const BasicString& other, size_type otherPos,
                          size_type otherN) const requires NarrowChar<CharT>;
    int compareIgnoreCase(size_type pos, size_type n, const StdString& other, size_type otherPos,
                          size_type otherN) const requires NarrowChar<CharT>;

    // Parsing never fails: text that does not parse gives the default.
    int toInt(int defaultValue) const requires NarrowChar<CharT>;
    unsigned toUInt(unsigned defaultValue) const requires NarrowChar<CharT>;
    std::int64_t toInt64(std::int64_t defaultValue) const requires NarrowChar<CharT>;
    double toDouble(double defaultValue) const requires NarrowChar<CharT>;
    unsigned hexToUInt(unsigned defaultValue) const requires NarrowChar<CharT>;
    std::uint64_t hexToUInt64(std::uint64_t defaultValue) const requires NarrowChar<CharT>;
    // False for the empty text, "0", and "no" or "false" in any case; true otherwise.
    bool toBool() const requires NarrowChar<CharT>;

    // Plain decimal digits with an optional '-'.
    static BasicString fromNumber(int value) requires NarrowChar<CharT>;
    static BasicString fromNumber(unsigned value) requires NarrowChar<CharT>;
    static BasicString fromNumber(long value) requires NarrowChar<CharT>;
    static BasicString fromNumber(unsigned long value) requires NarrowChar<CharT>;
    static BasicString fromNumber(long long value) requires NarrowChar<CharT>;
    static BasicString fromNumber(unsigned long long value) requires NarrowChar<CharT>;
    // Right-aligned, padded with spaces to the width.
    static BasicString fromNumber(int value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumber(unsigned value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumber(long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumber(unsigned long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumber(long long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumber(unsigned long long value, int width) requires NarrowChar<CharT>;
    // Padded with '0' to the width.
    static BasicString fromNumberZeroPadded(int value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberZeroPadded(unsigned value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberZeroPadded(long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberZeroPadded(unsigned long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberZeroPadded(long long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberZeroPadded(unsigned long long value, int width) requires NarrowChar<CharT>;
    // Upper-case hexadecimal without prefix; a signed value is written as the bit pattern of
    // its own width. With a width, zero-padded to it.
    static BasicString fromNumberHex(int value) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(unsigned value) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(long value) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(unsigned long value) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(long long value) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(unsigned long long value) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(int value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(unsigned value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(unsigned long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(long long value, int width) requires NarrowChar<CharT>;
    static BasicString fromNumberHex(unsigned long long value, int width) requires NarrowChar<CharT>;
    // The shortest text that reads back as the same value.
    static BasicString fromNumber(float value) requires NarrowChar<CharT>;
    static BasicString fromNumber(double value) requires NarrowChar<CharT>;
    static BasicString fromNumber(float value, int precision) requires NarrowChar<CharT>;
    static BasicString fromNumber(double value, int precision) requires NarrowChar<CharT>;
    static BasicString fromNumber(float value, int width, int precision) requires NarrowChar<CharT>;
    static BasicString fromNumber(double value, int width, int precision) requires NarrowChar<CharT>;
    // The pointer value as at least eight upper-case hexadecimal digits.
    static BasicString fromPointer(const void* pointer) requires NarrowChar<CharT>;

    // Text encodings and Unicode (StringEncoding.cpp).
    // The encoding to convert bytes from: the declared name upper-cased, with "UTF-16",
    // "UTF-16NE", "UTF-32" and "UTF-32NE" resolved by the byte-order mark.
    static BasicString resolveEncoding(const char* bytes, size_type count,
                                       const BasicString& encoding) requires NarrowChar<CharT>;
    // UTF-8 of bytes in the declared encoding. UTF-8 loses a leading byte-order mark and is
    // taken as it is; other encodings go through iconv, which drops invalid sequences. An
    // encoding iconv does not know gives the empty text.
    static BasicString fromEncoding(const char* bytes, size_type count,
                                    const BasicString& encoding) requires NarrowChar<CharT>;
    // The file's first maximum bytes (all for -1) as UTF-8 through fromEncoding; the empty
    // text for a missing or unreadable file.
    static BasicString fromFile(const BasicString& path, const BasicString& encoding,
                                long long maximum = -1) requires NarrowChar<CharT>;
    // The text in that normalisation form; unchanged when it is not valid UTF-8.
    BasicString normalize(NormalizationForm form) const requires NarrowChar<CharT>;
    // Backslash escapes (\n, \t, octal, \x, \u, \U, any other character for itself) replaced.
    BasicString unescape() const requires NarrowChar<CharT>;
    // The reverse: control characters, backslashes and every code point from 127 up as escape
    // sequences; with quote, double quotes too. Throws the UTF8 exceptions for text that is
    // not UTF-8.
    BasicString escape(bool quote) const requires NarrowChar<CharT>;
    // Appends the code point as UTF-8; throws UTF8::InvalidCodePointException for surrogates
    // and values above 0x10FFFF.
    void appendCodePoint(std::uint32_t codePoint) requires NarrowChar<CharT>;

private:
    StdString m_string;
};

extern template class BasicString<char>;
extern template class BasicString<char16_t>;

// UTF-8 text.
using String = BasicString<char>;

std::ostream& operator<<(std::ostream& out, const String& text);

} // namespace Ombrik::Foundation
