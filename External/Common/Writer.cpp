/*
 * Breaks protocol values down into runs of bytes that all go out through the virtual write, so one
 * code path serves both counting and storing. GStreamer objects are first turned into text and
 * sent as strings, while buffer fields and memory handles are laid out as fixed-width integers in
 * a set order. The output must depend on the value alone, or the counted size and the stored bytes
 * would differ.
 */
#include "External/Common/Writer.h"

#include "External/Common/SharedMemoryHandle.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// The protocol is little-endian, as is every machine this builds for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

void Writer::writeUInt8(std::uint8_t value)
{
    write(&value, 1);
}

void Writer::writeInt32(std::int32_t value)
{
    write(&value, 4);
}

void Writer::writeUInt64(std::uint64_t value)
{
    write(&value, 8);
}

void Writer::writeInt64(std::int64_t value)
{
    write(&value, 8);
}

void Writer::writeString(const std::string& text)
{
    // The length leaves out the closing 0 byte: "abc" is sent as length 3 and takes 8 + 3 + 1 = 12
    // bytes.
    writeInt64(static_cast<std::int64_t>(text.size()));
    write(text.c_str(), text.size() + 1);
}

namespace {

// Writes the text that GStreamer made and gives it back to GLib.
void writeOwnedText(Writer& writer, gchar* text)
{
    writer.writeString(text ? std::string(text) : std::string());
    g_free(text);
}

} // namespace

void Writer::writeCaps(const GstCaps* caps)
{
    if (!caps)
        writeString(std::string());
    else
        writeOwnedText(*this, gst_caps_to_string(caps));
}

void Writer::writeStructure(const GstStructure* structure)
{
    if (!structure)
        writeString(std::string());
    else
        writeOwnedText(*this, gst_structure_to_string(structure));
}

void Writer::writeSegment(const GstSegment& segment)
{
    // The arguments are variadic and read back by the type named before each, so every cast must
    // match its G_TYPE in width; the nullptr ends the list.
    GstStructure* structure = gst_structure_new("segment",
        "flags", G_TYPE_INT, static_cast<gint>(segment.flags),
        "rate", G_TYPE_DOUBLE, segment.rate,
        "applied_rate", G_TYPE_DOUBLE, segment.applied_rate,
        "format", G_TYPE_INT, static_cast<gint>(segment.format),
        "base", G_TYPE_UINT64, static_cast<guint64>(segment.base),
        "offset", G_TYPE_UINT64, static_cast<guint64>(segment.offset),
        "start", G_TYPE_UINT64, static_cast<guint64>(segment.start),
        "stop", G_TYPE_UINT64, static_cast<guint64>(segment.stop),
        "time", G_TYPE_UINT64, static_cast<guint64>(segment.time),
        "position", G_TYPE_UINT64, static_cast<guint64>(segment.position),
        "duration", G_TYPE_UINT64, static_cast<guint64>(segment.duration),
        nullptr);
    writeStructure(structure);
    gst_structure_free(structure);
}

void Writer::writeBufferFields(const GstBuffer* buffer)
{
    if (!buffer)
    {
        // A missing buffer takes the same 48 bytes as a real one: zero flags, then five times -1,
        // the bit pattern GStreamer uses for an unset time or offset.
        writeInt64(0);
        for (int i = 0; i < 5; ++i)
            writeInt64(-1);
        return;
    }
    writeInt64(static_cast<std::int64_t>(static_cast<std::uint32_t>(GST_BUFFER_FLAGS(buffer))));
    writeInt64(static_cast<std::int64_t>(GST_BUFFER_PTS(buffer)));
    writeInt64(static_cast<std::int64_t>(GST_BUFFER_DTS(buffer)));
    writeInt64(static_cast<std::int64_t>(GST_BUFFER_DURATION(buffer)));
    writeInt64(static_cast<std::int64_t>(GST_BUFFER_OFFSET(buffer)));
    writeInt64(static_cast<std::int64_t>(GST_BUFFER_OFFSET_END(buffer)));
}

void Writer::writeMemoryHandle(const SharedMemoryHandle& handle)
{
    // The name has no closing 0, so its length byte alone delimits it and it must stay within 255
    // bytes. A name of 28 digits gives 1 + 28 + 4 + 4 = 37 bytes.
    writeUInt8(static_cast<std::uint8_t>(handle.name().size()));
    write(handle.name().data(), handle.name().size());
    writeInt32(handle.segmentSize());
    writeInt32(handle.offset());
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
