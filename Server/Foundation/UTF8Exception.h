#pragma once

#include <cstdint>
#include <exception>

namespace Ombrik::Foundation::UTF8 {

// Base of the errors of UTF-8 decoding and encoding.
class Exception : public std::exception
{
};

// A code point above 0x10FFFF or a surrogate (D800-DFFF).
class InvalidCodePointException : public Exception
{
public:
    explicit InvalidCodePointException(std::uint32_t codePoint) : _codePoint(codePoint) {}
    const char* what() const noexcept override { return "Invalid code point"; }
    std::uint32_t codePoint() const { return _codePoint; }

private:
    std::uint32_t _codePoint;
};

// An invalid lead byte, a missing continuation byte or an overlong sequence.
class InvalidUTF8Exception : public Exception
{
public:
    explicit InvalidUTF8Exception(std::uint8_t leadByte) : _leadByte(leadByte) {}
    const char* what() const noexcept override { return "Invalid UTF-8"; }
    std::uint8_t leadByte() const { return _leadByte; }

private:
    std::uint8_t _leadByte;
};

// A sequence cut off by the end of the text.
class NotEnoughRoomException : public Exception
{
public:
    const char* what() const noexcept override { return "Not enough space"; }
};

} // namespace Ombrik::Foundation::UTF8
