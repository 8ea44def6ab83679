#pragma once

#include "Server/Transcoding/GStreamerStartup.h"

#include <gst/gst.h>

namespace TranscodingTests {

// Whether this process has the system's own elements: the static plug-in table is only ever
// registered whole, so one of its elements stands for all.
inline bool staticPluginTableRegistered()
{
    gst_init(nullptr, nullptr);
    GstElementFactory* factory = gst_element_factory_find("cachedfilesrc");
    if (factory)
        gst_object_unref(factory);
    return factory != nullptr;
}

// GStreamer with the system's own elements, registered unless an earlier fixture of the
// program has done so already: a second registration replaces the registered features under
// elements that still use them. Fixtures get our elements only through here, or (the tests of
// the table itself) under the same check.
inline void startGStreamer()
{
    if (!staticPluginTableRegistered())
        Ombrik::Talveen::Transcoding::registerStaticPluginTable();
}

} // namespace TranscodingTests
