/*
 * Runs one media file through a GStreamer pipeline into live muxer segments and controls where it
 * starts and when it is held. The first setPosition builds pipeline, source and decoder; later
 * ones seek that decoder. The create methods choose the segments that sit behind the decoder. One
 * shared mutex guards the pause probes, the resume timer and the key frame clock, and is let go
 * while a seek waits for streaming threads. A second lock guards a process-wide list through which
 * one transcoder pauses the others of its client. At the end, cleanup lifts the pause, leaves the
 * list and wakes waiting threads before the base class cleans up.
 */
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Foundation/ServerMainContext.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/AudioMuxerSegment.h"
#include "Server/Transcoding/BranchPipelineSegment.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/LoggingGroup.h"
#include "Server/Transcoding/MatroskaMuxerSegment.h"
#include "Server/Transcoding/PassthroughSegments.h"
#include "Server/Transcoding/TsMuxerSegment.h"
#include "Server/Transcoding/WebVTTMuxerSegment.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// Every live transcoder between its construction and its clean-up; never destroyed, so
// that a transcoder cleaned up during process exit still finds it.
struct LiveTranscoders
{
    // Held for each walk or change of the list, on whichever thread creates, counts, pauses or
    // cleans up a transcoder.
    Poco::Mutex lock;
    // Plain pointers that hold no reference: a transcoder found here may already be on its way
    // out, so it has to be retained before use.
    Foundation::List<GstLiveTranscoder*> list;
};

// The local static is initialized once even when several threads make the first call together.
LiveTranscoders& liveTranscoders()
{
    static LiveTranscoders* transcoders = new LiveTranscoders;
    return *transcoders;
}

constexpr std::uint64_t kKeyFrameInterval = 10000000000ULL; // ns between the key frames of I-frame output

} // namespace

// One timed pause on the run loop. It reaches the transcoder only through a weak pointer,
// so a task that outlives its transcoder does nothing.
class GstLiveTranscoder::PauseTask : public Foundation::RefCountedObject
{
public:
    PauseTask(GstLiveTranscoder* transcoder, std::int32_t milliseconds) : transcoder(transcoder), milliseconds(milliseconds) {}

    // The strong reference from lock() lasts for the whole call, so the transcoder can't go away
    // between the check and the pause.
    void pauseNow()
    {
        if (AutoPtr<GstLiveTranscoder> target = transcoder.lock())
            target->pauseForOnRunLoop(milliseconds);
    }
    void resumeNow()
    {
        if (AutoPtr<GstLiveTranscoder> target = transcoder.lock())
            target->resume();
    }

private:
    Foundation::WeakPtr<GstLiveTranscoder> transcoder;
    std::int32_t milliseconds;
};

// The list entry is made in the constructor body, after the base and the members are built,
// because another thread may compare clientId as soon as the list's lock is free.
GstLiveTranscoder::GstLiveTranscoder(const Logging::LoggingContext& loggingContext, const String& clientId,
                                     const AutoPtr<Topology>& topology, const String& location,
                                     const BaseGstTranscoder::Options& options)
    : BaseGstTranscoder(topology, options), liveLoggingContext(loggingContext), clientId(clientId), location(location)
{
    LiveTranscoders& all = liveTranscoders();
    Poco::Mutex::ScopedLock guard(all.lock);
    all.list.append(this);
}

GstLiveTranscoder::~GstLiveTranscoder() = default;

std::size_t GstLiveTranscoder::liveTranscoderCount()
{
    LiveTranscoders& all = liveTranscoders();
    Poco::Mutex::ScopedLock guard(all.lock);
    return all.list.size();
}

// Must be called without the lock held: Poco::Mutex is recursive, so the unlock around the seek
// would not free a mutex that the caller had locked as well, and the streaming threads would stay
// stuck.
void GstLiveTranscoder::setPosition(double seconds)
{
    resume();
    Poco::Mutex::ScopedLock guard(*lock);
    // The 10 s distance starts anew at a new position. With a last key frame at 100 s and a seek
    // to 105 s, the first key frame there would otherwise be dropped as only 5 s later.
    lastKeyFrameTime = GST_CLOCK_TIME_NONE;
    // Seconds to nanoseconds: 2.5 becomes 2500000000.
    const auto position = static_cast<std::uint64_t>(seconds * 1e9);
    if (!pipeline)
    {
        pipeline = gst_pipeline_new("Transcoder Pipeline");
        setLoggingGroup(pipeline, liveLoggingContext);
        OMBRIK_LOG(Info, "Creating transcoder for '%s' with initial offset %fs", location.c_str(), seconds);
        source = gst_element_factory_make("cachedfilesrc", nullptr);
        if (source)
        {
            g_object_set(source, "location", location.c_str(), nullptr);
            // The bin takes over the new element's floating reference, so source is a borrowed
            // pointer that is good for as long as the pipeline holds the element.
            gst_bin_add(GST_BIN(pipeline), source);
        }
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        GSource* watch = gst_bus_create_watch(bus);
        // The callback gets an untyped pointer and has to turn it back into the very type it was
        // made from. This class has two bases, whose addresses within the object can differ, hence
        // the explicit cast.
        g_source_set_callback(watch, G_SOURCE_FUNC(busCall), static_cast<BaseGstTranscoder*>(this), nullptr);
        Foundation::ServerMainContext::attach(watch);
        gst_object_unref(bus);
        if (!source)
        {
            // Reaches the delegate's error through the bus watch, like any pipeline error.
            OMBRIK_LOG(Error, "Couldn't create element 'cachedfilesrc'");
            postPipelineError(pipeline, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "Couldn't create element 'cachedfilesrc'.");
            return;
        }
        decoder = new Decoder(GST_BIN(pipeline), source, lock, topology, this, false);
        // Offset, accuracy and first position are handed over before the pipeline is set to
        // PLAYING at the end of this method, so the first data already follows them.
        decoder->setStartOffset(options.timeOffset);
        decoder->setAccurateSeek(accurateSeek);
        decoder->setInitialSeekPosition(static_cast<std::int64_t>(position));
    }
    else
    {
        OMBRIK_LOG(Info, "Seeking to %fs", seconds);
        // A reference of its own, since the member may change while the lock is open.
        AutoPtr<Decoder> seeking = decoder;
        // The seek waits for streaming threads that take the lock.
        lock->unlock();
        try
        {
            // The decoder is null when an earlier call made the pipeline but failed to create the
            // source.
            if (seeking)
                seeking->seek(static_cast<std::int64_t>(position));
        }
        catch (...)
        {
            // The guard unlocks at the end of its scope, so the mutex has to be locked again on
            // the way out by exception as well as on the normal one.
            lock->lock();
            throw;
        }
        lock->lock();
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

// Key frames

void GstLiveTranscoder::streamReady(GstPad* pad, AutoPtr<Topology::Stream>)
{
    // A pad has current caps only after a caps event has passed; before that the query tells what
    // it could carry. Both calls return a reference, released below.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    // The probe goes on video pads whatever keyFramesOnly says, because the flag is read per
    // buffer and can be switched while the stream runs. The cast matches the one in keyFrameProbe.
    if (caps && isVideoCaps(caps))
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, keyFrameProbe, static_cast<GstLiveTranscoder*>(this), nullptr);
    if (caps)
        gst_caps_unref(caps);
}

GstPadProbeReturn GstLiveTranscoder::keyFrameProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    return static_cast<GstLiveTranscoder*>(self)->filterKeyFrame(info);
}

GstPadProbeReturn GstLiveTranscoder::filterKeyFrame(GstPadProbeInfo* info)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!keyFramesOnly || !buffer)
        return GST_PAD_PROBE_OK;
    // A delta unit needs other frames to be decoded, so this drops what is not a key frame before
    // the lock is needed.
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        return GST_PAD_PROBE_DROP;
    std::uint64_t time = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(time))
    {
        // With the frames in between gone, no frame has to be decoded ahead of its display, so the
        // decoding time is set to the presentation time.
        if (GST_BUFFER_DTS(buffer) != time)
        {
            // Making the buffer writable may replace it by a copy and gives up the old reference,
            // so the probe info must carry the returned pointer on.
            buffer = gst_buffer_make_writable(buffer);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            GST_BUFFER_DTS(buffer) = time;
        }
    }
    else
        time = GST_BUFFER_DTS(buffer);
    // Without a time there is no distance to measure: the key frame passes and leaves the clock as
    // it was.
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return GST_PAD_PROBE_OK;
    Poco::Mutex::ScopedLock guard(*lock);
    // Key frames at 0, 4, 10 and 12 s: 0 passes, 4 is dropped, 10 passes since the distance is no
    // longer below 10 s, and 12 is dropped. A time at or before the last one passes and becomes
    // the new reference; the test for it also keeps the unsigned subtraction from wrapping.
    if (GST_CLOCK_TIME_IS_VALID(lastKeyFrameTime) && time > lastKeyFrameTime && time - lastKeyFrameTime < kKeyFrameInterval)
        return GST_PAD_PROBE_DROP;
    lastKeyFrameTime = time;
    return GST_PAD_PROBE_OK;
}

// Pausing

void GstLiveTranscoder::pause()
{
    // A second round of probes would overwrite the stored ids, and the first probes could then no
    // longer be removed.
    if (!pauseProbes.isEmpty())
    {
        OMBRIK_LOG(Debug, "Pipeline already paused");
        return;
    }
    OMBRIK_LOG(Debug, "Pausing pipeline");
    for (const AutoPtr<BranchPipelineSegment>& segment : branchSegments)
    {
        GstPad* pad = segment->getSinkPad();
        if (!pad)
            continue;
        // A blocking probe that answers OK keeps the pad blocked until the probe is removed. The
        // id is therefore kept with the pad, and the pad's reference moves into the map, where
        // resume releases it.
        const gulong id = gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; },
            nullptr, nullptr);
        if (pauseProbes->count(pad))
        {
            // Two segments behind one pad: keep one reference and probe per pad.
            gst_pad_remove_probe(pad, id);
            gst_object_unref(pad);
            continue;
        }
        (*pauseProbes)[pad] = id;
    }
}

// Removing the probes lets the held streaming threads go on. Calling it with nothing paused does
// nothing, so setPosition, cleanup and a late timer may call it freely.
void GstLiveTranscoder::resume()
{
    Poco::Mutex::ScopedLock guard(*lock);
    if (pauseProbes.isEmpty())
        return;
    OMBRIK_LOG(Debug, "Resuming pipeline");
    for (const auto& [pad, id] : pauseProbes)
    {
        gst_pad_remove_probe(pad, id);
        gst_object_unref(pad);
    }
    pauseProbes->clear();
}

bool GstLiveTranscoder::isPaused()
{
    Poco::Mutex::ScopedLock guard(*lock);
    return !pauseProbes.isEmpty();
}

std::size_t GstLiveTranscoder::pausedPadCount()
{
    Poco::Mutex::ScopedLock guard(*lock);
    return pauseProbes.size();
}

// Takes no lock and only posts, so pauseClient can call it while it holds the list's lock. The
// local reference ends here; the task lives on through the one the callback holds.
void GstLiveTranscoder::pauseFor(std::int32_t milliseconds)
{
    AutoPtr<PauseTask> task(new PauseTask(this, milliseconds));
    Foundation::RunLoop::instance().post(Foundation::Callback<void>(task.get(), &PauseTask::pauseNow,
                                                                    Foundation::ReferenceOwnershipPolicy<PauseTask>(),
                                                                    Foundation::DoNothingOwnershipPolicy<PauseTask>()));
}

// The timer of an earlier pause is cancelled first, so the end counts from the latest call: 1000
// ms at time 0 and 500 ms at time 800 resume at 1300, not at 1000. The pads stay blocked in
// between, as pause leaves an existing pause alone.
void GstLiveTranscoder::pauseForOnRunLoop(std::int32_t milliseconds)
{
    Poco::Mutex::ScopedLock guard(*lock);
    cancelResume();
    pause();
    AutoPtr<PauseTask> task(new PauseTask(this, milliseconds));
    Poco::Int64 id = 0;
    // A negative time is scheduled as 0, which resumes as soon as the run loop gets to it.
    Foundation::RunLoop::instance().schedule(Foundation::Callback<void>(task.get(), &PauseTask::resumeNow,
                                                                        Foundation::ReferenceOwnershipPolicy<PauseTask>(),
                                                                        Foundation::DoNothingOwnershipPolicy<PauseTask>()),
                                             milliseconds < 0 ? 0 : milliseconds, &id);
    resumeTaskId = id;
}

// An id of 0 stands for no timer. The caller holds the lock, which also covers the id's assignment
// in pauseForOnRunLoop.
void GstLiveTranscoder::cancelResume()
{
    if (resumeTaskId != 0)
        Foundation::RunLoop::instance().cancel(resumeTaskId);
    resumeTaskId = 0;
}

void GstLiveTranscoder::pauseClient(const String& clientId, const GstLiveTranscoder* except, std::int32_t milliseconds)
{
    LiveTranscoders& all = liveTranscoders();
    Poco::Mutex::ScopedLock guard(all.lock);
    for (GstLiveTranscoder* transcoder : all.list)
    {
        // retain fails for a transcoder whose last reference has gone but which cleanup has not
        // yet taken off the list. A null except leaves nobody out.
        if (transcoder == except || transcoder->clientId != clientId || !transcoder->retain())
            continue;
        // Only posts to the run loop: no other lock is taken under the list's.
        transcoder->pauseFor(milliseconds);
        transcoder->release();
    }
}

void GstLiveTranscoder::pauseOtherTranscoders(std::int32_t milliseconds)
{
    pauseClient(clientId, this, milliseconds);
}

void GstLiveTranscoder::setPausedForKey(const String& clientId, std::int32_t milliseconds)
{
    pauseClient(clientId, nullptr, milliseconds);
}

// Muxer segments

void GstLiveTranscoder::raiseMuxerTime(std::uint64_t streamTime)
{
    for (const AutoPtr<MuxerSegment>& segment : muxerSegments)
    {
        AutoPtr<LiveMuxerSegment> live = segment.cast<LiveMuxerSegment>();
        if (!live)
            continue;
        // Times only move forward. With streamTime at 6 s, a segment at 4 s and one without a
        // valid time go to 6 s, while one at 9 s is left alone.
        const std::uint64_t current = live->getMuxerTime();
        if (GST_CLOCK_TIME_IS_VALID(current) && current >= streamTime)
            continue;
        live->setMuxerTime(streamTime);
        live->advanceTo(streamTime);
    }
}

void GstLiveTranscoder::detachMuxerSegments()
{
    Poco::Mutex::ScopedLock guard(*lock);
    for (const AutoPtr<MuxerSegment>& segment : muxerSegments)
        if (AutoPtr<LiveMuxerSegment> live = segment.cast<LiveMuxerSegment>())
            live->detachDelegate();
}

void GstLiveTranscoder::setEndTime(std::int64_t duration)
{
    // Stored as well as passed on, because the decoder may report the duration before the subtitle
    // segments exist; createMuxerSegment then gives them the stored value.
    endTime = static_cast<std::uint64_t>(duration);
    for (const AutoPtr<MuxerSegment>& segment : muxerSegments)
        if (AutoPtr<WebVTTMuxerSegment> subtitles = segment.cast<WebVTTMuxerSegment>())
            subtitles->setEndTime(static_cast<std::uint64_t>(duration));
}

bool GstLiveTranscoder::continueWithout(const AutoPtr<Topology::Branch>& branch, const String& message)
{
    if (!topology)
        return false;
    // Gathers the names of the playlists fed by a live muxer that lists this very branch, compared
    // by identity. If there are none, or the delegate is gone, the answer is false and the failure
    // is not absorbed.
    Transcoder::Delegate::PlaylistSet playlists;
    for (const AutoPtr<Topology::Muxer>& muxer : *topology->getMuxers())
    {
        AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
        if (!live)
            continue;
        for (const auto& listed : live->getBranches())
        {
            if (listed.get() != branch.get())
                continue;
            for (const auto& playlist : live->getPlaylists())
                playlists.insert(playlist->getName());
        }
    }
    if (playlists.isEmpty())
        return false;
    Poco::Mutex::ScopedLock guard(*lock);
    AutoPtr<Transcoder::Delegate> target = weakPtr().lock();
    return target && target->branchFailed(playlists, message);
}

AutoPtr<MuxerSegment> GstLiveTranscoder::createMuxerSegment(const AutoPtr<Topology::Muxer>& muxer)
{
    AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
    if (!live)
        return nullptr;
    GstBin* bin = GST_BIN(pipeline);
    // Segments made after the decoder start from the position it was sent to, or from 0 without a
    // decoder.
    const auto initialSeekTime = static_cast<std::uint64_t>(decoder ? decoder->getSeekPosition() : 0);
    const Foundation::WeakPtr<TranscoderDelegate> target = weakPtr();
    const String& type = live->getContainerType();
    if (type == "ts")
        return new TsMuxerSegment(bin, muxer, target, lock, initialSeekTime);
    if (type == "vtt")
    {
        AutoPtr<LiveTopology> owner = live->getTopology().cast<LiveTopology>();
        // Subtitles are cut into segments only when the topology has a segment duration; with 0,
        // or without a live topology, the simple muxer takes them.
        if (owner && owner->getSegmentDuration() != 0)
        {
            AutoPtr<WebVTTMuxerSegment> subtitles = new WebVTTMuxerSegment(bin, muxer, target, lock, initialSeekTime);
            subtitles->setEndTime(endTime);
            return subtitles;
        }
        return new SimpleWebVTTMuxerSegment(bin, muxer, target, lock, initialSeekTime);
    }
    if (type == "mkv")
        return new MatroskaMuxerSegment(bin, muxer, target, lock, initialSeekTime);
    // Every container type not named above ends up here.
    return new AudioMuxerSegment(bin, muxer, target, lock, initialSeekTime);
}

AutoPtr<BranchPipelineSegment> GstLiveTranscoder::createVideoPassthroughSegment(GstBin* bin, GstPad* pad, GstCaps*,
                                                                              const AutoPtr<Topology::Branch>& branch)
{
    return new VideoPassthroughLiveSegment(bin, pad, branch, options);
}

AutoPtr<BranchPipelineSegment> GstLiveTranscoder::createAudioPassthroughSegment(GstBin* bin, GstPad* pad, GstCaps* caps,
                                                                              const AutoPtr<Topology::Branch>& branch)
{
    return new AudioPassthroughLiveSegment(bin, pad, caps, branch);
}

// Errors and the end

void GstLiveTranscoder::onError(const String& text)
{
    {
        // The delegate hears of the error before the end of stream makes the segments finish. The
        // lock is given up before the event goes out, as the event can run into streaming code
        // that takes it.
        Poco::Mutex::ScopedLock guard(*lock);
        if (AutoPtr<TranscoderDelegate> target = weakPtr().lock())
            target->error(text);
    }
    // Drains the pipeline, so that the muxer segments finish.
    if (source)
        gst_element_send_event(source, gst_event_new_eos());
    // A source that a demuxer reads in pull mode ignores that event, so the branches are ended
    // at their inputs as well; off the main loop, since a paused branch holds its input.
    Foundation::AsyncExecutor::instance()->execute(Foundation::Callback<void>(
        this, &GstLiveTranscoder::endBranches, Foundation::ReferenceOwnershipPolicy<GstLiveTranscoder>(),
        Foundation::ReferenceOwnershipPolicy<GstLiveTranscoder>()));
}

// Walks a snapshot, since sending to a paused input can wait for as long as the pause lasts.
void GstLiveTranscoder::endBranches()
{
    for (const AutoPtr<BranchPipelineSegment>& segment : branchSegmentsSnapshot())
    {
        if (GstPad* input = segment->getSinkPad())
        {
            gst_pad_send_event(input, gst_event_new_eos());
            gst_object_unref(input);
        }
    }
}

void GstLiveTranscoder::cleanup()
{
    OMBRIK_LOG(Info, "Destroying transcoder");
    {
        Poco::Mutex::ScopedLock guard(*lock);
        // Without this, the timer of a pause could still fire during the teardown.
        cancelResume();
    }
    // A streaming thread held by a pause probe would otherwise keep the pipeline from stopping.
    resume();
    {
        LiveTranscoders& all = liveTranscoders();
        Poco::Mutex::ScopedLock guard(all.lock);
        all.list->remove(this);
    }
    stopSeeking();
    if (source)
    {
        GstPad* sourcePad = gst_element_get_static_pad(source, "src");
        GstPad* peer = sourcePad ? gst_pad_get_peer(sourcePad) : nullptr;
        // Wakes streaming threads that wait downstream.
        if (peer)
        {
            // Sent to the pad behind the source, so the flush travels downstream from there:
            // waiting pads wake up and refuse further data.
            gst_pad_send_event(peer, gst_event_new_flush_start());
            gst_object_unref(peer);
        }
        if (sourcePad)
            gst_object_unref(sourcePad);
    }
    BaseGstTranscoder::cleanup();
}

} // namespace Ombrik::Talveen::Transcoding
