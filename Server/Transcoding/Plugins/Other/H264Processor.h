#pragma once

#include <glib.h>

G_BEGIN_DECLS

// "H264Processor": prepares parsed length-prefixed H.264 for a decoder. Output starts at the
// first usable key frame with the parameter sets of codec_data in front, key units are marked,
// the two field pictures of a frame are merged into one buffer, and the tags
// "H264IDRFramePresent" and "H264PAFF" report IDR pictures and field coding. A stream whose
// first frame is no IDR gets the custom event "weak-keyframe" in front of it.
gboolean gst_plugin_h264processor_register(void);

G_END_DECLS
