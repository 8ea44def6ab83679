#pragma once

#include "Server/Transcoding/Profile.h"

namespace Ombrik::Talveen::Transcoding {

// A profile of fixed values; every concrete profile is one, told apart by its class.
class SimpleProfile : public Profile
{
public:
    SimpleProfile(const Foundation::String& codec, std::int32_t bitrate, bool passthrough)
        : codec(codec), bitrate(bitrate), passthrough(passthrough)
    {
    }

    Foundation::String getCodec() const override { return codec; }
    bool isPassthrough() const override { return passthrough; }
    std::int32_t getBitrate() const override { return bitrate; }

private:
    const Foundation::String codec;
    const std::int32_t bitrate;
    const bool passthrough;
};

} // namespace Ombrik::Talveen::Transcoding
