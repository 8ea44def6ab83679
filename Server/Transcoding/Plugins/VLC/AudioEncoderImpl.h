/*
 * Declares the encoder that runs a module on a libvlccore core; it owns both, along with the
 * configuration.
 */
#pragma once

#include "Server/Transcoding/Plugins/VLC/AudioEncoder.h"
#include "Server/Transcoding/Plugins/VLC/Core.h"

#include <memory>

namespace VLC {

class AudioEncoderImpl : public AudioEncoder
{
public:
    // Throws when no encoder module opens.
    AudioEncoderImpl(std::unique_ptr<Core> core, const Configuration& configuration);
    ~AudioEncoderImpl() override;

    GstAudioFormat inputFormat() override;
    GstCaps* outputCaps() override;
    GstBuffer* encode(GstBuffer* buffer, int* samples) override;

private:
    // Declared before encoder, so it is destroyed after it.
    std::unique_ptr<Core> core;
    Configuration configuration;
    std::unique_ptr<Object> encoder;
    // Input samples per channel not yet reported with an encoded buffer.
    int64_t pendingSamples = 0;
};

} // namespace VLC
