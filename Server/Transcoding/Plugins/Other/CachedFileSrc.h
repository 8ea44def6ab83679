#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Registers the static plug-in "cachedfilesrc" with its element of the same name.
gboolean gst_plugin_cachedfilesrc_register(void);

// The wall clock (microseconds) that the size cache is timed by; tests put their own in.
// NULL restores g_get_real_time.
void cached_file_src_set_clock(gint64 (*now)(void));

G_END_DECLS
