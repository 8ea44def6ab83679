#pragma once

#include <string>
#include <string_view>

namespace Ombrik::Talveen::Subtitles {

// Reads a text line by line as std::getline does on a string stream: lines end at LF (a CR
// before it stays), a last line without LF is read and ends the text, and a read at the end
// fails with an empty line.
class TextLines
{
public:
    explicit TextLines(std::string_view text) : text(text) {}

    // False, with an empty line, when nothing was left to read.
    bool next(std::string& line)
    {
        if (position >= text.size())
        {
            line.clear();
            ended = true;
            return false;
        }
        const std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos)
        {
            line.assign(text.substr(position));
            position = text.size();
            ended = true;
            return true;
        }
        line.assign(text.substr(position, end - position));
        position = end + 1;
        return true;
    }

    // Whether a read has met the end of the text.
    bool atEnd() const { return ended; }

private:
    std::string_view text;
    std::size_t position = 0;
    bool ended = false;
};

} // namespace Ombrik::Talveen::Subtitles
