#pragma once

#include "External/Common/AtomWithIdCapsSegmentAndBuffer.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Encoded video coming back from the encoder.
class OutputDataAtom : public AtomWithIdCapsSegmentAndBuffer
{
public:
    // Adopts caps and buffer; the segment may be absent.
    OutputDataAtom(std::string streamName, GstCaps* caps, const GstSegment* segment, GstBuffer* buffer);
    OutputDataAtom();

    std::string toString() override;
    void write(Writer& writer) override;
    void read(Reader& reader) override;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
