#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/MuxerStatistics.h"

namespace Ombrik::Talveen::Transcoding {

// A streamable Matroska stream for live use, in the item's times also after a seek, with
// transcoding statistics in the log.
class MatroskaMuxerSegment : public LiveMuxerSegment
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    MatroskaMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                         Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                         std::uint64_t initialSeekTime);

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;
    void unlinkElements() override;

    // A pad of the "video_%u", "audio_%u" or "subtitle_%u" template of the container by the
    // caps' media type; null (logged as "Unsupported Caps") for anything else.
    static GstPad* requestPadByMediaType(GstElement* container, GstCaps* caps, BasePipelineSegment& segment);
    // That template's name for the caps, or null.
    static const char* padTemplateFor(GstCaps* caps);

protected:
    ~MatroskaMuxerSegment() override;
    GstFlowReturn newSample(GstElement* appsink) override;

    GstElement* mux = nullptr;
    GstElement* appsink = nullptr;
    MuxerStatistics statistics;
    MuxerStatisticsPrinter printer;
};

} // namespace Ombrik::Talveen::Transcoding
