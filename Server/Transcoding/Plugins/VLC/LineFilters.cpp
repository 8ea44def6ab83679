/*
 * Blanks unwanted lines of standard error by replacing them with an empty string; lines that match
 * nothing pass unchanged. The warning filter carries one flag from call to call, so lines must
 * reach it in their original order, while the AC-3 filter judges each line alone.
 */
#include "Server/Transcoding/Plugins/VLC/LineFilters.h"

#include <atomic>
#include <cctype>
#include <string>

namespace VLC {

namespace {

// Whether the last line examined opened a warning block.
std::atomic<bool> warningBlockOpen{false};

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

void vlcWarningLineFilter(Ombrik::Foundation::String& line)
{
    const std::string& text = line.str();
    if (warningBlockOpen.load() && (startsWith(text, "  ") || startsWith(text, "\t")))
    {
        line = Ombrik::Foundation::String();
        return;
    }
    // Reached by an unindented line, or by an indented one with no block open. Either way no block
    // continues past it, though the header test below may open a new one at once.
    warningBlockOpen.store(false);
    std::string lower = text;
    // std::tolower is undefined for negative values, so bytes above 127 go through unsigned char
    // first.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (startsWith(lower, "[") && contains(lower, "warning") && contains(lower, "vlc"))
    {
        line = Ombrik::Foundation::String();
        warningBlockOpen.store(true);
    }
    else if (startsWith(lower, "[mpeg4 @") || startsWith(lower, "[mpeg2video @"))
    {
        line = Ombrik::Foundation::String();
    }
}

void ac3LineFilter(Ombrik::Foundation::String& line)
{
    const std::string& text = line.str();
    if (startsWith(text, "[ac3 @") && (contains(text, "channel_layout") || contains(text, "channel layout")))
        line = Ombrik::Foundation::String();
}

} // namespace VLC
