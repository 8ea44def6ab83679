#include "Server/Subtitles/SubtitleMimeTypes.h"

#include <cstring>

namespace Ombrik::Talveen::Subtitles {

namespace {

const char* const knownTypes[] = {
    "application/x-ass", "application/x-srt", "application/x-micro-dvd-sub", "application/x-smi", "text/plain",
    "text/x-raw", "application/x-attributed-text", "subpicture/x-pgs", "subpicture/x-dvd", "text/x-web-vtt",
    "subpicture/x-dvb", "application/x-subtitle-unknown", "subtitle/x-kate", "application/x-kate"};

} // namespace

bool isSubtitleMimeType(const Foundation::String& mimeType)
{
    for (const char* type : knownTypes)
    {
        if (mimeType == type)
            return true;
    }
    return false;
}

} // namespace Ombrik::Talveen::Subtitles
