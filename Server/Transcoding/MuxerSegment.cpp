/*
 * Feeds the branches of a muxer into its container and holds them back until all can start
 * together. linkBranch puts a blocking probe on each multiqueue lane; padProbe lets events
 * through, marks a lane ready at its caps and stops it at a buffer; checkUnblock removes the
 * probes once no branch is outstanding. Streaming threads and the linking thread share padStates
 * under the mutex. A muxer with one branch links directly, without any hold.
 */
#include "Server/Transcoding/MuxerSegment.h"

#include "Server/Transcoding/GstUtil.h"

#include <Poco/Exception.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::MuxerSegment, "transcoding.muxer")

namespace Ombrik::Talveen::Transcoding {

namespace {

GstPadProbeReturn holdProbe(GstPad* pad, GstPadProbeInfo* info, gpointer segment)
{
    return static_cast<MuxerSegment*>(segment)->padProbe(pad, info);
}

GstPadProbeReturn timelineProbe(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
        return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    // At normal speed, stream time minus running time is time - base. After a flushing seek to 60
    // s a segment has time 60 s and base 0, so the offset is 60 s and a buffer with running time 0
    // is stamped 60 s.
    if (segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(segment->time))
        gst_pad_set_offset(pad, static_cast<gint64>(segment->time) - static_cast<gint64>(segment->base));
    return GST_PAD_PROBE_OK;
}

} // namespace

MuxerSegment::MuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer)
    : BasePipelineSegment(parent), muxer(muxer)
{
    if (!muxer)
        throw Poco::NullPointerException("MuxerSegment needs a topology muxer");
    if (muxer->getBranches()->size() > 1)
    {
        multiqueue = createElement("multiqueue");
        if (multiqueue)
        {
            addElement(multiqueue);
            g_object_set(multiqueue, "max-size-buffers", 1000u, nullptr);
            g_object_set(multiqueue, "max-size-bytes", 20971520u, nullptr);
            g_object_set(multiqueue, "max-size-time", static_cast<guint64>(10000000000ULL), nullptr);
        }
    }
}

MuxerSegment::~MuxerSegment() = default;

void MuxerSegment::installTimelineProbe(GstPad* muxerSinkPad)
{
    if (muxerSinkPad)
        gst_pad_add_probe(muxerSinkPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, timelineProbe, nullptr, nullptr);
}

void MuxerSegment::linkBranch(GstPad* branchSrcPad, GstCaps* caps)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (muxer->getBranches()->size() < 2 || !multiqueue)
    {
        GstPad* sinkPad = requestMuxerSinkPad(caps);
        linkPads(branchSrcPad, sinkPad, true);
        if (sinkPad)
            gst_object_unref(sinkPad);
        return;
    }
    GstPad* queueSink = nullptr;
    GstPad* queueSrc = nullptr;
    requestSinkPad(multiqueue, &queueSink, &queueSrc);
    GstPad* sinkPad = requestMuxerSinkPad(caps);
    if (queueSrc)
    {
        auto type = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
        // Set before either link, so no data can slip through the lane unheld. The state keeps a
        // bare pointer; the multiqueue owns the pad.
        unsigned long id = gst_pad_add_probe(queueSrc, type, holdProbe, this, nullptr);
        padStates->push_back(PadState{queueSrc, id, false});
    }
    // The container side is linked first, so that the lane leads somewhere by the time the branch
    // can push into it.
    linkPads(queueSrc, sinkPad, true);
    linkPads(branchSrcPad, queueSink, true);
    for (GstPad* pad : {queueSink, queueSrc, sinkPad})
    {
        if (pad)
            gst_object_unref(pad);
    }
}

GstPadProbeReturn MuxerSegment::padProbe(GstPad* pad, GstPadProbeInfo* info)
{
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        OMBRIK_LOG(Debug, "Muxer::padProbe got event %s for pad %s", GST_EVENT_TYPE_NAME(event), GST_PAD_NAME(pad));
        // Exceptions stop here, since they must not unwind through GStreamer's C frames.
        try
        {
            if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS)
            {
                // Held across both calls below; stateForPad locks again, which is why the mutex is
                // recursive.
                std::lock_guard<std::recursive_mutex> guard(mutex);
                if (PadState* state = stateForPad(pad))
                    state->ready = true;
                checkUnblock();
            }
            else if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
            {
                // The probe sees an end of stream only while the hold lasts, so this lane ended
                // before all lanes were released.
                finish();
            }
        }
        catch (const Poco::Exception& e)
        {
            OMBRIK_LOG(Error, "Muxer::padProbe failed: %s", e.displayText().c_str());
        }
        catch (const std::exception& e)
        {
            OMBRIK_LOG(Error, "Muxer::padProbe failed: %s", e.what());
        }
        // PASS sends the event on although the probe blocks; OK for a buffer keeps the streaming
        // thread waiting at the pad.
        return GST_PAD_PROBE_PASS;
    }
    OMBRIK_LOG(Debug, "Muxer::padProbe blocking pad %s", GST_PAD_NAME(pad));
    return GST_PAD_PROBE_OK;
}

void MuxerSegment::leaveOutBranch()
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    ++leftOutBranches;
    if (!padStates->empty())
        checkUnblock();
}

void MuxerSegment::checkUnblock()
{
    if (!muxer)
        throw Poco::NullPointerException("MuxerSegment without topology muxer");
    // With three branches, two linked and one left out, 2 + 1 = 3 lets the check go on; before
    // leaveOutBranch was called, 2 + 0 kept the lanes held.
    if (padStates->size() + leftOutBranches != muxer->getBranches()->size())
        return;
    for (const PadState& state : padStates)
    {
        if (!state.ready)
            return;
    }
    bool removed = false;
    for (PadState& state : padStates)
    {
        // A cleared id keeps a later call from removing the probe again.
        if (state.probeId)
        {
            gst_pad_remove_probe(state.pad, state.probeId);
            state.probeId = 0;
            removed = true;
        }
    }
    if (removed)
        OMBRIK_LOG(Debug, "Muxer - Unblocking");
}

MuxerSegment::PadState* MuxerSegment::stateForPad(GstPad* pad)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    for (PadState& state : padStates)
    {
        if (state.pad == pad)
            return &state;
    }
    OMBRIK_LOG(Error, "Did not find state for pad!");
    return nullptr;
}

void MuxerSegment::unlinkElements()
{
    if (!multiqueue)
        return;
    GstIterator* iterator = gst_element_iterate_pads(multiqueue);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(iterator, &item) == GST_ITERATOR_OK)
    {
        auto* pad = GST_PAD(g_value_get_object(&item));
        if (GstPad* peer = gst_pad_get_peer(pad))
        {
            // gst_pad_unlink wants the source pad first, and the iterator yields pads of both
            // directions.
            if (GST_PAD_IS_SRC(pad))
                gst_pad_unlink(pad, peer);
            else
                gst_pad_unlink(peer, pad);
            gst_object_unref(peer);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
}

} // namespace Ombrik::Talveen::Transcoding
