#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Subtitles {

// The subtitle media types the pipeline recognises as subtitle caps (the known table) and
// those it can convert or render (the supported table). Whole, case-sensitive matches.
bool isSubtitleMimeType(const Foundation::String& mimeType);
bool isSupportedSubtitleMimeType(const Foundation::String& mimeType);

// The tables joined with ";" in table order, usable as GStreamer caps strings.
Foundation::String knownSubtitleMimeTypes();
Foundation::String supportedSubtitleMimeTypes();

} // namespace Ombrik::Talveen::Subtitles
