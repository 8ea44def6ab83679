#pragma once

#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/BranchPipelineSegment.h"

namespace Ombrik::Talveen::Transcoding {

// The branch segments that pass an encoded stream through. Each builds its chain in its
// constructor; getSrcPad() is then the output. A chain element that cannot be made throws
// Poco::NotFoundException and leaves nothing of the segment in the bin.

// H.264 for live output: pixel-aspect repair and "h264postprocessor" ("force" for a live
// topology with segment duration 0). Throws Poco::NullPointerException for a null branch, a
// branch whose stream is gone or one outside a live topology.
class VideoPassthroughLiveSegment : public BranchPipelineSegment
{
public:
    VideoPassthroughLiveSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                                const BaseGstTranscoder::Options& options);

protected:
    ~VideoPassthroughLiveSegment() override;
};

// H.264 ("h264postprocessor") or other video ("mpeg4postprocessor") for offline conversion.
class VideoPassthroughOfflineSegment : public BranchPipelineSegment
{
public:
    VideoPassthroughOfflineSegment(GstBin* parent, GstPad* pad, const GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch,
                                   const BaseGstTranscoder::Options& options);

protected:
    ~VideoPassthroughOfflineSegment() override;
};

// H.264 for the I-frame playlist: pixel-aspect repair and an unqueued "h264postprocessor".
class VideoIFramePassthroughSegment : public BranchPipelineSegment
{
public:
    VideoIFramePassthroughSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                                  const BaseGstTranscoder::Options& options);

protected:
    ~VideoIFramePassthroughSegment() override;
};

// Audio for live output: clipped to the segment; AAC also becomes ADTS in single buffers.
class AudioPassthroughLiveSegment : public BranchPipelineSegment
{
public:
    AudioPassthroughLiveSegment(GstBin* parent, GstPad* pad, const GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch);

protected:
    ~AudioPassthroughLiveSegment() override;
};

// Audio for offline conversion: AAC becomes ADTS, anything else passes without an element.
class AudioPassthroughOfflineSegment : public BranchPipelineSegment
{
public:
    AudioPassthroughOfflineSegment(GstBin* parent, GstPad* pad, const GstCaps* caps, const Foundation::AutoPtr<Topology::Branch>& branch);

protected:
    ~AudioPassthroughOfflineSegment() override;
};

// Decoded video re-encoded as key-frame-only H.264, one frame per segment duration of the
// branch's live topology, at most about 360000 pixels, for trick play. Always "vorkast".
// Throws Poco::NullPointerException for a null branch, a branch whose stream is gone or one
// outside a live topology, and Poco::InvalidArgumentException for a segment duration under 1 s.
class VideoIFrameSegment : public BranchPipelineSegment
{
public:
    VideoIFrameSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                       const BaseGstTranscoder::Options& options);

protected:
    ~VideoIFrameSegment() override;
};

} // namespace Ombrik::Talveen::Transcoding
