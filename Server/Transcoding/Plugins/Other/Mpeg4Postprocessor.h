#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "mpeg4postprocessor" with its element of the same name.
gboolean gst_plugin_mpeg4postprocessor_register(void);

G_END_DECLS
