#pragma once

#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/BranchPipelineSegment.h"

namespace Ombrik::Talveen::Transcoding {

// Decoded raw audio to AAC ("caaac", else "fdkaac") or AC-3: timestamp repair, the audio
// offset, down-mixing to stereo with a volume boost for low AAC rates, the audio gain,
// resampling to a rate the encoder takes, and the encoder. The whole chain is built in the
// constructor; getSrcPad() is then the encoded output.
class AudioSegment : public BranchPipelineSegment
{
public:
    // The range of the "volume" element's property.
    static constexpr double kMaximumVolume = 10.0;

    // Throws Poco::NullPointerException for a null branch, a branch whose stream is gone or a
    // profile that is not an AudioTranscodingProfile, and Poco::NotFoundException when an
    // element of the chain (or any AAC encoder) cannot be made.
    AudioSegment(GstBin* parent, GstPad* sourcePad, const Foundation::AutoPtr<Topology::Branch>& branch,
                 const BaseGstTranscoder::Options& options);

    // Caps after "audioconvert": the encoder's format and, up to 320 kbit/s, at most two
    // channels (as the encoder recommends); volumeFactor is the boost of the down-mix. Null
    // (logged) when the encoder or its caps are missing. A new reference.
    GstCaps* getAudioConverterFilterCaps(GstPad* sourcePad, GstElement* encoder,
                                         const Foundation::AutoPtr<AudioTranscodingProfile>& profile, double& volumeFactor);
    // Caps after "audioresample": the rate, or the encoder's recommended rate when lower.
    GstCaps* getAudioResampleFilterCaps(GstElement* encoder, int rate);

protected:
    ~AudioSegment() override;

private:
    void appendAc3Encoder(GstPad* sourcePad, std::int32_t bitrate);
    void appendAacEncoder(GstPad* sourcePad, const Foundation::AutoPtr<AudioTranscodingProfile>& profile, double gain);
};

} // namespace Ombrik::Talveen::Transcoding
