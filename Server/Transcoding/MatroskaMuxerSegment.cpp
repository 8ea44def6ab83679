/*
 * Muxes live streams into Matroska. Each linked branch gets a container pad picked by media type
 * and corrected to stream time; the muxed output reaches newSample as appsink samples, which are
 * delivered, counted and now and then summed up in the log. The two static pad helpers keep no
 * state and serve the MP4 segment too.
 */
#include "Server/Transcoding/MatroskaMuxerSegment.h"

#include "Server/Subtitles/SubtitleMimeTypes.h"
#include "Server/Transcoding/GstUtil.h"

#include <gst/app/gstappsink.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::MatroskaMuxerSegment, "transcoding.matroskamuxer")

namespace Ombrik::Talveen::Transcoding {

MatroskaMuxerSegment::MatroskaMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                                           Foundation::WeakPtr<Transcoder::Delegate> delegate,
                                           const SharedLock& sharedLock, std::uint64_t initialSeekTime)
    : LiveMuxerSegment(parent, muxer, delegate, sharedLock, initialSeekTime)
{
    mux = createElement("matroskamux");
    if (mux)
    {
        addElement(mux);
        // A streamable muxer writes no index or duration, which would need seeking back into
        // output already delivered.
        g_object_set(mux, "streamable", TRUE, nullptr);
        // Debian's matroskamux has no "google-cast"; set it only where the element has it.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(mux), "google-cast"))
            g_object_set(mux, "google-cast", TRUE, nullptr);
    }
    appsink = createElement("appsink");
    setUpAppSink(appsink);
    if (mux && appsink)
        linkElements(mux, appsink, true);
}

MatroskaMuxerSegment::~MatroskaMuxerSegment() = default;

const char* MatroskaMuxerSegment::padTemplateFor(GstCaps* caps)
{
    // Goes by the caps name: video/x-h264 starts with "video" and gives "video_%u". Callers must
    // expect null for a name that fits no group.
    const Foundation::String type = getCapsName(caps);
    if (type.startsWith("video"))
        return "video_%u";
    if (type.startsWith("audio"))
        return "audio_%u";
    if (Subtitles::isSubtitleMimeType(type))
        return "subtitle_%u";
    return nullptr;
}

GstPad* MatroskaMuxerSegment::requestPadByMediaType(GstElement* container, GstCaps* caps, BasePipelineSegment& segment)
{
    if (!container)
        return nullptr;
    const char* templateName = padTemplateFor(caps);
    if (!templateName)
    {
        // Static, so it logs with the context of the segment that was passed in, whichever muxer
        // that is.
        OMBRIK_LOG_TO(MuxerSegment::logger(), Error, &segment, segment.loggingContext(), "Unsupported Caps: %s",
                      describeCaps(caps).c_str());
        return nullptr;
    }
    return gst_element_request_pad_simple(container, templateName);
}

GstPad* MatroskaMuxerSegment::requestMuxerSinkPad(GstCaps* caps)
{
    // The stream of a position keeps the item's times, as its WebVTT cues do.
    GstPad* pad = requestPadByMediaType(mux, caps, *this);
    // Accepts null, so refused caps need no check here.
    installTimelineProbe(pad);
    return pad;
}

void MatroskaMuxerSegment::unlinkElements()
{
    LiveMuxerSegment::unlinkElements();
    if (mux && appsink)
        gst_element_unlink(mux, appsink);
}

GstFlowReturn MatroskaMuxerSegment::newSample(GstElement* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    reportTime(sample);
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
    {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    // Decode time comes first because it runs forward in output order, whereas presentation times
    // jump back where frames are reordered.
    std::uint64_t t = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer);
    // Headers come at time 0 and are delivered but not counted.
    if (t != 0)
    {
        statistics.addSample(t, static_cast<std::uint32_t>(gst_buffer_get_size(buffer)));
        // Taken just before delivery, so that the check after it measures how long deliver took.
        statistics.lastWallTime = Poco::Timestamp();
    }
    {
        SampleData data(this, sample);
        deliver(data);
    }
    gst_sample_unref(sample);
    if (t != 0)
    {
        Poco::Timestamp now;
        // A delivery that took over 200000 µs (0.2 s) held the pipeline back, so the rate no
        // longer tells the transcoding speed. Nothing here sets the flag back.
        if (now - statistics.lastWallTime > 200000)
            statistics.accurate = false;
        if (printer.due(statistics, now))
            OMBRIK_LOG(Info, "Transcoding Rate: %i%% realtime, Average Bitrate: %ikbps %s",
                       static_cast<int>(statistics.realtimeFactor(now) * 100), static_cast<int>(statistics.bitrate()),
                       statistics.accurate ? "(accurate)" : "(not accurate - transcoding throttled)");
    }
    return GST_FLOW_OK;
}

} // namespace Ombrik::Talveen::Transcoding
