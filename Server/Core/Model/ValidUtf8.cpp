/*
 * Copies valid sequences and substitutes bad bytes one at a time, after a first check that returns
 * valid text at once.
 */
#include "Server/Core/Model/ValidUtf8.h"

#include <utf8cpp/utf8.h>

namespace Ombrik::Talveen::Model {

std::string validUtf8(const std::string& text)
{
    if (utf8::is_valid(text.begin(), text.end()))
        return text;
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + 8);
    auto it = text.begin();
    while (it != text.end())
    {
        const auto start = it;
        try
        {
            utf8::next(it, text.end());
            out.append(start, it);
        }
        catch (const utf8::exception&)
        {
            out += kReplacement;
            // Resuming one byte after the start guarantees progress and keeps valid text that
            // follows: E2 82 41 gives two replacements and then "A".
            it = start + 1;
        }
    }
    return out;
}

} // namespace Ombrik::Talveen::Model
