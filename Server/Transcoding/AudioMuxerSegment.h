#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"

#include <array>

namespace Ombrik::Talveen::Transcoding {

// Packed audio of an audio-only live playlist: the encoded stream without container (ADTS
// for AAC). Each segment opens with an ID3 tag holding its MPEG-TS timestamp on the one
// timeline of the TS segments.
class AudioMuxerSegment : public LiveMuxerSegment
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    class AudioData;

    static constexpr std::size_t kTimestampTagSize = 74;
    using TimestampTag = std::array<unsigned char, kTimestampTagSize>;

    // Poco::IllegalStateException unless the muxer has exactly one branch.
    AudioMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                      Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                      std::uint64_t initialSeekTime);

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;

    // The ID3v2.4 tag with the "com.apple.streaming.transportStreamTimestamp" PRIV frame:
    // the stream time at 90 kHz plus one hour, big-endian.
    static TimestampTag timestampTag(std::uint64_t streamTime);

    GstElement* getCapsFilter() const { return capsFilter; }

protected:
    ~AudioMuxerSegment() override;
    GstFlowReturn newSample(GstElement* appsink) override;

    GstElement* appsink = nullptr;
    GstElement* capsFilter = nullptr;
};

// A sample whose first piece of a segment carries the timestamp tag in front.
class AudioMuxerSegment::AudioData : public LiveMuxerSegment::SampleData
{
public:
    using SampleData::SampleData;
    Foundation::Pick<Bytes> getData(bool firstInSegment) override;
};

} // namespace Ombrik::Talveen::Transcoding
