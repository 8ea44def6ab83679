#pragma once

#include "Server/Transcoding/BasePipelineSegment.h"

namespace Ombrik::Talveen::Transcoding {

/// A segment whose elements form one chain that grows at its end pad. After construction the
/// end pad is the segment's output, which its owner links onward.
class StraightPipelineSegment : public BasePipelineSegment
{
public:
    StraightPipelineSegment(GstBin* parent, GstPad* srcPad);

    /// Adds the element and links the current end to its "sink" pad; its "src" pad is the new end.
    void appendElement(GstElement* element);
    /// Adds the element followed by a caps filter of the caps; the filter's "src" pad is the new end.
    void appendCapsFilter(GstElement* element, GstCaps* caps);

    void unlinkElements() override;
    void removeAllElements() override;

    /// The "sink" pad of the first element (referenced); without elements, the pad the end is
    /// linked to. Null when there is none.
    GstPad* getSinkPad();
    /// Pushes the event (taken) into the segment from its upstream peer; dropped without one.
    void pushEvent(GstEvent* event);

    GstPad* getSrcPad() const { return srcPad; }

protected:
    ~StraightPipelineSegment() override;

    GstPad* srcPad;
};

} // namespace Ombrik::Talveen::Transcoding
