/*
 * Reads two line-based subtitle formats into buffers of attributed text. Both parsers have the
 * same shape: a loop asks a cue reader for the next buffer until it returns null, and the reader
 * passes over lines it cannot use. SubRip times become nanoseconds, while MicroDVD frame numbers
 * stay frame numbers in the same timestamp fields. The TextLines object holds the read position,
 * so the readers keep nothing between calls.
 */
#include "Server/Subtitles/SrtSubtitleParser.h"

#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/SubtitleMarkup.h"
#include "Server/Subtitles/SubtitlePatterns.h"
#include "Server/Subtitles/TextLines.h"

#include <Poco/Exception.h>

#include <limits>

namespace Ombrik::Talveen::Subtitles {

namespace {

// The first time refused, 2^63 ns. The limit also keeps a real time from equalling
// GST_CLOCK_TIME_NONE, which has all 64 bits set.
constexpr unsigned __int128 kLatest = static_cast<unsigned __int128>(1) << 63;

std::string group(const std::string& line, const Poco::RegularExpression::MatchVec& match, std::size_t index)
{
    // A group that took no part in the match has the offset npos, on which substr would throw.
    if (index >= match.size() || match[index].offset == std::string::npos)
        return std::string();
    return line.substr(match[index].offset, match[index].length);
}

bool isBlank(char c)
{
    // Codes 9 to 13 include the carriage return, so one left at the end of a line is trimmed and
    // does not keep a blank line from ending a cue.
    return (c >= 9 && c <= 13) || c == ' ';
}

std::string trimmed(const std::string& line)
{
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && isBlank(line[begin]))
        ++begin;
    while (end > begin && isBlank(line[end - 1]))
        --end;
    return line.substr(begin, end - begin);
}

// Matches the pattern; false when it does not match or the engine fails on the line.
bool matchLine(const Poco::RegularExpression& pattern, const std::string& line, Poco::RegularExpression::MatchVec& match)
{
    try
    {
        return pattern.match(line, 0, match) > 0;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// "|" as a line feed and the style codes as tags; other control codes go.
std::string microDVDText(const std::string& text)
{
    Foundation::String result(text);
    result.replaceAll("|", "\n");
    const char* codes[][2] = {{"{y:i}", "<i>"}, {"{y:u}", "<u>"}, {"{y:b}", "<b>"},
                              {"{Y:i}", "<i>"}, {"{Y:u}", "<u>"}, {"{Y:b}", "<b>"}};
    // The style codes have to become tags before the loop below, which would drop them like other
    // codes: "{y:i}Hi|you{c:1}" ends as "<i>Hi", a line feed and "you".
    for (const auto& code : codes)
        result.replaceAll(code[0], code[1]);
    // Every remaining "{...}" without "}" inside is dropped.
    const std::string& rewritten = result.str();
    std::string out;
    out.reserve(rewritten.size());
    std::size_t position = 0;
    while (position < rewritten.size())
    {
        const std::size_t open = rewritten.find('{', position);
        if (open == std::string::npos)
            break;
        const std::size_t close = rewritten.find('}', open + 1);
        if (close == std::string::npos)
            break;
        out.append(rewritten, position, open - position);
        position = close + 1;
    }
    // Keeps the rest after the last code, including a "{" that is never closed.
    out.append(rewritten, position, std::string::npos);
    return out;
}

} // namespace

std::uint64_t saturatedDecimal(const std::string& digits, std::size_t offset, std::size_t length)
{
    std::uint64_t value = 0;
    for (std::size_t i = offset; i < offset + length && i < digits.size(); ++i)
    {
        const char c = digits[i];
        if (c < '0' || c > '9')
            break;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a 5 gives exactly the largest value, while a 6 fails the test and saturates.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

GstClockTime srtTime(const std::string& line, const Poco::RegularExpression::MatchVec& match, int first)
{
    // 128 bits hold even four saturated parts after scaling, so an absurd hour count is refused
    // below instead of wrapping into a plausible time. For example, 0, 1, 2 and 500 give
    // 62500000000 ns.
    unsigned __int128 parts[4];
    for (int i = 0; i < 4; ++i)
    {
        const auto& part = match[static_cast<std::size_t>(first + i)];
        parts[i] = saturatedDecimal(line, part.offset, part.length);
    }
    const unsigned __int128 seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    const unsigned __int128 time = seconds * 1000000000u + parts[3] * 1000000u;
    return time >= kLatest ? GST_CLOCK_TIME_NONE : static_cast<GstClockTime>(time);
}

GstBuffer* readSrtCue(TextLines& lines)
{
    std::string line;
    Poco::RegularExpression::MatchVec match;
    for (;;)
    {
        // A timing line that is the last thing in the text has no cue text after it, so it ends
        // the search.
        if (!lines.next(line) || lines.atEnd())
            return nullptr;
        // The arrow is cheaper to look for than the pattern, which needs it.
        if (line.find("-->") == std::string::npos || !matchLine(SubtitlePatterns::srtTiming(), line, match))
            continue;
        const GstClockTime start = srtTime(line, match, 1);
        const GstClockTime end = srtTime(line, match, 5);
        // Checking the order here keeps the unsigned duration below from wrapping. The text of a
        // refused cue is then searched like other lines for the next timing line.
        if (!GST_CLOCK_TIME_IS_VALID(start) || !GST_CLOCK_TIME_IS_VALID(end) || end <= start)
            continue;
        std::string text;
        std::string textLine;
        for (bool first = true;; first = false)
        {
            lines.next(textLine);
            // The first blank line ends the cue; lines after it are passed over until another
            // timing line comes.
            const std::string part = trimmed(textLine);
            if (part.empty())
                break;
            if (!first)
                text += '\n';
            text += part;
            if (lines.atEnd())
                break;
        }
        const Foundation::List<AttributedText::Run> runs = parseMarkup(Foundation::String(std::move(text)));
        if (runs.isEmpty())
            continue;
        GstBuffer* buffer = AttributedText::toBuffer(runs);
        GST_BUFFER_PTS(buffer) = start;
        GST_BUFFER_DURATION(buffer) = end - start;
        return buffer;
    }
}

Foundation::AutoPtr<SubtitleData> parseSrtSubtitles(const Foundation::String& text)
{
    Foundation::AutoPtr<SubtitleData> data(new SubtitleData(AttributedText::kMediaType, nullptr, true));
    TextLines lines(text.str());
    while (GstBuffer* buffer = readSrtCue(lines))
        data->addBuffer(buffer);
    return data;
}

GstBuffer* readMicroDVDLine(TextLines& lines)
{
    std::string line;
    Poco::RegularExpression::MatchVec match;
    for (;;)
    {
        // The end is checked before reading, so a last line without a line feed is still used,
        // unlike a SubRip timing line.
        if (lines.atEnd() || !lines.next(line))
            return nullptr;
        if (line.find('{') == std::string::npos || !matchLine(SubtitlePatterns::microDVDLine(), line, match))
            continue;
        const Foundation::String startText(group(line, match, 1));
        const Foundation::String endText(group(line, match, 2));
        const std::int64_t start = startText.toUInt(0);
        const std::int64_t end = endText.isEmpty() ? -1 : endText.toInt(-1);
        const Foundation::List<AttributedText::Run> runs =
            parseMarkup(Foundation::String(microDVDText(group(line, match, 3))));
        GstBuffer* buffer = AttributedText::toBuffer(runs);
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(start);
        // A missing end, or one not after the start, gives 0: "{100}{150}" lasts 50 frames,
        // "{100}{90}" lasts 0.
        GST_BUFFER_DURATION(buffer) = end != -1 && end > start ? static_cast<GstClockTime>(end - start) : 0;
        return buffer;
    }
}

Foundation::AutoPtr<SubtitleData> parseMicroDVDSubtitles(const Foundation::String& text, int maximumItems)
{
    Foundation::AutoPtr<SubtitleData> data(new SubtitleData(AttributedText::kMediaType, nullptr, false));
    TextLines lines(text.str());
    while (GstBuffer* buffer = readMicroDVDLine(lines))
    {
        // The limit is checked after a buffer has been read, so the surplus one is released here;
        // with a limit of 0 the data stays empty.
        if (maximumItems >= 0 && data->bufferCount() >= static_cast<std::size_t>(maximumItems))
        {
            gst_buffer_unref(buffer);
            break;
        }
        data->addBuffer(buffer);
    }
    return data;
}

} // namespace Ombrik::Talveen::Subtitles
