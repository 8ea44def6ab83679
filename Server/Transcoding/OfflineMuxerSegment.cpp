/*
 * Writes a muxer's branches into an MP4 file through mp4mux and filesink. With several branches,
 * container pads are requested up front in topology order and handed out by media type as the
 * branches link. One probe at the file sink reports written positions to the delegate; a second,
 * blocking one is added there to pause the output and removed to resume it.
 */
#include "Server/Transcoding/OfflineMuxerSegment.h"

#include "Server/Transcoding/MatroskaMuxerSegment.h"

#include <cstring>

namespace Ombrik::Talveen::Transcoding {

OfflineMuxerSegment::OfflineMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                                         Delegate* delegate, const Foundation::String& location)
    : MuxerSegment(parent, muxer), delegate(delegate)
{
    mux = createElement("mp4mux");
    if (mux)
        addElement(mux);
    fileSink = createElement("filesink");
    if (fileSink)
    {
        g_object_set(fileSink, "location", location.c_str(), nullptr);
        GstPad* sink = gst_element_get_static_pad(fileSink, "sink");
        auto type = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
        gst_pad_add_probe(sink, type,
                          +[](GstPad*, GstPadProbeInfo* info, gpointer self) {
                              return static_cast<OfflineMuxerSegment*>(self)->sinkProbe(info);
                          },
                          this, nullptr);
        gst_object_unref(sink);
        addElement(fileSink);
    }
    if (mux && fileSink)
        linkElements(mux, fileSink, true);
    reservePads();
}

OfflineMuxerSegment::~OfflineMuxerSegment()
{
    // Pads that no branch claimed still hold the reference from their request; claimed ones left
    // the list with theirs.
    for (const ReservedPad& reserved : reservedPads)
        gst_object_unref(reserved.pad);
}

void OfflineMuxerSegment::reservePads()
{
    // A single branch gets its pad on demand in requestMuxerSinkPad.
    if (!mux || muxer->getBranches()->size() < 2)
        return;
    for (const auto& branch : *muxer->getBranches())
    {
        const Foundation::AutoPtr<Topology::Stream> stream = branch->getStream();
        if (!stream)
            continue;
        const char* templateName = stream->getType() == Topology::Stream::eVideo   ? "video_%u"
                                   : stream->getType() == Topology::Stream::eAudio ? "audio_%u"
                                                                                   : "subtitle_%u";
        if (GstPad* pad = gst_element_request_pad_simple(mux, templateName))
            reservedPads.push_back(ReservedPad{templateName, pad});
    }
}

GstPad* OfflineMuxerSegment::requestMuxerSinkPad(GstCaps* caps)
{
    const char* templateName = MatroskaMuxerSegment::padTemplateFor(caps);
    // Null for unsupported caps skips the loop and leaves them to the call below. Text is
    // compared, because equal literals from two source files need not share an address. Of two
    // reserved audio pads, the audio branch linked first takes the earlier one.
    for (auto it = reservedPads.begin(); templateName && it != reservedPads.end(); ++it)
    {
        if (std::strcmp(it->templateName, templateName) == 0)
        {
            // The reference passes to the caller, so the entry must go or the destructor would
            // release it again.
            GstPad* pad = it->pad;
            reservedPads.erase(it);
            return pad;
        }
    }
    return MatroskaMuxerSegment::requestPadByMediaType(mux, caps, *this);
}

GstPadProbeReturn OfflineMuxerSegment::sinkProbe(GstPadProbeInfo* info)
{
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
    {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        // Buffers without a PTS have no position to tell. The delegate is called on the streaming
        // thread.
        if (delegate && GST_BUFFER_PTS_IS_VALID(buffer))
            delegate->positionWritten(GST_BUFFER_PTS(buffer));
    }
    else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT)
            OMBRIK_LOG(Debug, "Sink Probe received Segment event");
    }
    return GST_PAD_PROBE_OK;
}

void OfflineMuxerSegment::finish()
{
    if (!parent)
        return;
    // padProbe calls this when a lane ends while the lanes are still held. It is posted as a
    // failure, since the other inputs may be waiting for caps that this lane will not send.
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                                        "A muxer input ended before every input of the MP4 file had started");
    postError(error);
}

void OfflineMuxerSegment::pauseOutput()
{
    Poco::Mutex::ScopedLock guard(pauseLock);
    // Pauses do not nest: a second one adds no probe, and one resumeOutput ends them all.
    if (pauseProbeId != -1 || !fileSink)
        return;
    GstPad* sink = gst_element_get_static_pad(fileSink, "sink");
    // Downstream events are held too, so the end of stream cannot reach the sink while paused.
    auto type = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                             GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    // OK from a blocking probe keeps the pad blocked until resumeOutput removes the probe.
    pauseProbeId = static_cast<long>(gst_pad_add_probe(
        sink, type, +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr));
    gst_object_unref(sink);
}

void OfflineMuxerSegment::resumeOutput()
{
    Poco::Mutex::ScopedLock guard(pauseLock);
    if (pauseProbeId == -1 || !fileSink)
        return;
    GstPad* sink = gst_element_get_static_pad(fileSink, "sink");
    gst_pad_remove_probe(sink, static_cast<gulong>(pauseProbeId));
    gst_object_unref(sink);
    pauseProbeId = -1;
}

bool OfflineMuxerSegment::isOutputPaused()
{
    Poco::Mutex::ScopedLock guard(pauseLock);
    return pauseProbeId != -1;
}

void OfflineMuxerSegment::unlinkElements()
{
    MuxerSegment::unlinkElements();
    if (mux && fileSink)
        gst_element_unlink(mux, fileSink);
}

} // namespace Ombrik::Talveen::Transcoding
