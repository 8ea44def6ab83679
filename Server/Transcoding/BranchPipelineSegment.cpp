/*
 * Adds to a straight segment what a constructor needs when it builds a branch's chain and may fail
 * halfway. A required element that can't be made leads through abandon to releaseElements, which
 * empties the bin of the segment's elements before the exception leaves.
 */
#include "Server/Transcoding/BranchPipelineSegment.h"

#include <Poco/Exception.h>

namespace Ombrik::Talveen::Transcoding {

// The denominator must not be 0, which GStreamer rejects; 16 and 15 set the property to 16/15.
void setFractionProperty(GstElement* element, const char* name, int numerator, int denominator)
{
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_FRACTION);
    gst_value_set_fraction(&value, numerator, denominator);
    g_object_set_property(G_OBJECT(element), name, &value);
    g_value_unset(&value);
}

BranchPipelineSegment::BranchPipelineSegment(GstBin* parent, GstPad* srcPad, const Foundation::AutoPtr<Topology::Branch>& branch)
    : StraightPipelineSegment(parent, srcPad), branch(branch)
{
}

BranchPipelineSegment::~BranchPipelineSegment() = default;

GstElement* BranchPipelineSegment::createRequiredElement(const Foundation::String& factoryName)
{
    GstElement* element = createElement(factoryName);
    if (!element)
        abandon(Poco::NotFoundException("Couldn't create element '" + std::string(factoryName.c_str()) + "'."));
    return element;
}

void BranchPipelineSegment::appendPixelAspectStage(const BaseGstTranscoder::Options& options)
{
    GstElement* skip = createRequiredElement("bufferskip");
    appendElement(skip);
    // Terms of 16 and 15 set the override to 16/15; 16 and 0 count as no override and turn on the
    // fix instead.
    if (options.pixelAspectRatioOverrideNumerator > 0 && options.pixelAspectRatioOverrideDenominator > 0)
        setFractionProperty(skip, "pixel-aspect-ratio-override", options.pixelAspectRatioOverrideNumerator,
                            options.pixelAspectRatioOverrideDenominator);
    else
        g_object_set(skip, "fix-pixel-aspect-ratio", TRUE, nullptr);
}

void BranchPipelineSegment::releaseElements()
{
    if (!parent)
        return;
    // Called from a constructor, this reaches no override below the class being constructed.
    unlinkElements();
    removeAllElements();
    gst_object_unref(parent);
    // The null parent marks the release as done, so neither a second call nor deleteThis drops the
    // reference again.
    parent = nullptr;
}

void BranchPipelineSegment::abandon(const Poco::Exception& exception)
{
    releaseElements();
    // Throws the exception's real type, so a NotFoundException arrives as one; throwing the
    // reference itself would slice it to the base class.
    exception.rethrow();
    throw Poco::Exception(exception); // not reached: rethrow always throws
}

} // namespace Ombrik::Talveen::Transcoding
