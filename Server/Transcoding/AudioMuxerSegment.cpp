/*
 * Delivers one audio branch as packed audio through an appsink. The constructor builds the sink,
 * with a caps filter in front for AAC, and requestMuxerSinkPad gives the entry of that chain.
 * newSample then wraps what arrives as AudioData and hands it on; the first piece of a segment
 * gets an ID3 tag with its time in front.
 */
#include "Server/Transcoding/AudioMuxerSegment.h"

#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <gst/app/gstappsink.h>

#include <cstring>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::AudioMuxerSegment, "transcoding.muxer")

namespace Ombrik::Talveen::Transcoding {

namespace {

// MPEG-TS time of stream time 0: one hour at 90 kHz.
constexpr std::uint64_t kTimelineBase = 324000000;
// Owner name that HTTP Live Streaming defines for the ID3 PRIV frame holding the timestamp of
// packed audio.
const char kTimestampOwner[] = "com.apple.streaming.transportStreamTimestamp";

} // namespace

AudioMuxerSegment::AudioMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                                     Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                                     std::uint64_t initialSeekTime)
    : LiveMuxerSegment(parent, muxer, delegate, sharedLock, initialSeekTime)
{
    if (muxer->getBranches()->size() != 1)
        throw Poco::IllegalStateException("Audio Muxer can only be applied to one branch!");
    appsink = createElement("appsink");
    setUpAppSink(appsink);
    Foundation::AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
    if (live && live->getContainerType() == "aac")
    {
        capsFilter = createElement("capsfilter");
        if (capsFilter)
        {
            // ADTS puts a header before the AAC frames, so they can be decoded without separate
            // setup data. The element takes its own reference to the caps, so this one is
            // released.
            GstCaps* caps = gst_caps_from_string("audio/mpeg,mpegversion=4,stream-format=adts");
            g_object_set(capsFilter, "caps", caps, nullptr);
            gst_caps_unref(caps);
            addElement(capsFilter);
            if (appsink)
                linkElements(capsFilter, appsink, true);
        }
    }
}

AudioMuxerSegment::~AudioMuxerSegment() = default;

GstPad* AudioMuxerSegment::requestMuxerSinkPad(GstCaps*)
{
    // The filter, when present, heads the chain; linking to the sink directly would bypass it. The
    // returned pad carries a reference that the caller must release.
    GstElement* target = capsFilter ? capsFilter : appsink;
    return target ? gst_element_get_static_pad(target, "sink") : nullptr;
}

GstFlowReturn AudioMuxerSegment::newSample(GstElement* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
        return GST_FLOW_OK;
    {
        // The inner block ends data before the sample it was built on is released.
        AudioData data(this, sample);
        // A sample without a valid stream time is dropped, as its place on the timeline is
        // unknown.
        if (GST_CLOCK_TIME_IS_VALID(SampleData::streamTimeOf(sample)))
        {
            reportTime(sample);
            deliver(data);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

AudioMuxerSegment::TimestampTag AudioMuxerSegment::timestampTag(std::uint64_t streamTime)
{
    TimestampTag tag{};
    std::memcpy(tag.data(), "ID3\x04\x00\x00\x00\x00\x00\x40PRIV\x00\x00\x00\x35\x00\x00", 20);
    // The 20 bytes above and these 45 put the time at offset 65.
    std::memcpy(tag.data() + 20, kTimestampOwner, sizeof kTimestampOwner); // with its terminating zero
    // Nanoseconds to 90 kHz ticks: one second gives 90000, with the base 324090000. The loop
    // stores it highest byte first.
    std::uint64_t ts = gst_util_uint64_scale(streamTime, 9, 100000) + kTimelineBase;
    for (int i = 0; i < 8; ++i)
        tag[65 + i] = static_cast<unsigned char>(ts >> (56 - 8 * i));
    return tag;
}

Foundation::Pick<Transcoder::Delegate::Data::Bytes> AudioMuxerSegment::AudioData::getData(bool firstInSegment)
{
    if (!firstInSegment)
        return SampleData::getData(false);
    Bytes bytes;
    TimestampTag tag = timestampTag(getStreamTime());
    bytes->assign(tag.begin(), tag.end());
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    GstMapInfo map;
    // The audio is copied behind the tag because the mapping ends below. If no buffer can be
    // mapped, the tag is returned alone.
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        bytes->insert(bytes->end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    return Foundation::Pick<Bytes>(bytes);
}

} // namespace Ombrik::Talveen::Transcoding
