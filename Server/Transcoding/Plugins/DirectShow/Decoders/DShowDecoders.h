#pragma once

#include <glib.h>

// The static plug-in "dshowdecwrapper": the "dshowaudiodec_%s" and "dshowvideodec_%s" decoder
// families over our DirectShow layer. Where the machine has no decoder filters it logs that
// once and registers nothing; the store is looked for once per process.
gboolean gst_plugin_dshowdecwrapper_register(void);
