#pragma once

#include "Server/Transcoding/GStreamerStartup.h"

#include <gst/gst.h>

namespace TranscodingTests {

// Registers the static plug-in whose element has the given name, unless an earlier fixture of
// the program has done so already: a second registration replaces the registered feature
// under elements that still use it.
template <class Register>
void registerUnlessPresent(const char* element, Register registerPlugin)
{
    if (GstElementFactory* factory = gst_element_factory_find(element))
        gst_object_unref(factory);
    else
        registerPlugin();
}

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
