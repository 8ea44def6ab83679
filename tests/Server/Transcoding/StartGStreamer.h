#pragma once

#include "Server/Transcoding/GStreamerStartup.h"

#include <gst/gst.h>

namespace TranscodingTests {

// GStreamer with the system's own elements, registered unless an earlier fixture of the
// program has done so already.
inline void startGStreamer()
{
    gst_init(nullptr, nullptr);
    if (GstElementFactory* factory = gst_element_factory_find("cachedfilesrc"))
        gst_object_unref(factory);
    else
        Ombrik::Talveen::Transcoding::registerStaticPluginTable();
}

} // namespace TranscodingTests
