#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/AttributedText.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSStyle.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// "&H", the alpha as ASS transparency (255 less it) when one is written, then blue, green
// and red, two upper-case hexadecimal digits each.
Foundation::String assColour(const std::uint8_t rgb[3], bool withAlpha, std::uint8_t alpha = 255);
// base × 1.2 to the power step, by repeated multiplication or division.
float scaledFontSize(float base, int step);

// The "Format:" line and one "Style:" line of the style, each with its line feed.
Foundation::String formatLine();
Foundation::String styleLine(const ASSStyle& style, const Foundation::String& name);

// Writes the ASS script header of one style and turns runs of attributed text into ASS event
// lines in GStreamer's block form, numbering them. Belongs to one element.
class ASSWriter
{
public:
    void setStyle(const ASSStyle& value) { style = value; }
    const ASSStyle& getStyle() const { return style; }

    Foundation::String header() const;
    // "ReadOrder,,Default,,0000,0000,0000,,Text" with the next ReadOrder.
    Foundation::String dialogue(const Foundation::List<Subtitles::AttributedText::Run>& runs);
    // The runs with override blocks where attributes change, line feeds as "\N".
    Foundation::String eventText(const Foundation::List<Subtitles::AttributedText::Run>& runs) const;
    // One override block for the change, or the empty text.
    Foundation::String overrideTags(const Subtitles::TextAttributes& changed, const Subtitles::TextAttributes& removed) const;

    std::int32_t eventCount = 0;

private:
    ASSStyle style;
};

} // namespace Ombrik::Talveen::Transcoding
