/*
 * Decodes protocol values from a frame body, each typed getter drawing its bytes through the
 * virtual read. That call advances a cursor, so values must be requested in the order they were
 * written. Caps and structures travel as text, and a segment as a structure whose fields are
 * copied out. Malformed lengths and handles throw, while text that GStreamer cannot parse gives
 * null.
 */
#include "External/Common/Reader.h"

#include "External/Common/BufferReader.h"
#include "External/Common/SharedMemoryHandle.h"
#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>

#include <cstring>
#include <vector>

namespace Ombrik {
namespace Talveen {
namespace External {

void BufferReader::read(void* destination, std::size_t length)
{
    // Comparing with what remains, rather than adding to the cursor, leaves no sum that could
    // overflow.
    if (length > remaining())
        throw Poco::DataFormatException("Atom runs past the end of its frame");
    if (length > 0)
        std::memcpy(destination, _cursor, length);
    _cursor += length;
}

std::uint8_t Reader::readUInt8()
{
    std::uint8_t value = 0;
    read(&value, 1);
    return value;
}

std::int32_t Reader::readInt32()
{
    std::int32_t value = 0;
    read(&value, 4);
    return value;
}

std::uint64_t Reader::readUInt64()
{
    std::uint64_t value = 0;
    read(&value, 8);
    return value;
}

std::string Reader::readString()
{
    // The low 32 bits are the length; the text and its 0 must fit in what is left, so the
    // length + 1 is computed wide and checked before anything is allocated.
    std::uint64_t length = readUInt64() & 0xffffffffu;
    // A length of 5 needs 6 bytes; 0xffffffff needs 0x100000000, which still fits the 64-bit sum.
    if (length + 1 > remaining())
        throw Poco::DataFormatException("String runs past the end of its frame");
    std::vector<char> bytes(static_cast<std::size_t>(length) + 1);
    read(bytes.data(), bytes.size());
    // The bound stops the search inside the vector even when the final byte is not 0.
    return std::string(bytes.data(), ::strnlen(bytes.data(), bytes.size()));
}

GstCaps* Reader::readCaps()
{
    std::string text = readString();
    // The caller owns the returned caps and must unref them.
    return text.empty() ? nullptr : gst_caps_from_string(text.c_str());
}

GstStructure* Reader::readStructure()
{
    std::string text = readString();
    return text.empty() ? nullptr : gst_structure_from_string(text.c_str(), nullptr);
}

void Reader::readSegment(GstSegment& segment)
{
    std::memset(&segment, 0, sizeof segment);
    GstStructure* structure = readStructure();
    if (!structure)
        return;
    // The fields are typed as plain integers, so they are read into gint variables and cast to the
    // enums afterwards.
    gint flags = 0;
    gint format = 0;
    gst_structure_get(structure,
        "flags", G_TYPE_INT, &flags,
        "rate", G_TYPE_DOUBLE, &segment.rate,
        "applied_rate", G_TYPE_DOUBLE, &segment.applied_rate,
        "format", G_TYPE_INT, &format,
        "base", G_TYPE_UINT64, &segment.base,
        "offset", G_TYPE_UINT64, &segment.offset,
        "start", G_TYPE_UINT64, &segment.start,
        "stop", G_TYPE_UINT64, &segment.stop,
        "time", G_TYPE_UINT64, &segment.time,
        "position", G_TYPE_UINT64, &segment.position,
        "duration", G_TYPE_UINT64, &segment.duration,
        nullptr);
    segment.flags = static_cast<GstSegmentFlags>(flags);
    segment.format = static_cast<GstFormat>(format);
    gst_structure_free(structure);
}

void Reader::readBufferFields(GstBuffer* buffer)
{
    // All six values are read before the buffer is touched, so a truncated frame throws and leaves
    // it unchanged.
    std::uint64_t flags = readUInt64();
    std::uint64_t pts = readUInt64();
    std::uint64_t dts = readUInt64();
    std::uint64_t duration = readUInt64();
    std::uint64_t offset = readUInt64();
    readUInt64();  // the end offset travels but is not applied
    // This replaces the whole flag word, including flags the buffer already had.
    GST_BUFFER_FLAGS(buffer) = static_cast<guint>(flags & 0xffffffffu);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_DURATION(buffer) = duration;
}

SharedMemoryHandle Reader::readMemoryHandle()
{
    // A one-byte length limits the name to 255 characters before its format is checked.
    std::uint8_t length = readUInt8();
    std::string name(length, '\0');
    read(name.data(), length);
    std::int32_t segmentSize = readInt32();
    std::int32_t offset = readInt32();
    if (!SharedMemoryManager::isSegmentName(name))
        throw Poco::DataFormatException("Invalid shared memory segment name");
    // With a segment size of 1024, offsets 1 to 1023 pass. Only the block's start is checked, as
    // the handle carries no block length; SharedMemoryManager::map checks the end.
    if (offset <= 0 || segmentSize <= 0 || offset >= segmentSize)
        throw Poco::DataFormatException("Shared memory block outside its segment");
    return SharedMemoryHandle(offset, name, segmentSize);
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
