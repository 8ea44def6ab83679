/*
 * Escapes control characters in one pass over the bytes. Both public functions share one routine
 * and differ only in whether line feeds and tabs survive; a carriage return is escaped either way.
 */
#include "Server/Core/Logging/EscapedText.h"

namespace Ombrik::Talveen::Logging {

namespace {

std::string escape(std::string_view text, bool keepLayout)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size())
        {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
            {
                out += "\\u00";
                out += digits[next >> 4];
                out += digits[next & 0x0F];
                ++i;
                continue;
            }
        }
        if (c >= 0x20 && c != 0x7F)
        {
            out += static_cast<char>(c);
            continue;
        }
        if (keepLayout && (c == '\n' || c == '\t'))
        {
            out += static_cast<char>(c);
            continue;
        }
        switch (c)
        {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            // High nibble first: 0x1B gives "\x1B".
            out += digits[c >> 4];
            out += digits[c & 0x0F];
            break;
        }
    }
    return out;
}

} // namespace

std::string escapeControlCharacters(std::string_view text)
{
    return escape(text, false);
}

std::string escapeControlCharactersInMessage(std::string_view text)
{
    return escape(text, true);
}

} // namespace Ombrik::Talveen::Logging
