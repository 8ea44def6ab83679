#pragma once

#include <gst/gst.h>

namespace VLC {

// The three element families of "vlccomponents"; each registers one type per descriptor.
void audio_decoders_register(GstPlugin* plugin);
void video_decoders_register(GstPlugin* plugin);
void audio_encoders_register(GstPlugin* plugin);

// Whether the audio encoder type can make a working wrapper now (probing it once per instance).
bool audio_encoder_type_available(GType type);

} // namespace VLC
