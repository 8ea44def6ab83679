#pragma once

#include "Server/Foundation/UTF8Exception.h"

#include <cstdint>

namespace Ombrik::Foundation::UTF8 {

// Decodes the code point at position and moves position past it. Throws NotEnoughRoomException,
// InvalidUTF8Exception or InvalidCodePointException; position stays put on failure.
std::uint32_t next(const char*& position, const char* end);

// Writes the code point as one to four bytes and returns the position after them.
// Throws InvalidCodePointException above 0x10FFFF and for surrogates.
char* append(std::uint32_t codePoint, char* output);

} // namespace Ombrik::Foundation::UTF8
