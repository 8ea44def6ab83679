/*
 * Builds each live playback path once, on its first call, in a function-local static that later
 * calls return by reference. The three prefixes call the base function, so they work in any order
 * of use.
 */
#include "Server/Transcoding/LiveTranscodingUrls.h"

namespace Ombrik::Talveen::Transcoding {

const Foundation::String& liveTranscodingBasePath()
{
    static const Foundation::String path("/live-transcoding");
    return path;
}

const Foundation::String& livePlaylistPathPrefix()
{
    static const Foundation::String path(liveTranscodingBasePath() + "/playlist/");
    return path;
}

const Foundation::String& liveSegmentPathPrefix()
{
    static const Foundation::String path(liveTranscodingBasePath() + "/segment/");
    return path;
}

const Foundation::String& liveKeepPathPrefix()
{
    static const Foundation::String path(liveTranscodingBasePath() + "/keep/");
    return path;
}

} // namespace Ombrik::Talveen::Transcoding
