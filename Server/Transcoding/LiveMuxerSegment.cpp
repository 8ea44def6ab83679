/*
 * Passes the output of a live muxer's appsink on to a transcoder delegate. setUpAppSink connects
 * the appsink's signals to static callbacks, which turn the user pointer back into the segment and
 * call the subclass's newSample or finish. deliver, finish and reportTime take the shared mutex
 * first and only then try to lock the weak delegate, so a delegate that is gone is simply skipped.
 * SampleData keeps one sample alive and computes its bytes and stream time on request.
 */
#include "Server/Transcoding/LiveMuxerSegment.h"

#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <gst/app/gstappsink.h>

namespace Ombrik::Talveen::Transcoding {

// muxerTime starts as GST_CLOCK_TIME_NONE, so it reads as unknown until it is set.
LiveMuxerSegment::LiveMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                                   Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                                   std::uint64_t initialSeekTime)
    : MuxerSegment(parent, muxer), delegate(delegate), initialSeekTime(initialSeekTime),
      muxerTime(GST_CLOCK_TIME_NONE), sharedLock(sharedLock)
{
}

LiveMuxerSegment::~LiveMuxerSegment() = default;

Transcoder::Delegate::PlaylistSet LiveMuxerSegment::playlistNames() const
{
    Foundation::AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
    if (!live)
        throw Poco::NullPointerException("Muxer segment of a muxer that is not a live muxer");
    Transcoder::Delegate::PlaylistSet names;
    for (const auto& playlist : live->getPlaylists())
        names->insert(playlist->getName());
    return names;
}

void LiveMuxerSegment::deliver(Transcoder::Delegate::Data& data)
{
    if (!sharedLock)
        throw Poco::NullPointerException("Live muxer segment without shared lock");
    // The mutex is held through the delegate call, so segments that share it call out one at a
    // time; target keeps the delegate alive until the call returns.
    Poco::Mutex::ScopedLock guard(*sharedLock);
    if (Foundation::AutoPtr<Transcoder::Delegate> target = delegate.lock())
        target->newData(playlistNames(), data);
}

void LiveMuxerSegment::finish()
{
    if (!sharedLock)
        throw Poco::NullPointerException("Live muxer segment without shared lock");
    Poco::Mutex::ScopedLock guard(*sharedLock);
    if (Foundation::AutoPtr<Transcoder::Delegate> target = delegate.lock())
        target->eos(playlistNames());
}

void LiveMuxerSegment::reportTime(GstSample* sample)
{
    if (!sample || !gst_sample_get_buffer(sample))
        return;
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (!segment || segment->format != GST_FORMAT_TIME)
        return;
    std::uint64_t time = SampleData::streamTimeOf(sample);
    // A missing shared lock drops the time quietly here, whereas deliver and finish throw.
    if (!GST_CLOCK_TIME_IS_VALID(time) || !sharedLock)
        return;
    Poco::Mutex::ScopedLock guard(*sharedLock);
    if (Foundation::AutoPtr<Transcoder::Delegate> target = delegate.lock())
        target->forwardTime(playlistNames(), time);
}

void LiveMuxerSegment::advanceTo(std::uint64_t)
{
}

void LiveMuxerSegment::setUpAppSink(GstElement* appsink)
{
    if (!appsink)
        return;
    // With async off, the sink's state change does not wait for a first buffer, so an output
    // without data yet cannot hold up the whole pipeline.
    g_object_set(appsink, "async", FALSE, nullptr);
    // With sync off, samples are handed out as they arrive instead of at their clock time.
    g_object_set(appsink, "sync", FALSE, nullptr);
    addElement(appsink);
    // An appsink emits new-sample only with this property on; it is off by default.
    g_object_set(appsink, "emit-signals", TRUE, nullptr);
    // The segment goes in as a raw pointer without a reference, so it must outlive these
    // connections.
    g_signal_connect(appsink, "new-sample", G_CALLBACK(onNewSample), this);
    g_signal_connect(appsink, "eos", G_CALLBACK(onEos), this);
}

// Called from GStreamer's C code, which exceptions must not cross, so they are caught and logged
// here.
GstFlowReturn LiveMuxerSegment::onNewSample(GstElement* appsink, gpointer segment)
{
    auto* self = static_cast<LiveMuxerSegment*>(segment);
    try
    {
        return self->newSample(appsink);
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG_TO(logger(), Error, self, self->loggingContext(), "Delivering a sample failed: %s", e.displayText().c_str());
    }
    catch (const std::exception& e)
    {
        OMBRIK_LOG_TO(logger(), Error, self, self->loggingContext(), "Delivering a sample failed: %s", e.what());
    }
    // Also reached after a logged failure: the sample is lost but the stream goes on, since an
    // error result would stop the flow.
    return GST_FLOW_OK;
}

void LiveMuxerSegment::onEos(GstElement*, gpointer segment)
{
    auto* self = static_cast<LiveMuxerSegment*>(segment);
    try
    {
        self->finish();
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG_TO(logger(), Error, self, self->loggingContext(), "Ending the output failed: %s", e.displayText().c_str());
    }
    catch (const std::exception& e)
    {
        OMBRIK_LOG_TO(logger(), Error, self, self->loggingContext(), "Ending the output failed: %s", e.what());
    }
}

// Takes a reference of its own, released in the destructor, so the caller may drop its sample
// while this object lives.
LiveMuxerSegment::SampleData::SampleData(LiveMuxerSegment* segment, GstSample* sample)
    : segment(segment), sample(sample ? gst_sample_ref(sample) : nullptr)
{
}

LiveMuxerSegment::SampleData::~SampleData()
{
    if (sample)
        gst_sample_unref(sample);
}

// The bytes are copied before the buffer is unmapped, so the result does not depend on the
// mapping. Without a sample or buffer, or when mapping fails, the result is empty.
Foundation::Pick<Transcoder::Delegate::Data::Bytes> LiveMuxerSegment::SampleData::getData(bool)
{
    Bytes bytes;
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        bytes->assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    return Foundation::Pick<Bytes>(bytes);
}

std::uint64_t LiveMuxerSegment::SampleData::getStreamTime()
{
    return streamTimeOf(sample);
}

std::uint64_t LiveMuxerSegment::SampleData::streamTimeOf(GstSample* sample)
{
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    const GstSegment* segment = sample ? gst_sample_get_segment(sample) : nullptr;
    if (!buffer || !segment || segment->format != GST_FORMAT_TIME)
        return GST_CLOCK_TIME_NONE;
    // The DTS may be unset as well, hence the second check below.
    GstClockTime t = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(t))
        return GST_CLOCK_TIME_NONE;
    // Maps the timestamp through the segment: with start 10 s, time 0 and applied rate 1, a
    // timestamp of 12 s gives 2 s. One outside the segment, such as 9 s, gives
    // GST_CLOCK_TIME_NONE.
    return gst_segment_to_stream_time(segment, GST_FORMAT_TIME, t);
}

} // namespace Ombrik::Talveen::Transcoding
