#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/MuxerStatistics.h"

namespace Ombrik::Talveen::Transcoding {

// MPEG transport stream output of a live playlist. Stream time 0 lies at the muxer's base of
// one hour (324000000 at 90 kHz), also after a seek, so TS, packed audio and WebVTT
// segments share one timeline. The muxer shifts its output's times so that the first buffer it
// muxes lands on the presentation time of the first that reached it, a shift of up to the
// encoder's reordering delay; a regular topology's output gets the decoding time its own packets
// carry instead, as segments are cut by it and begin with the key frame made for them. For an I-frame topology each delivered piece is all the
// packets the muxer made of one frame, beginning with the stream header.
class TsMuxerSegment : public LiveMuxerSegment
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    TsMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                   Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                   std::uint64_t initialSeekTime);

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;
    void unlinkElements() override;

    GstElement* getMux() const { return mux; }

protected:
    ~TsMuxerSegment() override;
    GstFlowReturn newSample(GstElement* appsink) override;
    void printStatistics();
    // Takes the sample; gives it, or one of the same bytes at their decoding time.
    GstSample* retimedSample(GstSample* sample);

    std::uint64_t lastTime = MuxerStatistics::kUnset;
    GstElement* mux = nullptr;
    GstElement* appsink = nullptr;
    bool retimed = false;
    // The muxer's shift of its output times, learnt from its packets (streaming thread only).
    GstClockTimeDiff outputShift = 0;
    MuxerStatistics statistics;
    MuxerStatisticsPrinter printer;
};

} // namespace Ombrik::Talveen::Transcoding
