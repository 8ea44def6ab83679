#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleData.h"

#include <Poco/RegularExpression.h>

#include <gst/gst.h>

namespace Ombrik::Talveen::Subtitles {

class TextLines;

// SubRip text as time-based "application/x-attributed-text" data, one buffer per cue in file
// order (not finished). Lines that make the pattern engine fail are skipped. Never null.
Foundation::AutoPtr<SubtitleData> parseSrtSubtitles(const Foundation::String& text);
// The next cue with a timing line ending in LF, an end after its start and text giving at
// least one run; null at the end.
GstBuffer* readSrtCue(TextLines& lines);
// The time of groups first to first + 3 (hours, minutes, seconds, milliseconds) in ns;
// GST_CLOCK_TIME_NONE beyond 2^63 ns.
GstClockTime srtTime(const std::string& line, const Poco::RegularExpression::MatchVec& match, int first);

// MicroDVD "{start}{end}text" lines as frame-based "application/x-attributed-text" data, at
// most maximumItems buffers (-1: no limit), not finished. Never null.
Foundation::AutoPtr<SubtitleData> parseMicroDVDSubtitles(const Foundation::String& text, int maximumItems);
// The next item line's buffer (PTS the start frame, duration the frame count or 0); null at
// the end.
GstBuffer* readMicroDVDLine(TextLines& lines);

// Decimal digits as a number, saturating at the largest value.
std::uint64_t saturatedDecimal(const std::string& digits, std::size_t offset, std::size_t length);

} // namespace Ombrik::Talveen::Subtitles
