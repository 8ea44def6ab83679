/*
 * Converts single code points from and to UTF-8, holding both directions to the same range rule.
 * Decoding gathers the bits in locals and moves the caller's pointer only after the last check,
 * which lets a caller report or skip the bad spot after an exception. Encoding checks first and
 * writes afterwards, so a rejected code point leaves the output untouched.
 */
#include "Server/Foundation/UTF8.h"

namespace Ombrik::Foundation::UTF8 {

namespace {

bool isInvalidCodePoint(std::uint32_t codePoint)
{
    return codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF);
}

} // namespace

std::uint32_t next(const char*& position, const char* end)
{
    if (position >= end)
        throw NotEnoughRoomException();
    const auto* bytes = reinterpret_cast<const unsigned char*>(position);
    const unsigned char lead = bytes[0];
    int length;
    std::uint32_t codePoint;
    if (lead < 0x80) {
        length = 1;
        codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        // Continuation bytes (80 to BF) and F8 to FF cannot start a sequence.
        throw InvalidUTF8Exception(lead);
    }
    for (int i = 1; i < length; ++i) {
        // The bound is tested before the byte is read.
        if (position + i >= end)
            throw NotEnoughRoomException();
        if ((bytes[i] & 0xC0) != 0x80)
            throw InvalidUTF8Exception(lead);
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        codePoint = codePoint << 6 | (bytes[i] & 0x3F);
    }
    if (isInvalidCodePoint(codePoint))
        throw InvalidCodePointException(codePoint);
    // Rejects overlong forms: C0 80 decodes to 0, which needs one byte but used two.
    const int shortest = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
    if (shortest != length)
        throw InvalidUTF8Exception(lead);
    position += length;
    return codePoint;
}

// There is no bounds check, so output needs room for up to four bytes.
char* append(std::uint32_t codePoint, char* output)
{
    if (isInvalidCodePoint(codePoint))
        throw InvalidCodePointException(codePoint);
    auto* out = reinterpret_cast<unsigned char*>(output);
    if (codePoint < 0x80) {
        *out++ = static_cast<unsigned char>(codePoint);
    } else if (codePoint < 0x800) {
        *out++ = static_cast<unsigned char>(0xC0 | codePoint >> 6);
        *out++ = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out++ = static_cast<unsigned char>(0xE0 | codePoint >> 12);
        *out++ = static_cast<unsigned char>(0x80 | (codePoint >> 6 & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    } else {
        *out++ = static_cast<unsigned char>(0xF0 | codePoint >> 18);
        *out++ = static_cast<unsigned char>(0x80 | (codePoint >> 12 & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (codePoint >> 6 & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    }
    return reinterpret_cast<char*>(out);
}

} // namespace Ombrik::Foundation::UTF8
