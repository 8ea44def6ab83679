#pragma once

#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/MuxerSegment.h"
#include "Server/Transcoding/Transcoder.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// A muxer segment whose output goes to a transcoder delegate, sample by sample, under the
// transcoder's shared lock. The delegate is held weakly: once it is gone, output is dropped.
class LiveMuxerSegment : public MuxerSegment
{
public:
    using SharedLock = Poco::SharedPtr<Poco::Mutex>;
    class SampleData;

    LiveMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                     Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                     std::uint64_t initialSeekTime);

    // The names of the live muxer's playlists; Poco::NullPointerException for another muxer.
    Transcoder::Delegate::PlaylistSet playlistNames() const;

    void deliver(Transcoder::Delegate::Data& data);
    void finish() override;
    // Forwards the stream time of the sample's buffer, when it has one in a time segment.
    void reportTime(GstSample* sample);
    // The transcoder reached this stream time on its other outputs; nothing here.
    virtual void advanceTo(std::uint64_t streamTime);

    // Empties the segment's own delegate pointer; later output goes nowhere.
    void detachDelegate() { delegate = nullptr; }

    std::uint64_t getMuxerTime() const { return muxerTime; }
    void setMuxerTime(std::uint64_t time) { muxerTime = time; }
    std::uint64_t getInitialSeekTime() const { return initialSeekTime; }

protected:
    ~LiveMuxerSegment() override;

    // Sets "async" and "sync" false and connects "new-sample" to onNewSample and "eos" to
    // finish; the appsink is added to the segment.
    void setUpAppSink(GstElement* appsink);
    virtual GstFlowReturn newSample(GstElement* appsink) = 0;

    Foundation::WeakPtr<Transcoder::Delegate> delegate;
    std::uint64_t initialSeekTime;
    std::uint64_t muxerTime;
    SharedLock sharedLock;

private:
    static GstFlowReturn onNewSample(GstElement* appsink, gpointer segment);
    static void onEos(GstElement* appsink, gpointer segment);
};

// One sample of an appsink as delegate data.
class LiveMuxerSegment::SampleData : public Transcoder::Delegate::Data
{
public:
    SampleData(LiveMuxerSegment* segment, GstSample* sample);
    ~SampleData();
    SampleData(const SampleData&) = delete;
    SampleData& operator=(const SampleData&) = delete;

    Foundation::Pick<Bytes> getData(bool firstInSegment) override;
    std::uint64_t getStreamTime() override;

    // Stream time of the buffer's PTS, or DTS without PTS; GST_CLOCK_TIME_NONE when unknown.
    static std::uint64_t streamTimeOf(GstSample* sample);

protected:
    LiveMuxerSegment* segment;
    GstSample* sample;
};

} // namespace Ombrik::Talveen::Transcoding
