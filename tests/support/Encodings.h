#pragma once

#include <cstddef>
#include <string>

namespace Ombrik::TestSupport {

// Upper-case hexadecimal digits of bytes, two a byte.
std::string hexOf(const unsigned char* bytes, std::size_t count);

// Base64 of bytes on one line.
std::string base64Of(const std::string& bytes);

} // namespace Ombrik::TestSupport
