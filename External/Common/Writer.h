#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ombrik {
namespace Talveen {
namespace External {

class SharedMemoryHandle;

// Serialises the values of the encoder protocol in its little-endian byte form. A sender
// runs every atom through a CalculatingWriter and then through a BufferWriter of exactly
// the counted size.
class Writer
{
public:
    virtual bool isCalculating() const = 0;
    virtual void write(const void* bytes, std::size_t length) = 0;

    void writeUInt8(std::uint8_t value);
    void writeInt32(std::int32_t value);
    void writeUInt64(std::uint64_t value);
    void writeInt64(std::int64_t value);

    // Length as 8 bytes, the text, then one 0 byte.
    void writeString(const std::string& text);
    // Caps and structures as their text form; null as the empty string.
    void writeCaps(const GstCaps* caps);
    void writeStructure(const GstStructure* structure);
    // A structure "segment" with the eleven fields of the segment.
    void writeSegment(const GstSegment& segment);
    // Flags, PTS, DTS, duration, offset and end offset, 8 bytes each.
    void writeBufferFields(const GstBuffer* buffer);
    // Name length (1 byte), name, segment size, offset.
    void writeMemoryHandle(const SharedMemoryHandle& handle);

protected:
    ~Writer() = default;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
