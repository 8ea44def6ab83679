#pragma once

#include "Server/Core/Model/MediaInfo.h"
#include "Server/Subtitles/SubtitleReference.h"

namespace Ombrik::Talveen::Model {

// The subtitle reference that the media information lists for the item and that equals the
// client's; the default reference (no subtitles) when none does. The client's text is never
// trusted for a path: only the server's own references are used (playback and conversion
// orders alike).
Subtitles::SubtitleReference listedSubtitleReference(const Subtitles::SubtitleReference& fromClient,
                                                     const MediaInfo* mediaInfo);

} // namespace Ombrik::Talveen::Model
