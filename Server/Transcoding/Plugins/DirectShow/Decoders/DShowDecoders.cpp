/*
 * Registers the plug-in only where a filter store is installed; otherwise it returns FALSE before
 * GStreamer hears of it. GStreamer then calls the init function, which adds the audio types and
 * after them the video types.
 */
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowDecoders.h"

#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowAudioDecoder.h"
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowVideoDecoder.h"

#include <gst/gst.h>

#define GST_CAT_DEFAULT (DirectShowDecoder::debugCategory())

static gboolean dshow_decoders_plugin_init(GstPlugin* plugin)
{
    DirectShowDecoder::debugCategory();
    // The && stops at the first failure, so the video family is not tried after a failed audio
    // family.
    return DirectShowAudioDecoder::dshow_audio_decoders_register(plugin) &&
           DirectShowVideoDecoder::dshow_video_decoders_register(plugin);
}

gboolean gst_plugin_dshowdecwrapper_register(void)
{
    if (!DirectShow::FilterStore::installed())
    {
        // The once-guard also holds when several threads register at the same time.
        static gsize logged = 0;
        if (g_once_init_enter(&logged))
        {
            GST_INFO("No DirectShow decoder filters on this machine; no DirectShow decoders.");
            g_once_init_leave(&logged, 1);
        }
        return FALSE;
    }
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "dshowdecwrapper",
                                      "DirectShow decoder wrapper plugin", dshow_decoders_plugin_init, "1",
                                      "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
