/*
 * Registers the decoder and encoder families as one static plug-in: the register function hands
 * GStreamer an init callback, which runs both family initializers and succeeds if both do.
 */
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncPlugins.h"

#include "Server/Transcoding/Plugins/QuickSync/QuickSyncVideoDecoder.h"
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncVideoEncoder.h"

#include <gst/gst.h>

static gboolean quicksyncplugins_init(GstPlugin* plugin)
{
    // Both results are stored before the && so that a failure among the decoders does not skip the
    // encoders.
    const gboolean decoders = quick_sync_video_decoders_init(plugin);
    const gboolean encoders = quick_sync_video_encoders_init(plugin);
    return decoders && encoders;
}

gboolean gst_plugin_quicksyncplugins_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "quicksyncplugins",
                                      "QuickSync Video Decoders and Encoders", quicksyncplugins_init, "1",
                                      "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
