#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/AttributedText.h"

namespace Ombrik::Talveen::Subtitles {

// The runs of one cue's text with the tags <b>, <i>, <u>, <font color="..."> and </b>,
// </i>, </u> (which also ends a colour), white space allowed inside them. Other tags are
// dropped; text outside tags is copied (invalid UTF-8 becomes U+FFFD). The text ends at its
// first zero byte. Never fails: bad markup only loses text. Open tags beyond
// TextStyleStack::kMaximumDepth are kept as text.
Foundation::List<AttributedText::Run> parseMarkup(const Foundation::String& text);

} // namespace Ombrik::Talveen::Subtitles
