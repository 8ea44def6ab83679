/*
 * Holds the compiled patterns as constants with static initialisation, so static initialisers in
 * other source files must not rely on them being ready.
 */
#include "Server/Subtitles/SubtitlePatterns.h"

namespace Ombrik::Talveen::Subtitles {

namespace {

// Either "." or "," may precede the fraction, and the final ".*" takes whatever follows the end
// time.
const Poco::RegularExpression kSrtTiming(R"((\d+):(\d+):(\d+)[\.,](\d+)\s*-->\s*(\d+):(\d+):(\d+)[\.,](\d+).*)",
                                         Poco::RegularExpression::RE_UTF8, true);
const Poco::RegularExpression kMicroDVDLine(R"(\{(\d+)\}\s*\{(\d*)\}\s*(.*))", Poco::RegularExpression::RE_UTF8, true);
const Poco::RegularExpression kAssTime(R"((\d+):(\d+):(\d+).(\d+))", 0, true);

} // namespace

const Poco::RegularExpression& SubtitlePatterns::srtTiming()
{
    return kSrtTiming;
}

const Poco::RegularExpression& SubtitlePatterns::microDVDLine()
{
    return kMicroDVDLine;
}

const Poco::RegularExpression& SubtitlePatterns::assTime()
{
    return kAssTime;
}

} // namespace Ombrik::Talveen::Subtitles
