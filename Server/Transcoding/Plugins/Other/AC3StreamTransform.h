#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "ac3_stream_transform" with its element of the same name.
gboolean gst_plugin_ac3_stream_transform_register(void);

G_END_DECLS
