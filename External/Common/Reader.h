#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ombrik {
namespace Talveen {
namespace External {

class SharedMemoryHandle;

// Reads the values of the encoder protocol back. A reader never reads past the bytes it was
// given: a value that runs past them throws Poco::DataFormatException, and so does a value
// that no conforming writer produces (a negative payload size, a handle outside its segment).
class Reader
{
public:
    // Copies the next length bytes; throws Poco::DataFormatException when fewer remain.
    virtual void read(void* destination, std::size_t length) = 0;
    // How many bytes are left.
    virtual std::size_t remaining() const = 0;

    std::uint8_t readUInt8();
    std::int32_t readInt32();
    std::uint64_t readUInt64();

    // The text up to its first 0 byte.
    std::string readString();
    // Null for the empty text or a text that does not parse.
    GstCaps* readCaps();
    GstStructure* readStructure();
    // Zeroes the segment, then fills the fields in order up to the first one missing.
    void readSegment(GstSegment& segment);
    // Applies flags, PTS, DTS, duration and offset; the end offset is read but not applied.
    void readBufferFields(GstBuffer* buffer);
    // Throws Poco::DataFormatException for a name that is not 28 lower-case hexadecimal
    // digits, a size or offset that is not positive, or an offset beyond the segment.
    SharedMemoryHandle readMemoryHandle();

protected:
    ~Reader() = default;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
