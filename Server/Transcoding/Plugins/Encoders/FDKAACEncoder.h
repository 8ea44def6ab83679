#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "fdkaac" with its AAC encoder element of the same name.
gboolean gst_plugin_fdkaac_register(void);

G_END_DECLS
