#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "aactransform" with its element of the same name.
gboolean gst_plugin_aactransform_register(void);

G_END_DECLS
