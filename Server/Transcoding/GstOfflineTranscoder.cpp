/*
 * Drives a conversion from start to finish while other threads poll or steer it. The decoder
 * reports the duration through setEndTime and the muxer segment the written position through
 * positionWritten; getProgress and the early-end test compare the two. Every path ends in finish:
 * endOfStream, onError or end. The flags and both times are guarded by the lock shared with the
 * decoder, and steps that wait for streaming threads or may destroy the object run outside it. The
 * logging group has to be set before start.
 */
#include "Server/Transcoding/GstOfflineTranscoder.h"
#include "Server/Foundation/ServerMainContext.h"

#include "Server/Transcoding/LoggingGroup.h"
#include "Server/Transcoding/OfflineTopology.h"
#include "Server/Transcoding/PassthroughSegments.h"

#include <Poco/Format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// Pointer-sized because the count is handed to the logging context in the form of an address.
std::atomic<std::uintptr_t> offlineCounter{0};

} // namespace

GstOfflineTranscoder::GstOfflineTranscoder(const AutoPtr<Topology>& topology, const String& sourcePath,
                                           const String& targetPath, const Options& options)
    : BaseGstTranscoder(topology, options), sourcePath(sourcePath), targetPath(targetPath)
{
}

GstOfflineTranscoder::~GstOfflineTranscoder() = default;

Logging::LoggingContext GstOfflineTranscoder::nextLoggingGroup()
{
    // fetch_add returns the value before the increment, so the first call fetches 0 and passes 1;
    // the first group is therefore not a null pointer.
    return Logging::LoggingContext("offline", reinterpret_cast<const void*>(offlineCounter.fetch_add(1) + 1));
}

AutoPtr<GstOfflineTranscoder> GstOfflineTranscoder::create(const Model::ConversionService::ConversionRequest& request,
                                                           const AutoPtr<Model::MediaInfo>& mediaInfo,
                                                           const String& sourcePath, const String& targetPath)
{
    const Options options = offlineTranscoderOptions(request, mediaInfo);
    AutoPtr<GstOfflineTranscoder> transcoder(
        new GstOfflineTranscoder(createOfflineTopology(request, mediaInfo, sourcePath), sourcePath, targetPath, options));
    // Has to happen before start, which copies the group onto the pipeline and logs at once.
    transcoder->setLoggingGroup(nextLoggingGroup());
    return transcoder;
}

void GstOfflineTranscoder::start()
{
    // Held for the whole build, so that stop or end on another thread finds either no pipeline or
    // a complete one.
    Poco::Mutex::ScopedLock guard(*lock);
    if (started)
        return;
    started = true;
    // Held until finish: the pipeline runs on although the owner may only poll it.
    retain();
    pipeline = gst_pipeline_new("Transcoder Pipeline");
    Transcoding::setLoggingGroup(pipeline, loggingGroup);
    OMBRIK_LOG(Info, "Converting '%s' into '%s'", sourcePath.c_str(), targetPath.c_str());
    source = gst_element_factory_make("filesrc", nullptr);
    if (source)
    {
        g_object_set(source, "location", sourcePath.c_str(), nullptr);
        gst_bin_add(GST_BIN(pipeline), source);
    }
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    GSource* watch = gst_bus_create_watch(bus);
    // Converted to the base class first: with two base classes the address can differ, and the
    // callback receives only the raw pointer.
    g_source_set_callback(watch, G_SOURCE_FUNC(busCall), static_cast<BaseGstTranscoder*>(this), nullptr);
    Foundation::ServerMainContext::attach(watch);
    // The pipeline keeps its bus; only the reference from gst_pipeline_get_bus is dropped here.
    gst_object_unref(bus);
    if (!source)
    {
        OMBRIK_LOG(Error, "Couldn't create element 'filesrc'");
        // Reported through the pipeline, whose watch is already attached, instead of calling
        // onError here with the lock held.
        postPipelineError(pipeline, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "Couldn't create element 'filesrc'.");
        return;
    }
    decoder = new Decoder(GST_BIN(pipeline), source, lock, topology, this, false);
    // Offset and first seek position are in place before the state change below lets data flow.
    decoder->setStartOffset(options.timeOffset);
    decoder->setInitialSeekPosition(decoder->adjustPosition(0));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

void GstOfflineTranscoder::setEndTime(std::int64_t value)
{
    Poco::Mutex::ScopedLock guard(*lock);
    duration = value;
}

void GstOfflineTranscoder::positionWritten(std::uint64_t pts)
{
    Poco::Mutex::ScopedLock guard(*lock);
    // A pts of GST_CLOCK_TIME_NONE has all bits set and becomes -1 here, the same value as
    // "nothing written yet".
    position = static_cast<std::int64_t>(pts);
}

double GstOfflineTranscoder::getProgress()
{
    // The local reference keeps the decoder alive while its duration is refreshed without the
    // lock; the lock is then taken again to read both times together.
    AutoPtr<Decoder> current;
    {
        Poco::Mutex::ScopedLock guard(*lock);
        current = decoder;
    }
    if (current)
        current->refreshDuration();
    Poco::Mutex::ScopedLock guard(*lock);
    if (duration == -1 || position == -1 || duration == 0)
        return 0.0;
    // With 30 s written of 120 s this gives 0.25. The quotient is not clamped, so a position past
    // the duration gives more than 1.
    return static_cast<double>(static_cast<std::uint64_t>(position)) / static_cast<double>(static_cast<std::uint64_t>(duration));
}

bool GstOfflineTranscoder::isFinished()
{
    Poco::Mutex::ScopedLock guard(*lock);
    return finished;
}

bool GstOfflineTranscoder::hasError()
{
    Poco::Mutex::ScopedLock guard(*lock);
    return failed;
}

bool GstOfflineTranscoder::isStopRequested()
{
    Poco::Mutex::ScopedLock guard(*lock);
    return stopRequested;
}

// Takes no lock itself: the caller must hold it, as pause, resume and cleanup do. Muxer segments
// of another type cast to null and are left out.
Foundation::List<AutoPtr<OfflineMuxerSegment>> GstOfflineTranscoder::offlineMuxerSegments()
{
    Foundation::List<AutoPtr<OfflineMuxerSegment>> found;
    for (const AutoPtr<MuxerSegment>& segment : muxerSegments)
        if (AutoPtr<OfflineMuxerSegment> offline = segment.cast<OfflineMuxerSegment>())
            found.append(offline);
    return found;
}

void GstOfflineTranscoder::pause()
{
    // Reaches the muxer segments that exist at this moment; one created later is not paused by
    // this call.
    Poco::Mutex::ScopedLock guard(*lock);
    for (const AutoPtr<OfflineMuxerSegment>& segment : offlineMuxerSegments())
        segment->pauseOutput();
}

void GstOfflineTranscoder::resume()
{
    Poco::Mutex::ScopedLock guard(*lock);
    for (const AutoPtr<OfflineMuxerSegment>& segment : offlineMuxerSegments())
        segment->resumeOutput();
}

void GstOfflineTranscoder::stop()
{
    // Comes first, because paused output would hold back the end of stream sent below.
    resume();
    GstElement* target = nullptr;
    {
        Poco::Mutex::ScopedLock guard(*lock);
        // Set before any end is sent, so that endOfStream accepts the short file instead of
        // reporting a truncated source.
        stopRequested = true;
        if (!finished && source)
            target = GST_ELEMENT(gst_object_ref(source));
    }
    if (!target)
        return;
    OMBRIK_LOG(Info, "Stopping the conversion");
    // A demuxer that pulls from the source never sees an end sent there, so the end goes into
    // every branch as well; the decoder's next data then meets it and the demuxer stops.
    for (const AutoPtr<BranchPipelineSegment>& segment : branchSegmentsSnapshot())
    {
        if (GstPad* input = segment->getSinkPad())
        {
            gst_pad_send_event(input, gst_event_new_eos());
            gst_object_unref(input);
        }
    }
    gst_element_send_event(target, gst_event_new_eos());
    gst_object_unref(target);
}

void GstOfflineTranscoder::end()
{
    resume();
    GstElement* running = nullptr;
    {
        Poco::Mutex::ScopedLock guard(*lock);
        stopRequested = true;
        if (!finished && pipeline)
            running = GST_ELEMENT(gst_object_ref(pipeline));
    }
    if (!running)
        return;
    OMBRIK_LOG(Info, "Ending the conversion");
    // Done without the lock: this joins the streaming threads, and one of them may be waiting for
    // the lock in positionWritten.
    gst_element_set_state(running, GST_STATE_NULL);
    gst_object_unref(running);
    // Comes last, since it may drop the final reference to this object. If the bus has already
    // brought the end, it does nothing.
    finish();
}

AutoPtr<BranchPipelineSegment> GstOfflineTranscoder::createVideoPassthroughSegment(GstBin*, GstPad* pad, GstCaps* caps,
                                                                                 const AutoPtr<Topology::Branch>& branch)
{
    // The bin passed in is ignored; passthrough segments go straight into the pipeline.
    return new VideoPassthroughOfflineSegment(GST_BIN(pipeline), pad, caps, branch, options);
}

AutoPtr<BranchPipelineSegment> GstOfflineTranscoder::createAudioPassthroughSegment(GstBin*, GstPad* pad, GstCaps* caps,
                                                                                 const AutoPtr<Topology::Branch>& branch)
{
    return new AudioPassthroughOfflineSegment(GST_BIN(pipeline), pad, caps, branch);
}

AutoPtr<MuxerSegment> GstOfflineTranscoder::createMuxerSegment(const AutoPtr<Topology::Muxer>& muxer)
{
    // Passing this as the delegate is what makes the segment's written positions arrive in
    // positionWritten.
    return new OfflineMuxerSegment(GST_BIN(pipeline), muxer, this, targetPath);
}

bool GstOfflineTranscoder::endsEarly(std::int64_t position, std::int64_t duration, std::int64_t startOffset)
{
    if (duration <= 0)
        return false;
    // The file's end runs short of its duration by up to a few frames, more when the video
    // started late and the timestamps were shifted.
    const std::int64_t tolerance = std::max<std::int64_t>(kEarlyEndTolerance, duration / 20) + std::max<std::int64_t>(0, -startOffset);
    // A negative position means nothing was written, which counts as early whenever the duration
    // is known.
    return position < 0 || duration - position > tolerance;
}

void GstOfflineTranscoder::endOfStream()
{
    String early;
    {
        Poco::Mutex::ScopedLock guard(*lock);
        // A source that ends long before its duration (a truncated file) ends the stream
        // without an error; the file would look complete and be short.
        if (!stopRequested && endsEarly(position, duration, options.timeOffset))
            early = Poco::format("The source ended at %.1f s of its %.1f s", std::max<std::int64_t>(position, 0) / 1e9,
                                 duration / 1e9);
    }
    if (!early.isEmpty())
    {
        // Called after the guard is gone, because finish may destroy this object. A position of -1
        // appears in the text as 0.0 s.
        onError(early);
        return;
    }
    OMBRIK_LOG(Info, "Conversion reached the end of the stream");
    finish();
}

void GstOfflineTranscoder::onError(const String& text)
{
    OMBRIK_LOG(Error, "Received error: %s", text.c_str());
    {
        Poco::Mutex::ScopedLock guard(*lock);
        // Set before finish marks the end, so a poller that sees isFinished can rely on hasError.
        failed = true;
    }
    finish();
}

void GstOfflineTranscoder::finish()
{
    {
        Poco::Mutex::ScopedLock guard(*lock);
        // Test and set share one lock, so when several paths arrive together just one goes on to
        // the release.
        if (finished)
            return;
        finished = true;
        // Without start no reference was taken, so there is none to give back.
        if (!started)
            return;
    }
    // Outside the lock and last, as the object may be gone afterwards.
    release();
}

void GstOfflineTranscoder::cleanup()
{
    Foundation::List<AutoPtr<OfflineMuxerSegment>> segments;
    {
        // Only the list is taken under the lock. Stopping a sink waits for its streaming thread,
        // which needs the same lock in positionWritten.
        Poco::Mutex::ScopedLock guard(*lock);
        segments = offlineMuxerSegments();
    }
    // The file is closed before the rest of the pipeline stops.
    for (const AutoPtr<OfflineMuxerSegment>& segment : segments)
        if (GstElement* sink = segment->getFileSink())
            gst_element_set_state(sink, GST_STATE_NULL);
    // Emptied so that this local list does not keep segments alive through the base class's
    // cleanup.
    segments = Foundation::List<AutoPtr<OfflineMuxerSegment>>();
    BaseGstTranscoder::cleanup();
}

} // namespace Ombrik::Talveen::Transcoding
