#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

// "h264postprocessor": prepares length-prefixed H.264 that is passed through without
// re-encoding for a muxer. It writes an Annex B byte stream with access unit delimiters and
// in-band parameter sets (or AVC with a rebuilt codec_data, as the downstream peer asks),
// makes every SPS carry the caps' pixel aspect ratio, drops SEI that cannot be parsed,
// synthesises decoding timestamps and keeps timestamps monotone after seeks.
gboolean gst_plugin_h264postprocessor_register(void);

G_END_DECLS
