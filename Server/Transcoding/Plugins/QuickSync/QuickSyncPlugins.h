#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "quicksyncplugins" with the "qsvdec_" decoders and the two
// "qsvenc_" H.264 encoders, whether or not QuickSync hardware is present: availability is
// decided per stream and per element.
gboolean gst_plugin_quicksyncplugins_register(void);

G_END_DECLS
