#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "subtitlesource" with its element of the same name.
gboolean gst_plugin_subtitlesource_register(void);

G_END_DECLS
