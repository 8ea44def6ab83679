#pragma once

#include <glib.h>

G_BEGIN_DECLS

// "mpeg4timestampparser": turns MPEG-4 Part 2 video stamped in decoding order into display-order
// PTS and decoding-order DTS, and drops the placeholder frames of packed bitstreams and what
// comes before the first key frame. Plugged by decodebin ahead of every other parser.
gboolean gst_plugin_mpeg4timestampparser_register(void);

G_END_DECLS
