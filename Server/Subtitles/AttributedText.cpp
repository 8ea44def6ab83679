/*
 * Writes styled runs to a binary buffer and reads them back. Both directions use the same order, a
 * count and then attributes and text per run, so a change to one needs the same change in the
 * other. The reader expects that its input may be cut short and then stops without reporting an
 * error.
 */
#include "Server/Subtitles/AttributedText.h"

#include <limits>

namespace Ombrik::Talveen::Subtitles {

namespace {

// The attribute block and text of a run with empty strings: the least bytes a run takes.
constexpr guint kSmallestRun = 78;

} // namespace

GstBuffer* AttributedText::toBuffer(const Foundation::List<Run>& runs)
{
    GstByteWriter writer;
    gst_byte_writer_init(&writer);
    const std::size_t count = std::min<std::size_t>(runs.size(), std::numeric_limits<std::int32_t>::max());
    writeInt32(writer, static_cast<std::uint32_t>(count));
    std::size_t written = 0;
    for (const Run& run : runs)
    {
        // Stops at the capped count, so the number written first matches the runs that follow.
        if (written++ == count)
            break;
        run.getAttributes().writeTo(writer);
        writeString(writer, run.getText());
    }
    return gst_byte_writer_reset_and_get_buffer(&writer);
}

Foundation::List<AttributedText::Run> AttributedText::fromBuffer(GstBuffer* buffer)
{
    Foundation::List<Run> runs;
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return runs;
    GstByteReader reader;
    gst_byte_reader_init(&reader, map.data, static_cast<guint>(map.size));
    std::uint32_t word = 0;
    if (readInt32(reader, word))
    {
        const std::int32_t count = static_cast<std::int32_t>(word);
        // A count that the bytes left cannot hold is cut to what they can.
        const guint fits = gst_byte_reader_get_remaining(&reader) / kSmallestRun;
        // A negative count reads nothing; a count of 1000 with 160 bytes left becomes 160 / 78 =
        // 2.
        guint left = count > 0 ? std::min<guint>(static_cast<guint>(count), fits) : 0;
        while (left-- > 0)
        {
            TextAttributes attributes;
            Foundation::String text;
            // A run read only in part is dropped. Breaking instead of returning still reaches the
            // unmap below.
            if (!attributes.readFrom(reader) || !readString(reader, text))
                break;
            Run run;
            run.setAttributes(attributes);
            run.setText(text);
            runs.append(run);
        }
    }
    gst_buffer_unmap(buffer, &map);
    return runs;
}

} // namespace Ombrik::Talveen::Subtitles
