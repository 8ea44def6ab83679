#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "buffermerge" with its element of the same name.
gboolean gst_plugin_buffermerge_register(void);

G_END_DECLS
