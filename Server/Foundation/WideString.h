#pragma once

#include "Server/Foundation/String.h"

#include <string>

namespace Ombrik::Foundation {

// UTF-16 text (char16_t code units) for interfaces that take or give UTF-16. The UTF-8
// conversions take whatever Poco::UnicodeConverter makes of malformed input.
class WideString : public BasicString<char16_t>
{
public:
    WideString() = default;
    WideString(const char16_t* text) : BasicString<char16_t>(text) {}
    WideString(const BasicString<char16_t>& text) : BasicString<char16_t>(text) {}
    WideString(const std::u16string& text) : BasicString<char16_t>(text) {}
    // From UTF-8.
    WideString(const String& text);
    WideString(const std::string& text);
    WideString(const char* text);
    WideString(const char* text, std::size_t length);

    // To UTF-8.
    String toString() const;
};

} // namespace Ombrik::Foundation
