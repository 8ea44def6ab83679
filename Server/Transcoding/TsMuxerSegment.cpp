#include "Server/Transcoding/TsMuxerSegment.h"

#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <gst/app/gstappsink.h>

#include <algorithm>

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

constexpr gsize kPacketSize = 188;
// Where the muxer puts stream time 0 on its 90 kHz clock.
constexpr GstClockTime kMuxerBase = 3600 * GST_SECOND;

// The time of the first PES header in a run of transport-stream packets: its decoding time,
// or its presentation time where it has no other; NONE without a PES header.
GstClockTime pesDecodingTime(const guint8* data, gsize size)
{
    for (gsize offset = 0; offset + kPacketSize <= size; offset += kPacketSize)
    {
        const guint8* packet = data + offset;
        // Sync byte, start of a payload unit, a payload.
        if (packet[0] != 0x47 || !(packet[1] & 0x40) || !(packet[3] & 0x10))
            continue;
        gsize header = 4;
        if (packet[3] & 0x20)
            header += 1 + packet[4];
        if (header + 9 > kPacketSize)
            continue;
        const guint8* pes = packet + header;
        // Sections (PAT, PMT) start with a pointer field instead of the start code.
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
            continue;
        const unsigned timestamps = pes[7] >> 6; // 2: PTS, 3: PTS and DTS
        if (timestamps < 2)
            continue;
        const gsize at = header + 9 + (timestamps == 3 ? 5 : 0);
        if (at + 5 > kPacketSize)
            continue;
        const guint8* stamp = packet + at;
        const guint64 ticks = (guint64(stamp[0] & 0x0e) << 29) | (guint64(stamp[1]) << 22) |
                              (guint64(stamp[2] & 0xfe) << 14) | (guint64(stamp[3]) << 7) | (stamp[4] >> 1);
        const GstClockTime time = gst_util_uint64_scale(ticks, GST_SECOND, 90000);
        return time > kMuxerBase ? time - kMuxerBase : 0;
    }
    return GST_CLOCK_TIME_NONE;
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
    retimed = topology->getType() != LiveTopology::eIFrame;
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

GstSample* TsMuxerSegment::retimedSample(GstSample* sample)
{
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    const GstSegment* segment = sample ? gst_sample_get_segment(sample) : nullptr;
    if (!buffer || !segment || segment->format != GST_FORMAT_TIME || !GST_BUFFER_PTS_IS_VALID(buffer))
        return sample;
    const GstClockTime stamped = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (!GST_CLOCK_TIME_IS_VALID(stamped))
        return sample;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        const GstClockTime decoding = pesDecodingTime(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
        if (GST_CLOCK_TIME_IS_VALID(decoding))
            outputShift = GST_CLOCK_DIFF(decoding, stamped);
    }
    // A packet without a PES header of its own (a table, the rest of a frame) may carry an
    // earlier time than the shift learnt from the last header; at the start that lies before 0,
    // which is the stream's start, not a time that wraps around past its end.
    GstClockTime time = outputShift <= 0 || stamped >= GstClockTime(outputShift) ? stamped - outputShift : 0;
    // The first frames after a seek are decoded from before the seek's time, in its segment.
    time = std::max<GstClockTime>(time, getInitialSeekTime());
    if (time == stamped)
        return sample;
    const GstClockTime position = gst_segment_position_from_stream_time(segment, GST_FORMAT_TIME, time);
    if (!GST_CLOCK_TIME_IS_VALID(position))
        return sample;
    GstBuffer* copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = position;
    GstSample* result = gst_sample_new(copy, gst_sample_get_caps(sample), segment,
                                       gst_sample_get_info(sample) ? gst_structure_copy(gst_sample_get_info(sample)) : nullptr);
    gst_buffer_unref(copy);
    gst_sample_unref(sample);
    return result;
}

GstFlowReturn TsMuxerSegment::newSample(GstElement* sink)
{
    GstSample* sample = joinedSample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
    if (retimed)
        sample = retimedSample(sample);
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
