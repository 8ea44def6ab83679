/*
 * Turns the text of an ASS or SSA script into a header buffer and one timed buffer per usable
 * dialogue line. One line reader runs forward through three stages: the lines up to "[Events]"
 * become the header, the next "Format:" line gives the field names, and the dialogue lines after
 * it are split by those names. The order matters, because each stage starts where the one before
 * stopped reading. An event's fields are then looked up by name, and its start and end are turned
 * into nanoseconds.
 */
#include "Server/Subtitles/AssSubtitleParser.h"

#include "Server/Subtitles/SrtSubtitleParser.h"
#include "Server/Subtitles/SubtitlePatterns.h"
#include "Server/Subtitles/TextLines.h"

#include <cstring>

namespace Ombrik::Talveen::Subtitles {

namespace {

// The bound is 128 bits wide, like the sum in assTime, so an oversized time is caught before the
// cast to the 64-bit GstClockTime.
constexpr unsigned __int128 kLatest = static_cast<unsigned __int128>(1) << 63;

// The trimmed line, and whether it begins with prefix (ASCII letters without case).
bool startsWithWord(const Foundation::String& trimmedLine, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    // Only the line is folded, so prefix must be given in lower case.
    return trimmedLine.length() >= length && trimmedLine.substr(0, length).toLowerCaseAscii() == prefix;
}

// The text split at "," into at most maximum parts (-1: no limit), the last keeping the
// rest; no part for an empty text. One pass, so long lines of commas stay linear.
Foundation::Vector<Foundation::String> splitValues(const std::string& text, int maximum, bool trim)
{
    Foundation::Vector<Foundation::String> parts;
    if (text.empty())
        return parts;
    std::size_t start = 0;
    for (;;)
    {
        // With a maximum of 3, "a,b,c,d" gives "a", "b" and "c,d": after two parts the search for
        // commas stops.
        const bool last = maximum >= 0 && parts.size() + 1 >= static_cast<std::size_t>(maximum);
        const std::size_t comma = last ? std::string::npos : text.find(',', start);
        Foundation::String part(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        parts->push_back(trim ? part.trim() : part);
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

GstBuffer* bufferOf(const std::string& bytes)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    if (!bytes.empty())
        gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
    return buffer;
}

} // namespace

GstClockTime assTime(const Foundation::String& text)
{
    Poco::RegularExpression::MatchVec match;
    const std::string& subject = text.str();
    // Needs the whole match plus four groups: hours, minutes, seconds and fraction.
    if (SubtitlePatterns::assTime().match(subject, 0, match) == 0 || match.size() < 5)
        return GST_CLOCK_TIME_NONE;
    unsigned __int128 parts[3];
    for (int i = 0; i < 3; ++i)
        parts[i] = saturatedDecimal(subject, match[1 + i].offset, match[1 + i].length);
    // The fraction's first nine digits are the nanoseconds.
    const auto& fraction = match[4];
    std::uint64_t nanoseconds = 0;
    // Missing digits count as 0 and digits past the ninth are dropped, so a fraction of "5" gives
    // 500000000 and "0:01:02.5" gives 62500000000 ns.
    for (std::size_t i = 0; i < 9; ++i)
        nanoseconds = nanoseconds * 10 + (i < fraction.length ? static_cast<std::uint64_t>(subject[fraction.offset + i] - '0') : 0);
    const unsigned __int128 time = (parts[0] * 3600 + parts[1] * 60 + parts[2]) * 1000000000u + nanoseconds;
    return time >= kLatest ? GST_CLOCK_TIME_NONE : static_cast<GstClockTime>(time);
}

Foundation::Vector<Foundation::String> readAssFormat(TextLines& lines)
{
    Foundation::Vector<Foundation::String> names;
    std::string line;
    while (lines.next(line))
    {
        const Foundation::String trimmed = Foundation::String(line).trim();
        if (!startsWithWord(trimmed, "format:"))
            continue;
        // With nothing after the 7 characters of "format:" the list is empty, which the caller
        // treats like a missing line.
        return splitValues(trimmed.substr(7).toLowerCase().str(), -1, true);
    }
    return names;
}

Foundation::String assField(const Foundation::Vector<Foundation::String>& names,
                            const Foundation::Vector<Foundation::String>& values, const char* name,
                            const Foundation::String& defaultValue)
{
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        // The first of duplicate names wins. The comparison is exact, so name must be in lower
        // case like the names from readAssFormat.
        if (names[i] == name)
            return i < values.size() ? values[i] : defaultValue;
    }
    return defaultValue;
}

GstBuffer* makeAssEventBuffer(const Foundation::Vector<Foundation::String>& names,
                              const Foundation::Vector<Foundation::String>& values, int readOrder)
{
    const GstClockTime start = assTime(assField(names, values, "start", Foundation::String()));
    if (!GST_CLOCK_TIME_IS_VALID(start))
        return nullptr;
    const GstClockTime end = assTime(assField(names, values, "end", Foundation::String()));
    std::string text = std::to_string(readOrder);
    // The output order is fixed here, whatever order the format line uses. An absent field leaves
    // its place empty: read order 0 with only the text "Hi" gives "0,,,,,,,,Hi".
    for (const char* field : {"layer", "style", "name", "marginl", "marginr", "marginv", "effect", "text"})
    {
        text += ',';
        text += assField(names, values, field, Foundation::String()).str();
    }
    GstBuffer* buffer = bufferOf(text);
    GST_BUFFER_PTS(buffer) = start;
    // An end that is missing, unreadable or not after the start leaves the duration unset, but the
    // event is kept.
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_IS_VALID(end) && end > start ? end - start : GST_CLOCK_TIME_NONE;
    return buffer;
}

Foundation::AutoPtr<SubtitleData> parseAssSubtitles(const Foundation::String& text)
{
    TextLines lines(text.str());
    std::string header;
    std::string line;
    // Like a getline loop that runs until the end is met: a text ending in LF reads one more
    // empty line into the header.
    while (!lines.atEnd())
    {
        lines.next(line);
        if (Foundation::String(line).trim().toLowerCaseAscii() == "[events]")
            break;
        header += line;
        header += '\n';
    }
    Foundation::AutoPtr<SubtitleData> data(new SubtitleData("application/x-ass", bufferOf(header), true));
    // Must run after the header loop, since style sections have "Format:" lines of their own.
    const Foundation::Vector<Foundation::String> names = readAssFormat(lines);
    if (names.isEmpty())
        return data;
    int readOrder = 0;
    while (lines.next(line))
    {
        const Foundation::String trimmed = Foundation::String(line).trim();
        if (!startsWithWord(trimmed, "dialogue:"))
            continue;
        // The limit is the number of names, so commas in the last field survive. Values stay
        // untrimmed, which keeps blanks at the start of the text.
        const Foundation::Vector<Foundation::String> values =
            splitValues(trimmed.substr(9).str(), static_cast<int>(names.size()), false);
        if (GstBuffer* buffer = makeAssEventBuffer(names, values, readOrder))
        {
            data->addBuffer(buffer);
            // Advances only for events that were added, so skipped lines leave no gap in the
            // numbering.
            ++readOrder;
        }
    }
    return data;
}

} // namespace Ombrik::Talveen::Subtitles
