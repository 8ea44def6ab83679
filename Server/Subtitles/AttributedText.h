#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/TextAttributes.h"

#include <gst/gst.h>

namespace Ombrik::Talveen::Subtitles {

// Styled subtitle text as a list of runs in reading order, and its buffer form
// "application/x-attributed-text": a signed 32-bit run count, then per run the attribute
// block of TextAttributes::writeTo and the text as a string, little-endian throughout.
class AttributedText
{
public:
    // One piece of text with one attribute set. A plain value.
    class Run
    {
    public:
        TextAttributes getAttributes() const { return attributes; }
        void setAttributes(const TextAttributes& value) { attributes = value; }
        Foundation::String getText() const { return text; }
        void setText(const Foundation::String& value) { text = value; }

        friend bool operator==(const Run& a, const Run& b) { return a.attributes == b.attributes && a.text == b.text; }

    private:
        TextAttributes attributes;
        Foundation::String text;
    };

    static constexpr const char* kMediaType = "application/x-attributed-text";

    // A new buffer holding the runs; its timestamps and duration are left unset.
    static GstBuffer* toBuffer(const Foundation::List<Run>& runs);
    // The runs of the buffer (which stays the caller's). Reading ends at the first count,
    // field or length that does not fit in the bytes left, keeping the runs read so far;
    // nothing is allocated beyond what the bytes hold.
    static Foundation::List<Run> fromBuffer(GstBuffer* buffer);
};

} // namespace Ombrik::Talveen::Subtitles
