#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/MuxerStatistics.h"

namespace Ombrik::Talveen::Transcoding {

// MPEG transport stream output of a live playlist. Stream time 0 lies at the muxer's base of
// one hour (324000000 at 90 kHz), also after a seek, so TS, packed audio and WebVTT
// segments share one timeline. For an I-frame topology each delivered piece is all the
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

    std::uint64_t lastTime = MuxerStatistics::kUnset;
    GstElement* mux = nullptr;
    GstElement* appsink = nullptr;
    MuxerStatistics statistics;
    MuxerStatisticsPrinter printer;
};

} // namespace Ombrik::Talveen::Transcoding
