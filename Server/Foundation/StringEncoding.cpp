// The text-encoding and Unicode members of String: conversion from declared encodings through
// iconv, reading text files, normalisation through GLib and unescaping.

#include "Server/Foundation/String.h"

#include "Server/Foundation/FileUtil.h"
#include "Server/Foundation/UTF8.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <vector>

namespace Ombrik::Foundation {

namespace {

// The names are upper case because resolveEncoding compares them with an upper-cased request, so
// "utf-16" and "UTF-16" take the same branch.
const String kUTF8("UTF-8");
const String kUTF16("UTF-16");
const String kUTF16NE("UTF-16NE");
const String kUTF32("UTF-32");
const String kUTF32NE("UTF-32NE");

// The length test comes first, so memcmp never reads beyond count bytes. The prefix length is
// passed explicitly because the UTF-32 marks contain zero bytes, at which strlen would stop.
bool startsWithBytes(const char* bytes, std::size_t count, const char* prefix, std::size_t prefixLength)
{
    return count >= prefixLength && std::memcmp(bytes, prefix, prefixLength) == 0;
}

// Writes a code point as UTF-8 the way escape sequences denote it: surrogates included,
// nothing above 0x10FFFF.
void appendEscapedCodePoint(std::string& out, std::uint32_t codePoint)
{
    // An out-of-range value is dropped silently and unescape carries on, whereas UTF8::append
    // would throw.
    if (codePoint > 0x10FFFF)
        return;
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | codePoint >> 6);
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // Surrogates take this branch too: 0xD83D becomes ED A0 BD.
        out += static_cast<char>(0xE0 | codePoint >> 12);
        out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | codePoint >> 18);
        out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Length of the UTF-8 sequence that lead starts; 1 for bytes that start none.
std::size_t sequenceLength(unsigned char lead)
{
    // The mask keeps the length bits of the lead: 0xC3 & 0xE0 is 0xC0, hence two bytes. The result
    // is at least 1 for every byte, so a loop advancing by it always makes progress.
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

} // namespace

template <class CharT>
BasicString<CharT> BasicString<CharT>::resolveEncoding(const char* bytes, size_type count,
                                                       const BasicString& encoding) requires NarrowChar<CharT>
{
    const String name = encoding.toUpperCase();
    // The byte-order mark decides, and each name has its own fallback when the mark is absent:
    // big-endian for UTF-16, little-endian for UTF-16NE. Each test therefore looks only for the
    // mark of the opposite order.
    if (name == kUTF16)
        return String(startsWithBytes(bytes, count, "\xFF\xFE", 2) ? "UTF-16LE" : "UTF-16BE");
    if (name == kUTF16NE)
        return String(startsWithBytes(bytes, count, "\xFE\xFF", 2) ? "UTF-16BE" : "UTF-16LE");
    // Marks are tested only within the declared family, since FF FE 00 00 also starts with the
    // UTF-16 mark: it selects UTF-16LE under "UTF-16" and UTF-32LE here.
    if (name == kUTF32)
        return String(startsWithBytes(bytes, count, "\xFF\xFE\x00\x00", 4) ? "UTF-32LE" : "UTF-32BE");
    if (name == kUTF32NE)
        return String(startsWithBytes(bytes, count, "\x00\x00\xFE\xFF", 4) ? "UTF-32BE" : "UTF-32LE");
    // Other names go on to fromEncoding in upper case, without a check that iconv knows them.
    return name;
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::fromEncoding(const char* bytes, size_type count,
                                                    const BasicString& encoding) requires NarrowChar<CharT>
{
    const String resolved = resolveEncoding(bytes, count, encoding);
    // UTF-8 input skips iconv: apart from a leading mark, the bytes are taken over without
    // validation. An alias such as "UTF8" does not match and is converted by iconv.
    if (resolved == kUTF8) {
        if (startsWithBytes(bytes, count, "\xEF\xBB\xBF", 3)) {
            bytes += 3;
            count -= 3;
        }
        return String(std::string(bytes, count));
    }

    // glibc's iconv: "//IGNORE" discards invalid input sequences, "//TRANSLIT" transliterates.
    iconv_t converter = iconv_open("UTF-8//TRANSLIT//IGNORE", resolved.c_str());
    // iconv_open reports failure, such as an unknown encoding name, with the value -1 and not
    // null. The caller then gets an empty string, just as for empty input.
    if (converter == reinterpret_cast<iconv_t>(-1))
        return String();

    std::string result;
    std::vector<char> chunk(65536);
    // iconv's signature takes a non-const input pointer, although it only reads the bytes.
    char* input = const_cast<char*>(bytes);
    std::size_t inputLeft = count;
    // Each pass converts at most one chunk of output. iconv moves input and inputLeft itself, so
    // the next pass resumes where the last one stopped.
    while (inputLeft > 0) {
        char* output = chunk.data();
        std::size_t outputLeft = chunk.size();
        const char* inputBefore = input;
        const std::size_t rc = iconv(converter, &input, &inputLeft, &output, &outputLeft);
        // errno is saved at once because the append below may allocate and overwrite it.
        const int error = errno;
        // The output is kept before rc is examined, because a failing call has still converted
        // everything up to the point of failure.
        result.append(chunk.data(), static_cast<std::size_t>(output - chunk.data()));
        // Any result other than -1 means that the whole input was consumed.
        if (rc != static_cast<std::size_t>(-1))
            break;
        // The chunk is full; its contents are already in result, so it can be reused.
        if (error == E2BIG)
            continue;
        // With "//IGNORE" glibc still reports EILSEQ after skipping; go on with the rest, and
        // drop the offending byte ourselves should the converter not have moved.
        if (error == EILSEQ && inputLeft > 0) {
            // Without this forced step, an iconv that stays on the bad byte would make the loop
            // run forever.
            if (input == inputBefore) {
                ++input;
                --inputLeft;
            }
            continue;
        }
        break; // EINVAL: an incomplete sequence at the end
    }
    iconv_close(converter);
    return String(result);
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::fromFile(const BasicString& path, const BasicString& encoding,
                                                long long maximum) requires NarrowChar<CharT>
{
    Poco::File file(path.c_str());
    try {
        if (!file.exists() || !file.canRead())
            return String();
    } catch (const Poco::FileAccessDeniedException&) {
        return String();
    }
    // This call is outside the try block, so an exception from it reaches the caller.
    std::uint64_t size = file.getSize();
    // A negative maximum means no limit. The limit counts bytes of the file, not characters, so it
    // can cut a sequence in two; iconv input then loses the partial end.
    if (maximum >= 0 && static_cast<std::uint64_t>(maximum) < size)
        size = static_cast<std::uint64_t>(maximum);

    FILE* stream = openFile(path, String("rb"));
    if (!stream)
        return String();
    std::vector<char> bytes(static_cast<std::size_t>(size));
    // Only the bytes actually read are passed on, so a file that shrank after getSize does not add
    // trailing zeros from the buffer.
    const std::size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), stream);
    std::fclose(stream);
    return fromEncoding(bytes.data(), got, encoding);
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::normalize(NormalizationForm form) const requires NarrowChar<CharT>
{
    GNormalizeMode mode;
    switch (form) {
    case eNormalizationFormD: mode = G_NORMALIZE_NFD; break;
    case eNormalizationFormKD: mode = G_NORMALIZE_NFKD; break;
    case eNormalizationFormC: mode = G_NORMALIZE_NFC; break;
    case eNormalizationFormKC: mode = G_NORMALIZE_NFKC; break;
    // A form outside the four known ones leaves the text unchanged.
    default: return *this;
    }
    gchar* normalized = g_utf8_normalize(c_str(), static_cast<gssize>(length()), mode);
    if (!normalized)
        return *this; // not valid UTF-8
    String result(normalized);
    // GLib allocated the buffer, so g_free must release it, and only after result has been built
    // from it.
    g_free(normalized);
    return result;
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::unescape() const requires NarrowChar<CharT>
{
    const char* p = c_str();
    const char* const end = p + length();
    std::string out;
    out.reserve(length());
    // Every pass consumes at least one byte. Plain text and self-standing characters are copied
    // and skip the encoding step at the bottom; the other escapes set codePoint and reach it.
    while (p < end) {
        if (*p == '\0')
            break;
        if (*p != '\\') {
            // The minimum keeps a sequence cut off by the end within the text. The length comes
            // from the lead byte alone, so in malformed text such as C3 5C 6E the backslash is
            // copied as part of the sequence and starts no escape.
            std::size_t n = std::min<std::size_t>(sequenceLength(static_cast<unsigned char>(*p)), end - p);
            out.append(p, n);
            p += n;
            continue;
        }
        ++p;
        if (p == end) {
            out += '\\'; // a trailing backslash stays
            break;
        }
        const char c = *p;
        std::uint32_t codePoint;
        switch (c) {
        case 'n': codePoint = '\n'; ++p; break;
        case 't': codePoint = '\t'; ++p; break;
        case 'r': codePoint = '\r'; ++p; break;
        case 'b': codePoint = '\b'; ++p; break;
        case 'f': codePoint = '\f'; ++p; break;
        case 'v': codePoint = '\v'; ++p; break;
        case 'a': codePoint = '\a'; ++p; break;
        case 'x':
        case 'u':
        case 'U': {
            // These are upper limits: fewer digits are accepted, and the first non-hex character
            // ends the number. Eight digits fill the 32 bits of codePoint exactly, so the shift
            // loses nothing. The value is a code point, not a raw byte: \xE9 yields C3 A9.
            const int maxDigits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            ++p;
            codePoint = 0;
            int digits = 0;
            while (digits < maxDigits && p < end && hexValue(*p) >= 0) {
                codePoint = codePoint << 4 | static_cast<std::uint32_t>(hexValue(*p));
                ++p;
                ++digits;
            }
            // Without digits the letter stands for itself, so \xg gives "xg".
            if (digits == 0)
                codePoint = static_cast<unsigned char>(c);
            break;
        }
        default:
            // Up to three octal digits are read: \101 is 1 * 64 + 0 * 8 + 1 = 65, "A". The
            // largest, \777, is 511 and becomes the two bytes C7 BF.
            if (c >= '0' && c <= '7') {
                codePoint = 0;
                for (int digits = 0; digits < 3 && p < end && *p >= '0' && *p <= '7'; ++digits, ++p)
                    codePoint = codePoint << 3 | static_cast<std::uint32_t>(*p - '0');
            } else {
                // Any other character stands for itself, multi-byte ones whole.
                std::size_t n = std::min<std::size_t>(sequenceLength(static_cast<unsigned char>(c)), end - p);
                // No codePoint is set on this path, so the continue must bypass the code after the
                // switch.
                out.append(p, n);
                p += n;
                continue;
            }
        }
        if (codePoint == 0)
            break; // the text ends at the first NUL produced
        appendEscapedCodePoint(out, codePoint);
    }
    if (out.size() > length())
        out.resize(length());
    return String(out);
}

template <class CharT>
BasicString<CharT> BasicString<CharT>::escape(bool quote) const requires NarrowChar<CharT>
{
    // Indexed by code point minus 7, so the order must follow the codes 7 to 13: newline, 10,
    // picks entry 3.
    static const char* const kControlEscapes[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
    const char* p = c_str();
    const char* const end = p + length();
    std::string out;
    out.reserve(length());
    char sequence[16];
    while (p < end) {
        // Malformed UTF-8 makes next throw, and the exception leaves escape without a result.
        const std::uint32_t codePoint = UTF8::next(p, end);
        if (codePoint >= 7 && codePoint <= 13) {
            out += kControlEscapes[codePoint - 7];
        } else if (codePoint == '\\') {
            out += "\\\\";
        } else if (quote && codePoint == '"') {
            out += "\\\"";
        } else if (codePoint < 32 || codePoint == 127) {
            std::snprintf(sequence, sizeof sequence, "\\x%X", codePoint);
            out += sequence;
        } else if (codePoint >= 128 && codePoint <= 0xFFFF) {
            std::snprintf(sequence, sizeof sequence, "\\u%.4X", codePoint);
            out += sequence;
        } else if (codePoint > 0xFFFF) {
            std::snprintf(sequence, sizeof sequence, "\\U%.8X", codePoint);
            out += sequence;
        } else {
            out += static_cast<char>(codePoint);
        }
    }
    return String(out);
}

template <class CharT>
void BasicString<CharT>::appendCodePoint(std::uint32_t codePoint) requires NarrowChar<CharT>
{
    // Four bytes are the most UTF8::append writes. It throws before this string is touched, so an
    // invalid code point leaves the text as it was.
    char bytes[4];
    const char* after = UTF8::append(codePoint, bytes);
    *this += BasicString(bytes, static_cast<size_type>(after - bytes));
}

// The member templates are defined in this source file, so other translation units link against
// these instantiations; a new member defined here needs its own line.
template String String::resolveEncoding(const char*, size_type, const String&);
template String String::fromEncoding(const char*, size_type, const String&);
template String String::fromFile(const String&, const String&, long long);
template String String::normalize(NormalizationForm) const;
template String String::unescape() const;
template String String::escape(bool) const;
template void String::appendCodePoint(std::uint32_t);

} // namespace Ombrik::Foundation
