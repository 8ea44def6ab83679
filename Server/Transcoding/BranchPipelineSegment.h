#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/StraightPipelineSegment.h"
#include "Server/Transcoding/Topology.h"

#include <Poco/Exception.h>

namespace Ombrik::Talveen::Transcoding {

// Sets a fraction property of the element.
void setFractionProperty(GstElement* element, const char* name, int numerator, int denominator);

// A straight segment that realises one branch of a topology; the branch is retained for the
// segment's life.
class BranchPipelineSegment : public StraightPipelineSegment
{
public:
    BranchPipelineSegment(GstBin* parent, GstPad* srcPad, const Foundation::AutoPtr<Topology::Branch>& branch);

    Foundation::AutoPtr<Topology::Branch> getBranch() const { return branch; }

protected:
    ~BranchPipelineSegment() override;

    // createElement for an element the chain cannot do without: when it cannot be made the
    // segment gives its elements back to the bin's keeping no more and the constructor fails
    // with Poco::NotFoundException, so that no null element is ever linked.
    GstElement* createRequiredElement(const Foundation::String& factoryName);
    // Takes the elements added so far out of the bin and throws the exception; for
    // constructors that cannot complete their chain (a throwing constructor never reaches
    // the disposal that would do this).
    [[noreturn]] void abandon(const Poco::Exception& exception);
    // Appends "bufferskip" with the options' pixel-aspect-ratio override when both its terms
    // are above 0, else with "fix-pixel-aspect-ratio".
    void appendPixelAspectStage(const BaseGstTranscoder::Options& options);
    // The same as abandon without the exception; does nothing once done.
    void releaseElements();

    Foundation::AutoPtr<Topology::Branch> branch;
};

} // namespace Ombrik::Talveen::Transcoding
