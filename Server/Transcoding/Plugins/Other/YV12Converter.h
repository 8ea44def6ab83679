#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "yv12converter" with its element of the same name.
gboolean gst_plugin_yv12converter_register(void);

G_END_DECLS
