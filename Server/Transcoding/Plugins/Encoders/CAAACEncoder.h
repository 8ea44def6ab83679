#pragma once

#include "Server/Transcoding/Plugins/Encoders/CoreAudio.h"

#include <glib.h>

#include <cstddef>

// Registers the static plug-in "caaac" when Apple's Core Audio encoder back end loads; logs
// "Encoder not available." once and registers nothing when it does not. Only the first call
// looks for the back end.
gboolean gst_ca_aac_encoder_register(void);

// Registers "caaac" over the given entry points (tests with a fake back end); the HE-AAC
// factory and CFString functions are not needed then.
gboolean gst_ca_aac_encoder_register_with_backend(const CoreAudio::Functions& functions);

// The AudioSpecificConfig inside an MPEG-4 ES descriptor (the converter's magic cookie): its
// offset and length, every length bounded by the cookie's size. False for a cookie that is
// not one.
bool gst_ca_aac_audio_specific_config(const uint8_t* cookie, std::size_t size, std::size_t* offset, std::size_t* length);

// The sample rate recommended for a bit rate, or -1.
int gst_ca_aac_recommended_samplerate(int bitrate);
