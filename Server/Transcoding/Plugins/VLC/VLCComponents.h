#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "vlccomponents": one decoder per VLC codec descriptor and the
// two audio encoders, whether or not a VLC installation exists.
gboolean gst_plugin_vlccomponents_register(void);

// Whether an element of the VLC audio encoder factory of that name would work: a VLC instance
// exists and its encoder module opens. Ask before creating one.
gboolean vlc_audio_encoder_is_available(const char* factory_name);

G_END_DECLS
