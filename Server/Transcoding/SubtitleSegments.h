#pragma once

#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/BranchPipelineSegment.h"

namespace Ombrik::Talveen::Transcoding {

// Subtitles on their way to a subtitle muxer: delayed by the subtitle offset when it is not 0,
// then converted by the "subtitletransformer".
class SubtitlePassthroughSegment : public BranchPipelineSegment
{
public:
    // Throws Poco::NotFoundException when an element cannot be made.
    SubtitlePassthroughSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                               const BaseGstTranscoder::Options& options);

protected:
    ~SubtitlePassthroughSegment() override;
};

// Subtitles drawn into a video segment's frames: "bufferskip" (the subtitle offset), the
// "subtitletransformer" and a renderer, "dvdspu" for DVD and PGS pictures (drawn at source size,
// in front of the scaler) or "assrenderer" for text (in front of the encoding stage). The
// renderer's video pads stay unlinked until VideoSegment::addSubtitleRenderSegment takes it in.
class SubtitleRenderSegment : public BranchPipelineSegment
{
public:
    // Throws Poco::NotFoundException when an element cannot be made.
    SubtitleRenderSegment(GstBin* parent, GstPad* pad, const Foundation::AutoPtr<Topology::Branch>& branch,
                          const BaseGstTranscoder::Options& options);

    // Links another subtitle pad to the input.
    void linkInput(GstPad* pad);

    // The renderer's video input ("video_sink", else "video") and its "src" pad; new references.
    GstPad* getVideoInputPad() const;
    GstPad* getOutputPad() const;
    bool getRendersAtSourceSize() const { return rendersAtSourceSize; }
    GstElement* getRenderer() const { return renderer; }
    GstElement* getTransformer() const { return transformer; }

protected:
    ~SubtitleRenderSegment() override;

private:
    GstElement* renderer = nullptr;
    GstElement* transformer = nullptr;
    GstElement* input = nullptr;
    bool rendersAtSourceSize = false;
};

} // namespace Ombrik::Talveen::Transcoding
