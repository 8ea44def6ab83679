#pragma once

#include "Server/Transcoding/Plugins/VLC/Core.h"

#include <gst/gst.h>

namespace VLC {

// A libvlccore block with a copy of the buffer's bytes; times in microseconds where the
// buffer's are valid, else 0. Throws when the buffer cannot be read or no block is had.
BlockPtr blockFromBuffer(Core& core, GstBuffer* buffer);

// A libvlccore time (microseconds) for a GStreamer time: 0 when invalid.
inline int64_t vlcTime(GstClockTime time)
{
    return GST_CLOCK_TIME_IS_VALID(time) ? static_cast<int64_t>(time / 1000) : 0;
}

// The codec-specific data of the caps' "codec_data" buffer; false when there is none.
bool codecDataOf(const GstStructure* structure, std::vector<uint8_t>& data, std::size_t limit);

} // namespace VLC
