#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Subtitles/SubtitleData.h"

#include <gst/gst.h>

namespace Ombrik::Talveen::Subtitles {

class TextLines;

// An ASS or SSA script as "application/x-ass" data: the lines before "[Events]" as codec
// data, one buffer per "Dialogue:" line in the Matroska block layout (ReadOrder, Layer,
// Style, Name, MarginL, MarginR, MarginV, Effect, Text), not finished. Never null.
Foundation::AutoPtr<SubtitleData> parseAssSubtitles(const Foundation::String& text);
// The lower-cased, trimmed names of the next "Format:" line; empty when there is none.
Foundation::Vector<Foundation::String> readAssFormat(TextLines& lines);
// The value at the position of name in names; the default when names lacks it or the line
// has fewer values.
Foundation::String assField(const Foundation::Vector<Foundation::String>& names,
                            const Foundation::Vector<Foundation::String>& values, const char* name,
                            const Foundation::String& defaultValue);
// The event's buffer; null when its start is no time.
GstBuffer* makeAssEventBuffer(const Foundation::Vector<Foundation::String>& names,
                              const Foundation::Vector<Foundation::String>& values, int readOrder);
// "h:mm:ss.ff" in ns; GST_CLOCK_TIME_NONE when the text holds no time or one beyond 2^63 ns.
GstClockTime assTime(const Foundation::String& text);

} // namespace Ombrik::Talveen::Subtitles
