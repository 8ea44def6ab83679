/*
 * Copies GStreamer data into forms that libvlccore takes: a buffer's bytes into a block with
 * microsecond times, and the caps' codec_data into a byte vector. Neither result points into the
 * GstBuffer.
 */
#include "Server/Transcoding/Plugins/VLC/Blocks.h"

#include <Poco/Exception.h>

#include <cstring>

namespace VLC {

BlockPtr blockFromBuffer(Core& core, GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        throw Poco::IOException("can't read the buffer");
    BlockPtr block;
    try
    {
        block = core.allocateBlock(map.size);
        if (!block || block->size() < map.size)
            throw Poco::OutOfMemoryException("block_Alloc failed");
        if (map.size)
            std::memcpy(block->data(), map.data, map.size);
    }
    catch (...)
    {
        // Nothing unmaps the buffer on leaving the scope, so the failure path must do it too.
        gst_buffer_unmap(buffer, &map);
        throw;
    }
    gst_buffer_unmap(buffer, &map);
    // GStreamer counts nanoseconds, so a PTS of 40000000 becomes 40000.
    block->pts = vlcTime(GST_BUFFER_PTS(buffer));
    block->dts = vlcTime(GST_BUFFER_DTS(buffer));
    block->length = vlcTime(GST_BUFFER_DURATION(buffer));
    return block;
}

bool codecDataOf(const GstStructure* structure, std::vector<uint8_t>& data, std::size_t limit)
{
    const GValue* value = structure ? gst_structure_get_value(structure, "codec_data") : nullptr;
    if (!value || !GST_VALUE_HOLDS_BUFFER(value))
        return false;
    GstBuffer* buffer = gst_value_get_buffer(value);
    // Checked before the resize; a size equal to the limit passes, and a refusal leaves data
    // untouched.
    if (!buffer || gst_buffer_get_size(buffer) > limit)
        return false;
    data.resize(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, data.data(), data.size());
    return true;
}

} // namespace VLC
