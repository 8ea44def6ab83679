#pragma once

#include <gst/audio/audio.h>
#include <gst/gst.h>

namespace VLC {

class Instance;

// A VLC codec module decoding compressed audio to interleaved PCM, one buffer at a time.
class AudioDecoder
{
public:
    // A decoder for the caps through the instance's libvlccore, or null when the version is
    // unsupported or construction fails. A decoder without a matching codec or module is
    // returned uninitialised.
    static AudioDecoder* newForCaps(Instance* instance, const GstCaps* caps);

    virtual bool getAudioInfo(GstAudioInfo* info) = 0;
    // The decoded samples (the caller owns them), or null.
    virtual GByteArray* decodeBuffer(GstBuffer* buffer) = 0;
    virtual void flush() = 0;
    // Whether the caps equal those the decoder was made for.
    virtual bool acceptsCaps(const GstCaps* caps) = 0;
    virtual bool isInitialized() = 0;
    virtual ~AudioDecoder() = default;
};

} // namespace VLC
