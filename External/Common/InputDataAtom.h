#pragma once

#include "External/Common/AtomWithIdCapsSegmentAndBuffer.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// Raw video for the encoder, with the encoder settings of its stream.
class InputDataAtom : public AtomWithIdCapsSegmentAndBuffer
{
public:
    // Adopts settings, caps and buffer; any of them may be null, the segment absent.
    InputDataAtom(std::string streamName, GstStructure* settings, GstCaps* caps, const GstSegment* segment,
                  GstBuffer* buffer);
    InputDataAtom();

    const GstStructure* settings() const { return _settings; }

    std::string toString() override;
    void write(Writer& writer) override;
    void read(Reader& reader) override;

protected:
    ~InputDataAtom() override;

private:
    GstStructure* _settings;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
