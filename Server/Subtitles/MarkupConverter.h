#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/AttributedText.h"

namespace Ombrik::Talveen::Subtitles {

// Converters between the text forms of subtitle cues and runs of attributed text. Pure
// functions; bad text never throws, it only loses markup.
class MarkupConverter
{
public:
    // Open elements of Pango markup beyond this many add no attributes of their own.
    static constexpr std::size_t kMaximumDepth = 256;

    // The Text field of one ASS event in GStreamer's block form (ReadOrder, Layer, Style,
    // Name, MarginL, MarginR, MarginV, Effect, Text): line breaks, hard spaces and the single
    // b, i, u and s override blocks as runs, other override blocks dropped. No runs for fewer
    // than nine fields or drawing mode.
    static Foundation::List<AttributedText::Run> runsFromASS(const Foundation::String& line);
    // Pango markup; markup the XML reader refuses goes through the tagged-text parser. No
    // external entity or DTD is ever read.
    static Foundation::List<AttributedText::Run> runsFromPangoMarkup(const Foundation::String& markup);
    // One run with the whole text.
    static Foundation::List<AttributedText::Run> runsFromPlainText(const Foundation::String& text);
    // WebVTT cue text: a line feed, then each line after "&lrm;", bold, italic and underline
    // as tags; empty when there is nothing to show.
    static Foundation::String runsToWebVTT(const Foundation::List<AttributedText::Run>& runs);
};

} // namespace Ombrik::Talveen::Subtitles
