#pragma once

#include <gst/gst.h>

// GStreamer set up once per test program; buffers need its allocator.
inline void initGStreamerForTests()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}
