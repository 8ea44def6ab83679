#include "Server/Transcoding/TsMuxerSegment.h"

#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <gst/app/gstappsink.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::TsMuxerSegment, "transcoding.tsmuxer")

namespace Ombrik::Talveen::Transcoding {

namespace {

struct ClockText
{
    char text[32];
};

ClockText clockText(std::uint64_t time)
{
    ClockText result;
    if (!GST_CLOCK_TIME_IS_VALID(time))
    {
        snprintf(result.text, sizeof result.text, "99:99:99.999999999");
        return result;
    }
    snprintf(result.text, sizeof result.text, "%u:%02u:%02u.%09u", GST_TIME_ARGS(time));
    return result;
}

// A sample of a buffer list as a sample of one buffer holding the list's bytes, with the
// timestamps and flags of its first buffer; any other sample as it is. Takes the sample.
GstSample* joinedSample(GstSample* sample)
{
    GstBufferList* list = sample && !gst_sample_get_buffer(sample) ? gst_sample_get_buffer_list(sample) : nullptr;
    if (!list || gst_buffer_list_length(list) == 0)
        return sample;
    GstBuffer* joined = gst_buffer_new();
    gst_buffer_copy_into(joined, gst_buffer_list_get(list, 0), GstBufferCopyFlags(GST_BUFFER_COPY_METADATA), 0, -1);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
        gst_buffer_copy_into(joined, gst_buffer_list_get(list, i), GST_BUFFER_COPY_MEMORY, 0, -1);
    GstSample* single = gst_sample_new(joined, gst_sample_get_caps(sample), gst_sample_get_segment(sample),
                                       gst_sample_get_info(sample) ? gst_structure_copy(gst_sample_get_info(sample)) : nullptr);
    gst_buffer_unref(joined);
    gst_sample_unref(sample);
    return single;
}

} // namespace

TsMuxerSegment::TsMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                               Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                               std::uint64_t initialSeekTime)
    : LiveMuxerSegment(parent, muxer, delegate, sharedLock, initialSeekTime)
{
    mux = createElement("mpegtsmux2");
    Foundation::AutoPtr<LiveTopology> topology = muxer->getTopology().cast<LiveTopology>();
    if (!topology)
        throw Poco::NullPointerException("TS muxer segment without live topology");
    if (mux)
    {
        if (topology->getSegmentDuration() >= 5.0)
            g_object_set(mux, "pat-interval", 90000u, "pmt-interval", 90000u, nullptr);
        if (topology->getType() == LiveTopology::eIFrame)
            g_object_set(mux, "pat-interval", 1u, "pmt-interval", 1u, nullptr);
        // A muxer made after a seek starts its output at the first input's running time, not
        // at 0, so the buffers keep the stream time that places them in their segment.
        gst_util_set_object_arg(G_OBJECT(mux), "start-time-selection", "first");
        addElement(mux);
    }
    appsink = createElement("appsink");
    // The muxer pushes the packets of one frame as one list: a list is one sample then.
    if (appsink && topology->getType() == LiveTopology::eIFrame)
        g_object_set(appsink, "buffer-list", TRUE, nullptr);
    setUpAppSink(appsink);
    if (mux && appsink)
        linkElements(mux, appsink, true);
}

TsMuxerSegment::~TsMuxerSegment() = default;

GstPad* TsMuxerSegment::requestMuxerSinkPad(GstCaps*)
{
    if (!mux)
        return nullptr;
    GstPad* pad = gst_element_request_pad_simple(mux, "sink_%d");
    installTimelineProbe(pad);
    return pad;
}

void TsMuxerSegment::unlinkElements()
{
    LiveMuxerSegment::unlinkElements();
    if (mux && appsink)
        gst_element_unlink(mux, appsink);
}

GstFlowReturn TsMuxerSegment::newSample(GstElement* sink)
{
    GstSample* sample = joinedSample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
    reportTime(sample);
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
    {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    std::uint64_t t = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer);
    if (t != lastTime && lastTime != MuxerStatistics::kUnset && GST_BUFFER_DTS_IS_VALID(buffer) && t < lastTime)
    {
        OMBRIK_LOG(Warning, "Received non-monotonous DTS (previous: %s, current: %s", clockText(lastTime).text,
                   clockText(t).text);
    }
    lastTime = t;
    statistics.addSample(t, static_cast<std::uint32_t>(gst_buffer_get_size(buffer)));
    statistics.lastWallTime = Poco::Timestamp();
    {
        SampleData data(this, sample);
        deliver(data);
    }
    gst_sample_unref(sample);
    if (Poco::Timestamp() - statistics.lastWallTime > 200000)
        statistics.accurate = false;
    printStatistics();
    return GST_FLOW_OK;
}

void TsMuxerSegment::printStatistics()
{
    Poco::Timestamp now;
    if (!printer.due(statistics, now))
        return;
    OMBRIK_LOG(Info, "Transcoding Rate: %i%% realtime, Average Bitrate: %ikbps %s",
               static_cast<int>(statistics.realtimeFactor(now) * 100), static_cast<int>(statistics.bitrate()),
               statistics.accurate ? "(accurate)" : "(not accurate - transcoding throttled)");
}

} // namespace Ombrik::Talveen::Transcoding
