/*
 * Converts text between UTF-8 and UTF-16 through Poco. The constructors funnel into one helper
 * whose result initialises the base string, and toString() goes the opposite way.
 */
#include "Server/Foundation/WideString.h"

#include <Poco/UnicodeConverter.h>

namespace Ombrik::Foundation {

namespace {

// Copies unit by unit because Poco's UTF-16 character type need not be char16_t. Sizes count
// units, not characters: U+1F600 is four UTF-8 bytes and becomes two units.
std::u16string utf8ToUtf16(const char* text, std::size_t length)
{
    Poco::UTF16String converted;
    Poco::UnicodeConverter::toUTF16(text, static_cast<int>(length), converted);
    std::u16string result;
    result.reserve(converted.size());
    for (auto unit : converted) {
        result.push_back(static_cast<char16_t>(unit));
    }
    return result;
}

} // namespace

WideString::WideString(const String& text) : BasicString<char16_t>(utf8ToUtf16(text.c_str(), text.length())) {}

WideString::WideString(const std::string& text) : BasicString<char16_t>(utf8ToUtf16(text.data(), text.length())) {}

// A null pointer gives an empty string; the check must come before the length is measured.
WideString::WideString(const char* text)
    : BasicString<char16_t>(text ? utf8ToUtf16(text, std::char_traits<char>::length(text)) : std::u16string())
{
}

WideString::WideString(const char* text, std::size_t length)
    : BasicString<char16_t>(text ? utf8ToUtf16(text, length) : std::u16string())
{
}

String WideString::toString() const
{
    Poco::UTF16String units;
    units.reserve(length());
    for (char16_t unit : str()) {
        units.push_back(static_cast<Poco::UTF16Char>(unit));
    }
    std::string utf8;
    Poco::UnicodeConverter::toUTF8(units, utf8);
    return String(std::move(utf8));
}

} // namespace Ombrik::Foundation
