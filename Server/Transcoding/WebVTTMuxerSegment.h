#pragma once

#include "Server/Foundation/List.h"
#include "Server/Transcoding/LiveMuxerSegment.h"

namespace Ombrik::Talveen::Transcoding {

// WebVTT subtitles of a regular live topology: the cues of the subtitle branch cut into one
// document per segment, aligned with the TS segments (local time 0 is MPEG-TS 324000000).
// Segments are written as the cues arrive and, driven by the other outputs' stream time,
// 5 s behind them (10 s ahead once the subtitles have ended), so that empty stretches get
// their documents too.
class WebVTTMuxerSegment : public LiveMuxerSegment
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    class StringData;

    struct Entry
    {
        std::uint64_t start;
        std::uint64_t duration;
        Foundation::String text;
    };

    // Poco::IllegalStateException without exactly one branch or without initial seek time.
    WebVTTMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                       Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                       std::uint64_t initialSeekTime);

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;
    void advanceTo(std::uint64_t streamTime) override;
    void setEndTime(std::uint64_t time) { endTime = time; }

    // Writes every segment that ends at or before the time; shared lock held.
    void writeSegments(std::uint64_t time);
    // The cue blocks of segment index: one per interval in which the running cues stay the same.
    static Foundation::String writeCues(const Foundation::List<Entry>& cues, std::int32_t index, std::uint64_t segmentDuration);
    // "hh:mm:ss.mmm", the hours left out when 0.
    static Foundation::String formatTime(std::uint64_t time);

    std::int32_t getSegmentIndex() const { return segmentIndex; }

protected:
    ~WebVTTMuxerSegment() override;
    GstFlowReturn newSample(GstElement* appsink) override;
    void endOfStream();
    GstPadProbeReturn eventProbe(GstPadProbeInfo* info);

    std::uint64_t lastTime = GST_CLOCK_TIME_NONE;
    std::int32_t segmentIndex = 0;
    Foundation::List<Entry> cues;
    GstSegment segment;
    GstElement* capsFilter = nullptr;
    GstElement* appsink = nullptr;
    bool finished = false;
    std::uint64_t endTime = GST_CLOCK_TIME_NONE;
    std::uint64_t segmentDuration = 0;
};

// One whole document completing its segment.
class WebVTTMuxerSegment::StringData : public Transcoder::Delegate::Data
{
public:
    StringData(const Foundation::String& text, std::int32_t index) : text(text), index(index) {}
    Foundation::Pick<Bytes> getData(bool firstInSegment) override;
    std::int32_t getSegmentIndex() override { return index; }

private:
    Foundation::String text;
    std::int32_t index;
};

// WebVTT of a simple topology: one growing document, one cue per buffer.
class SimpleWebVTTMuxerSegment : public LiveMuxerSegment
{
public:
    class SubtitleData;

    SimpleWebVTTMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                             Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                             std::uint64_t initialSeekTime);

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;

protected:
    ~SimpleWebVTTMuxerSegment() override;
    GstFlowReturn newSample(GstElement* appsink) override;

    GstElement* capsFilter = nullptr;
    GstElement* appsink = nullptr;
    std::int32_t counter = 1;
};

class SimpleWebVTTMuxerSegment::SubtitleData : public Transcoder::Delegate::Data
{
public:
    explicit SubtitleData(Bytes& bytes) : bytes(bytes) {}
    Foundation::Pick<Bytes> getData(bool) override { return Foundation::Pick<Bytes>(bytes); }

private:
    Bytes& bytes;
};

} // namespace Ombrik::Talveen::Transcoding
