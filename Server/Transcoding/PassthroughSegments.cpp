/*
 * Assembles the GStreamer element chains that carry one branch of a transcode: copied video or
 * audio, and the re-encoded key-frame video for trick play. Each append extends the chain, so the
 * order of calls in a constructor is the order in which data passes the elements. Constructors
 * that depend on the segment duration read it from the branch's live topology before they append
 * anything. Where a local GStreamer object must be released on failure, the element is made with
 * createElement and given up through abandon; elsewhere createRequiredElement does both.
 */
#include "Server/Transcoding/PassthroughSegments.h"

#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <cmath>

namespace Ombrik::Talveen::Transcoding {

namespace {

// The live topology of the branch's stream; throws Poco::NullPointerException without one.
Foundation::AutoPtr<LiveTopology> liveTopologyOf(const Foundation::AutoPtr<Topology::Branch>& branch, const char* segment)
{
    // Walks from branch to stream to topology. Any link may be null, and a topology of another
    // kind fails the cast; all these cases end in the one exception below, whose text starts with
    // the segment's name.
    Foundation::AutoPtr<Topology::Stream> stream = branch ? branch->getStream() : nullptr;
    Foundation::AutoPtr<Topology> topology = stream ? stream->getTopology() : nullptr;
    Foundation::AutoPtr<LiveTopology> live = topology ? topology.cast<LiveTopology>() : nullptr;
    if (!live)
        throw Poco::NullPointerException(std::string(segment) + ": no branch, stream or live topology");
    return live;
}

// AAC: an integer "mpegversion" other than 1 (MPEG-1 audio, MP3).
bool isAac(const GstCaps* caps)
{
    // Only the first structure counts. Null or empty caps, and audio without the field, are not
    // AAC; "mpegversion" 4 or 2 gives true and 1 gives false.
    const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int version = 0;
    return structure && gst_structure_get_int(structure, "mpegversion", &version) && version != 1;
}

} // namespace


VideoPassthroughLiveSegment::VideoPassthroughLiveSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                                                         const BaseGstTranscoder::Options& options)
    : BranchPipelineSegment(parent, pad, branch)
{
    // Looked up before any element is appended, so a branch without a live topology fails while
    // the chain is still empty.
    const bool simple = liveTopologyOf(branch, "VideoPassthroughLiveSegment")->getSegmentDuration() == 0.0;
    appendPixelAspectStage(options);
    GstElement* postprocessor = createRequiredElement("h264postprocessor");
    appendElement(postprocessor);
    if (simple)
        g_object_set(postprocessor, "force", TRUE, nullptr);
}

VideoPassthroughLiveSegment::~VideoPassthroughLiveSegment() = default;

VideoPassthroughOfflineSegment::VideoPassthroughOfflineSegment(GstBin* parent, GstPad* pad, const GstCaps* caps,
                                                               const Foundation::AutoPtr<Topology::Branch>& branch,
                                                               const BaseGstTranscoder::Options& options)
    : BranchPipelineSegment(parent, pad, branch)
{
    appendPixelAspectStage(options);
    // The choice rests on the caps name alone: exactly "video/x-h264" gets the H.264 element, and
    // every other name goes to the MPEG-4 one.
    appendElement(createRequiredElement(getCapsName(caps) == "video/x-h264" ? "h264postprocessor" : "mpeg4postprocessor"));
}

VideoPassthroughOfflineSegment::~VideoPassthroughOfflineSegment() = default;

VideoIFramePassthroughSegment::VideoIFramePassthroughSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                                                             const BaseGstTranscoder::Options& options)
    : BranchPipelineSegment(parent, pad, branch)
{
    appendPixelAspectStage(options);
    GstElement* postprocessor = createRequiredElement("h264postprocessor");
    appendElement(postprocessor);
    g_object_set(postprocessor, "no-queue", TRUE, nullptr);
}

VideoIFramePassthroughSegment::~VideoIFramePassthroughSegment() = default;

AudioPassthroughLiveSegment::AudioPassthroughLiveSegment(GstBin* parent, GstPad* pad, const GstCaps* caps,
                                                         const Foundation::AutoPtr<Topology::Branch>& branch)
    : BranchPipelineSegment(parent, pad, branch)
{
    // Clipping comes first and applies to every codec, so the AAC elements after it see only the
    // audio that is left.
    GstElement* clip = createRequiredElement("bufferskip");
    appendElement(clip);
    g_object_set(clip, "clip", TRUE, nullptr);
    // The merge follows the transform because it has to work on the transformed buffers. Other
    // codecs leave the chain at the clipping element.
    if (isAac(caps))
    {
        appendElement(createRequiredElement("aactransform"));
        GstElement* merge = createRequiredElement("buffermerge");
        appendElement(merge);
        g_object_set(merge, "amount", 1, nullptr);
    }
}

AudioPassthroughLiveSegment::~AudioPassthroughLiveSegment() = default;

AudioPassthroughOfflineSegment::AudioPassthroughOfflineSegment(GstBin* parent, GstPad* pad, const GstCaps* caps,
                                                               const Foundation::AutoPtr<Topology::Branch>& branch)
    : BranchPipelineSegment(parent, pad, branch)
{
    // Unlike the live segment, this one neither clips nor merges buffers.
    if (isAac(caps))
        appendElement(createRequiredElement("aactransform"));
}

AudioPassthroughOfflineSegment::~AudioPassthroughOfflineSegment() = default;

VideoIFrameSegment::VideoIFrameSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                                       const BaseGstTranscoder::Options& options)
    : BranchPipelineSegment(parent, pad, branch)
{
    // Rounded down to whole seconds because the frame rate is the fraction 1/n: 5.9 s gives n = 5,
    // one frame every five seconds.
    const double duration = liveTopologyOf(branch, "VideoIFrameSegment")->getSegmentDuration();
    // One frame every n seconds: n of 0 would be no frame rate at all.
    const int n = static_cast<int>(std::floor(duration));
    // A duration of 0.5 s gives n = 0 and stops here, before anything has been appended.
    if (n < 1)
        throw Poco::InvalidArgumentException("VideoIFrameSegment: segment duration under one second");

    appendPixelAspectStage(options);

    GstCaps* rate = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, 1, n, nullptr);
    // Made with createElement so that the caps can be released before abandon raises the
    // exception; createRequiredElement would throw past the unref and leak them.
    GstElement* videorate = createElement("videorate");
    if (!videorate)
    {
        gst_caps_unref(rate);
        abandon(Poco::NotFoundException("Couldn't create element 'videorate'."));
    }
    appendCapsFilter(videorate, rate);
    gst_caps_unref(rate);
    // Frames are only dropped, not repeated, so a gap in the source is not filled with copies that
    // would each be encoded as a further key frame.
    g_object_set(videorate, "drop-only", TRUE, nullptr);

    appendElement(createRequiredElement("yv12converter"));
    appendElement(createRequiredElement("videoconvert"));

    // Both stay 0 when the pad has no caps yet or the caps lack the fields. The factor below is
    // then 0 and the frame keeps its size.
    int width = 0;
    int height = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad))
    {
        if (gst_caps_get_size(caps) > 0)
        {
            const GstStructure* structure = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(structure, "width", &width);
            gst_structure_get_int(structure, "height", &height);
        }
        gst_caps_unref(caps);
    }
    // Each side is divided by the whole number k. 1920x1080 has 2073600 pixels, so k is 5 and the
    // frame becomes 384x216; 1280x720 gives k = 2 and 640x360. Under 720000 pixels k is at most 1
    // and no scaler is added. The product is taken in long long so that large sizes cannot
    // overflow int.
    const int k = static_cast<int>((static_cast<long long>(width) * height) / 360000);
    if (k > 1)
    {
        GstElement* videoscale = createRequiredElement("videoscale");
        GstCaps* size = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, static_cast<int>(static_cast<float>(width) / k), "height",
                                            G_TYPE_INT, static_cast<int>(static_cast<float>(height) / k), nullptr);
        appendCapsFilter(videoscale, size);
        gst_caps_unref(size);
    }

    // A "key-int-max" of 1 is what makes every frame a key frame, which the I-frame playlist
    // relies on.
    GstStructure* settings = gst_structure_new("settings", "threads", G_TYPE_UINT, 4u, "speed-preset", G_TYPE_UINT, 3u, "key-int-max",
                                               G_TYPE_UINT, 1u, "subme", G_TYPE_UINT, 2u, "cabac", G_TYPE_BOOLEAN, FALSE, "pass",
                                               G_TYPE_UINT, 4u, "quantizer", G_TYPE_UINT, 15u, nullptr);
    // As with "videorate", the structure is freed by hand before abandon raises the exception.
    GstElement* encoder = createElement("vorkast");
    if (!encoder)
    {
        gst_structure_free(settings);
        abandon(Poco::NotFoundException("Couldn't create element 'vorkast'."));
    }
    // Set before the element joins the running pipeline, while every encoder setting can
    // still change.
    g_object_set(encoder, "settings", settings, nullptr);
    // g_object_set does not take over the structure passed to it, so it is still owned here and
    // freed once the encoder has its settings.
    gst_structure_free(settings);
    appendElement(encoder);
}

VideoIFrameSegment::~VideoIFrameSegment() = default;

} // namespace Ombrik::Talveen::Transcoding
