#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Transcoding {

// The URL space of live playback on the public HTTP server, shared by the playlist writer,
// which builds the URLs, and the live-transcoding request handler, which serves them.
const Foundation::String& liveTranscodingBasePath();   // "/live-transcoding"
const Foundation::String& livePlaylistPathPrefix();    // the base and "/playlist/"
const Foundation::String& liveSegmentPathPrefix();     // the base and "/segment/"
const Foundation::String& liveKeepPathPrefix();        // the base and "/keep/"

} // namespace Ombrik::Talveen::Transcoding
