/*
 * Builds the subtitle parts of a pipeline in two constructors, one for subtitles that stay a
 * stream of their own and one for subtitles drawn into video. The first appends its elements to a
 * chain one by one. The second adds its elements, picks the renderer from the pad's caps and makes
 * the links itself, because the renderer's subtitle input goes by other names than the "sink" that
 * appendElement looks for.
 */
#include "Server/Transcoding/SubtitleSegments.h"

#include "Server/Subtitles/Color.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSStyle.h"

namespace Ombrik::Talveen::Transcoding {

namespace {

// The renderers name their inputs differently: "dvdspu" has "video" and "subpicture", so the first
// name finds nothing and the alternative is used. The caller releases the result, which is null
// when neither pad exists.
GstPad* padOf(GstElement* element, const char* name, const char* alternative)
{
    GstPad* pad = gst_element_get_static_pad(element, name);
    return pad ? pad : gst_element_get_static_pad(element, alternative);
}

} // namespace

SubtitlePassthroughSegment::SubtitlePassthroughSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                                                       const BaseGstTranscoder::Options& options)
    : BranchPipelineSegment(parent, pad, branch)
{
    if (options.subtitleOffset != 0)
    {
        GstElement* delay = createRequiredElement("bufferskip");
        appendElement(delay);
        // g_object_set is variadic and converts nothing, so the cast has to give the value its
        // full 64 bits.
        g_object_set(delay, "delay", static_cast<gint64>(options.subtitleOffset), nullptr);
    }
    appendElement(createRequiredElement("subtitletransformer"));
}

SubtitlePassthroughSegment::~SubtitlePassthroughSegment() = default;

SubtitleRenderSegment::SubtitleRenderSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                                             const BaseGstTranscoder::Options& options)
    : BranchPipelineSegment(parent, pad, branch)
{
    // Only the caps set at this moment choose the renderer; caps that arrive or change later have
    // no effect on it.
    GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
    const Foundation::String mediaType = getCapsName(caps);
    if (caps)
        gst_caps_unref(caps);

    input = createRequiredElement("bufferskip");
    addElement(input);
    g_object_set(input, "delay", static_cast<gint64>(options.subtitleOffset), nullptr);

    transformer = createRequiredElement("subtitletransformer");
    addElement(transformer);
    ASSStyle style;
    Subtitles::Color color;
    // A colour that does not parse leaves the style's default in place.
    if (color.parse(options.subtitleColor))
    {
        style.primaryColour[0] = color.getRed();
        style.primaryColour[1] = color.getGreen();
        style.primaryColour[2] = color.getBlue();
    }
    // The element copies the style.
    g_object_set(transformer, "ass-style", &style, nullptr);

    if (mediaType == "subpicture/x-dvd" || mediaType == "subpicture/x-pgs")
    {
        renderer = createRequiredElement("dvdspu");
        addElement(renderer);
        rendersAtSourceSize = true;
    }
    else
    {
        renderer = createRequiredElement("assrenderer");
        addElement(renderer);
        // With zero or less, the renderer keeps its own default.
        if (options.subtitleScaleAdjustment > 0)
            g_object_set(renderer, "scale-adjustment", options.subtitleScaleAdjustment, nullptr);
        rendersAtSourceSize = false;
    }

    linkElements(input, transformer, true);
    GstPad* transformerSrc = gst_element_get_static_pad(transformer, "src");
    GstPad* subtitleInput = padOf(renderer, "subtitle_sink", "subpicture");
    linkPads(transformerSrc, subtitleInput, true);
    for (GstPad* p : {transformerSrc, subtitleInput})
    {
        if (p)
            gst_object_unref(p);
    }
    // Linked last, when the path to the renderer has been set up, because data may flow as soon as
    // the pad is linked.
    linkInput(pad);
}

SubtitleRenderSegment::~SubtitleRenderSegment() = default;

void SubtitleRenderSegment::linkInput(GstPad* pad)
{
    GstPad* sink = gst_element_get_static_pad(input, "sink");
    linkPads(pad, sink, true);
    if (sink)
        gst_object_unref(sink);
}

GstPad* SubtitleRenderSegment::getVideoInputPad() const
{
    return padOf(renderer, "video_sink", "video");
}

GstPad* SubtitleRenderSegment::getOutputPad() const
{
    return gst_element_get_static_pad(renderer, "src");
}

} // namespace Ombrik::Talveen::Transcoding
