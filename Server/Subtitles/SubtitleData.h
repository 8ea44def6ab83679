#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Subtitles {

// The parsed subtitles of one external subtitle file, shared between the topology that
// names the file and the element that plays it out. Holds the media type of the subtitles
// so far; the codec data and the timed buffers come with the subtitle loaders.
class SubtitleData : public Foundation::RefCountedObject
{
public:
    explicit SubtitleData(const Foundation::String& mimeType) : mimeType(mimeType) {}

    const Foundation::String& getMimeType() const { return mimeType; }

private:
    Foundation::String mimeType;
};

} // namespace Ombrik::Talveen::Subtitles
