/*
 * Registers the VLC-backed decoders and encoders as one static GStreamer plug-in, and tells
 * whether an audio encoder factory can be used. Registration hands vlc_plugin_init to GStreamer,
 * which runs it to install two stderr line callbacks and then add the element types.
 */
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"

#include "Server/Core/Logging/StdErrPostProcessor.h"
#include "Server/Transcoding/Plugins/VLC/Debug.h"
#include "Server/Transcoding/Plugins/VLC/Elements.h"
#include "Server/Transcoding/Plugins/VLC/LineFilters.h"

#include <gst/gst.h>

using Ombrik::Talveen::Core::StdErrPostProcessor;

static gboolean vlc_plugin_init(GstPlugin* plugin)
{
    VLC::debugCategory();
    StdErrPostProcessor::addLineCallback(VLC::ac3LineFilter);
    StdErrPostProcessor::addLineCallback(VLC::vlcWarningLineFilter);
    VLC::audio_decoders_register(plugin);
    VLC::video_decoders_register(plugin);
    VLC::audio_encoders_register(plugin);
    return TRUE;
}

gboolean gst_plugin_vlccomponents_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "vlccomponents",
                                      "VLC based decoders and encoders", vlc_plugin_init, "1", "Proprietary", "Ombrik",
                                      "Myrtask", "https://myrtask.invalid/");
}

gboolean vlc_audio_encoder_is_available(const char* factory_name)
{
    GstElementFactory* factory = factory_name ? gst_element_factory_find(factory_name) : nullptr;
    if (!factory)
        return FALSE;
    // Loading returns a new reference, which may be to another object than the one found, so the
    // two are released separately. The element type is read from the loaded factory, because one
    // that was only found may have no type yet.
    auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    gst_object_unref(factory);
    if (!loaded)
        return FALSE;
    const GType type = gst_element_factory_get_element_type(loaded);
    gst_object_unref(loaded);
    return VLC::audio_encoder_type_available(type);
}
