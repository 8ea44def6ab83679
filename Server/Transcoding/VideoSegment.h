#pragma once

#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/BranchPipelineSegment.h"

namespace Ombrik::Talveen::Transcoding {

class SubtitleRenderSegment;

// Decoded raw video to H.264: pixel-aspect repair, colour conversion, deinterlacing or inverse
// telecine, frame-rate control, scaling into the profile's box and the encoder (QuickSync when
// hardware decoding is enabled and its factory exists, else "vorkast"). The whole chain is built
// in the constructor; getSrcPad() is then the encoded output.
class VideoSegment : public BranchPipelineSegment
{
public:
    // Throws Poco::NullPointerException for a null branch, a branch whose stream is gone or a
    // profile that is not a VideoTranscodingProfile, and Poco::NotFoundException when an element
    // of the chain cannot be made (then nothing of the segment stays in the bin).
    VideoSegment(GstBin* parent, GstPad* sourcePad, const Foundation::AutoPtr<Topology::Branch>& branch,
                 const BaseGstTranscoder::Options& options);

    // Inserts the render segment's renderer into the chain: in front of the scaler for subtitles
    // drawn at source size, else in front of the encoding stage. Inserting twice changes nothing.
    void addSubtitleRenderSegment(const Foundation::AutoPtr<SubtitleRenderSegment>& renderSegment);

    GstElement* getEncoderEntry() const { return encoderEntry; }
    GstElement* getScaler() const { return scaler; }

protected:
    ~VideoSegment() override;

private:
    GstElement* encoderEntry = nullptr;
    GstElement* scaler = nullptr;
};

} // namespace Ombrik::Talveen::Transcoding
