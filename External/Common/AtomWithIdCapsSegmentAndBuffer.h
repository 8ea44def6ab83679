#pragma once

#include "External/Common/AtomWithId.h"
#include "External/Common/SharedMemoryHandle.h"

#include <gst/gst.h>

namespace Ombrik {
namespace Talveen {
namespace External {

// A data atom: a media buffer with its caps and segment. The sender's atom owns the
// shared-memory block its payload is placed in on the first serialisation; a received atom
// has its bytes copied into a buffer of its own (a pooled one for pictures) and holds no block.
class AtomWithIdCapsSegmentAndBuffer : public AtomWithId
{
public:
    // Returned without a new reference.
    GstCaps* caps() const { return _caps; }
    const GstSegment& segment() const { return _segment; }
    GstBuffer* buffer() const { return _buffer; }
    // Hands the atom's reference to the buffer to the caller; the atom holds none afterwards.
    GstBuffer* takeBuffer()
    {
        GstBuffer* buffer = _buffer;
        _buffer = nullptr;
        return buffer;
    }
    const SharedMemoryHandle& memoryHandle() const { return _handle; }

    void writePayload(Writer& writer);
    // pooled: the buffer may come from the PayloadPool (pictures of a stream, all of one size).
    void readPayload(Reader& reader, bool pooled = false);

protected:
    // Adopts the references to caps and buffer; copies the segment, or starts a time segment.
    AtomWithIdCapsSegmentAndBuffer(std::int32_t type, std::string streamName, GstCaps* caps,
                                   const GstSegment* segment, GstBuffer* buffer);
    ~AtomWithIdCapsSegmentAndBuffer() override;

private:
    GstCaps* _caps;
    GstSegment _segment;
    GstBuffer* _buffer;
    SharedMemoryHandle _handle;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
