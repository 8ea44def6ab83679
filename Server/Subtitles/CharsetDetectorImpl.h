#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Subtitles {

// The character set of a subtitle file, from uchardet's universal detector fed blocks of
// 4096 bytes, with a byte score that tells Central European (windows-1250) from Western
// European (windows-1252) text and names glibc's iconv converts from.
class CharsetDetectorImpl
{
public:
    static constexpr std::size_t kBlockSize = 4096;

    // The detected name, empty when the file cannot be opened or nothing is detected. With a
    // maximum (-1: none), the block with which the bytes read reach it is not fed.
    static Foundation::String detect(const Foundation::String& path, long long maximum);

    // The detector's answer as reported: windows-1250 becomes windows-1252 when the score is
    // not positive, Big5 CP950, EUC-KR and UHC CP949; names compare without case.
    static Foundation::String adjustName(const Foundation::String& name, std::int64_t score);
    // The sum of the byte weights (positive speaks for windows-1250).
    static std::int64_t score(const unsigned char* bytes, std::size_t count);
};

} // namespace Ombrik::Talveen::Subtitles
