#pragma once

#include <gst/audio/audio.h>
#include <gst/gst.h>

namespace VLC {

class Instance;
struct EncoderDescriptor;

// A VLC codec module encoding PCM to AAC or AC-3.
class AudioEncoder
{
public:
    struct Configuration
    {
        GstAudioInfo info;
        const EncoderDescriptor* descriptor = nullptr;
        // Bits per second.
        int bitrate = 0;
    };

    // An encoder through the instance's libvlccore, or null when the version is unsupported,
    // construction fails or no encoder module opens.
    static AudioEncoder* newForConfig(Instance* instance, const Configuration& configuration);

    // The sample format the module takes.
    virtual GstAudioFormat inputFormat() = 0;
    // New caps of the encoded stream.
    virtual GstCaps* outputCaps() = 0;
    // The encoded buffer, or null; *samples is the number of input samples it stands for.
    virtual GstBuffer* encode(GstBuffer* buffer, int* samples) = 0;
    virtual ~AudioEncoder() = default;
};

} // namespace VLC
