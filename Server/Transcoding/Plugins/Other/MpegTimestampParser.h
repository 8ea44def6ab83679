#pragma once

#include <glib.h>

G_BEGIN_DECLS

// "mpegtimestampparser": gives parsed MPEG-1/2 video each picture's duration (frame rate and
// repeat_first_field), the PTS of B-pictures from the reference pictures around them and no
// DTS. Plugged by decodebin by its rank.
gboolean gst_plugin_mpegtimestampparser_register(void);

G_END_DECLS
