#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Subtitles {

// True for the media types of subtitle streams and files the system knows, compared exactly.
bool isSubtitleMimeType(const Foundation::String& mimeType);

} // namespace Ombrik::Talveen::Subtitles
