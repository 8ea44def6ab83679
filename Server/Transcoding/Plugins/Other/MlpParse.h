#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "mlpparse" with its element of the same name.
gboolean gst_plugin_mlpparse_register(void);

G_END_DECLS
