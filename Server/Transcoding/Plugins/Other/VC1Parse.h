#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "vc1parse2" with its element of the same name.
gboolean gst_plugin_vc1parse2_register(void);

G_END_DECLS
