#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "assrenderer" with its element of the same name.
gboolean gst_plugin_assrenderer_register(void);

G_END_DECLS
