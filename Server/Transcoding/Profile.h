#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// What one branch of a topology outputs: the codec (as HTTP Live Streaming and MP4 name
// it), the bitrate and whether the stream is copied unchanged. The class of a profile picks
// the pipeline segment of its branch. Immutable, shared freely between threads.
class Profile : public Foundation::RefCountedObject
{
public:
    virtual Foundation::String getCodec() const = 0;
    virtual bool isPassthrough() const = 0;
    // Bits per second.
    virtual std::int32_t getBitrate() const = 0;
};

} // namespace Ombrik::Talveen::Transcoding
