#pragma once

#include <Poco/RegularExpression.h>

namespace Ombrik::Talveen::Subtitles {

// The patterns of the text subtitle parsers, compiled and studied once at start-up and
// shared read-only by every thread. The two UTF-8 patterns throw on subjects that are not
// UTF-8.
struct SubtitlePatterns
{
    // "hh:mm:ss,mmm --> hh:mm:ss,mmm": groups 1-4 start, 5-8 end.
    static const Poco::RegularExpression& srtTiming();
    // "{start}{end}text": groups start, end (may be empty), text.
    static const Poco::RegularExpression& microDVDLine();
    // "h:mm:ss.ff": groups hours, minutes, seconds, fraction.
    static const Poco::RegularExpression& assTime();
};

} // namespace Ombrik::Talveen::Subtitles
