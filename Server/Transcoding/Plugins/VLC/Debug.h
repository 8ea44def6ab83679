#pragma once

#include <gst/gst.h>

namespace VLC {

// The debug category "vlc" of the VLC components, made on first use.
GstDebugCategory* debugCategory();

} // namespace VLC
