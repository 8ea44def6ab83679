/*
 * Runs one GStreamer pipeline: a new pad becomes a branch segment, the segment is linked to the
 * muxer segment of its branch, and bus messages become end-of-stream and error calls. padAdded()
 * drives the first part through chooseSegment(), makeSegment() and connectToMuxer(), in that
 * order. Destruction is asynchronous: deleteThis() queues cleanup() on an executor, which detaches
 * the bus, stops seeking, silences the decoder, stops the pipeline and then frees the segments.
 * The mutex in lock guards the segment lists and the decoder, and is let go around calls that wait
 * for streaming threads.
 */
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Foundation/ServerMainContext.h"

#include "Server/Core/Network/TCPServer.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Subtitles/SubtitleMimeTypes.h"
#include "Server/Transcoding/AudioSegment.h"
#include "Server/Transcoding/BranchPipelineSegment.h"
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LiveInstances.h"
#include "Server/Transcoding/LoggingGroup.h"
#include "Server/Transcoding/MuxerSegment.h"
#include "Server/Transcoding/PassthroughSegments.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/SubtitleSegments.h"
#include "Server/Transcoding/VideoSegment.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <functional>
#include <memory>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::BaseGstTranscoder, "transcoding.transcoder")

namespace Ombrik::Talveen::Transcoding {

namespace {

LiveInstances& liveTranscoders()
{
    // Never destroyed: the last clean-up may end after the program's static objects went.
    static auto* const instances = new LiveInstances;
    return *instances;
}

template <class T> bool profileIs(const Topology::Branch& branch)
{
    // A branch without a profile gives false, since the cast of a null pointer is null.
    return dynamic_cast<const T*>(branch.getProfile().get()) != nullptr;
}

bool isRenderBranch(const Topology::Branch& branch)
{
    return dynamic_cast<const Topology::SubtitleRenderBranch*>(&branch) != nullptr;
}

// Lives on the waiter's stack. done is guarded by mutex and tells a real signal from a spurious
// wake-up.
struct LoopPass
{
    std::mutex mutex;
    std::condition_variable passed;
    bool done = false;
};

gboolean signalLoopPass(gpointer data)
{
    auto* pass = static_cast<LoopPass*>(data);
    std::lock_guard<std::mutex> lock(pass->mutex);
    pass->done = true;
    // Notified under the lock: once the waiter sees done, this callback touches pass no more.
    pass->passed.notify_all();
    return G_SOURCE_REMOVE;
}

// Owning the context means that nobody dispatches on it, now or until it is released.
bool ownContext(GMainContext* context)
{
    return g_main_context_acquire(context) != FALSE;
}

} // namespace

// Returns true once the loop has dispatched a timeout added here, so that a callback already
// running at the call has ended. False means that no other thread runs the context. The loop's own
// thread also gets false instead of waiting for itself, because a context can be acquired again by
// its owner.
bool BaseGstTranscoder::waitForMainLoop(GMainContext* context)
{
    if (!context)
        context = Foundation::ServerMainContext::get();
    if (ownContext(context))
    {
        g_main_context_release(context);
        return false;
    }

    // The callback writes into this frame, so each return below comes after it has run or after
    // its source was destroyed.
    LoopPass pass;
    GSource* source = g_timeout_source_new(0);
    g_source_set_callback(source, signalLoopPass, &pass, nullptr);
    g_source_attach(source, context);

    std::unique_lock<std::mutex> lock(pass.mutex);
    while (!pass.done)
    {
        // A running loop may be busy for longer than 50 ms; the limit just makes the waiter look
        // now and then whether the loop has ended, which would leave the timeout undispatched.
        if (pass.passed.wait_for(lock, std::chrono::milliseconds(50), [&] { return pass.done; }))
            break;
        // The callback needs this mutex to finish, so it is free while the context is examined.
        lock.unlock();
        const bool stopped = ownContext(context);
        if (stopped)
        {
            // The loop returned before it reached the timeout: drop it, so that a later
            // iteration does not call into this frame.
            g_source_destroy(source);
            g_main_context_release(context);
        }
        lock.lock();
        // done is read again because the callback may have run between the end of the wait and the
        // acquiring of the context; that still counts as a pass.
        if (stopped && !pass.done)
        {
            lock.unlock();
            g_source_unref(source);
            return false;
        }
    }
    lock.unlock();
    g_source_unref(source);
    return true;
}

BaseGstTranscoder::SegmentKind BaseGstTranscoder::chooseSegment(const Foundation::String& mediaType,
                                                                const Topology::Branch& branch)
{
    using Kind = SegmentKind;
    // The first row whose media test and branch test both hold decides; the order matters,
    // the raw types are also video and audio types.
    struct Rule
    {
        std::function<bool(const Foundation::String&)> media;
        std::function<bool(const Topology::Branch&)> branch;
        Kind kind;
    };
    static const auto any = [](const Topology::Branch&) { return true; };
    static const auto subtitle = [](const Foundation::String& type) { return Subtitles::isSupportedSubtitleMimeType(type); };
    static const auto rawVideo = [](const Foundation::String& type) { return type == "video/x-raw"; };
    static const auto rawAudio = [](const Foundation::String& type) { return type == "audio/x-raw"; };
    static const auto video = [](const Foundation::String& type) { return isVideoCapsName(type); };
    static const auto audio = [](const Foundation::String& type) { return isAudioCapsName(type); };
    // The third row ends the search for subtitle types, so a subtitle pad without a fitting branch
    // gets no segment. "video/x-raw" gives eVideoIFrame with a VideoIFrameProfile and eVideo
    // otherwise; were the general video rows first, raw pictures would be passed through
    // unencoded.
    static const Rule rules[] = {
        {subtitle, isRenderBranch, Kind::eSubtitleRender},
        {subtitle, profileIs<SubtitlePassthroughProfile>, Kind::eSubtitlePassthrough},
        {subtitle, any, Kind::eNone},
        {rawVideo, profileIs<VideoIFrameProfile>, Kind::eVideoIFrame},
        {rawVideo, any, Kind::eVideo},
        {rawAudio, any, Kind::eAudio},
        {video, profileIs<VideoIFramePassthroughProfile>, Kind::eVideoIFramePassthrough},
        {video, any, Kind::eVideoPassthrough},
        {audio, any, Kind::eAudioPassthrough},
    };
    for (const Rule& rule : rules)
        if (rule.media(mediaType) && rule.branch(branch))
            return rule.kind;
    // makeSegment() turns this into a null segment, and padAdded() then leaves the pad alone.
    return Kind::eNone;
}

BaseGstTranscoder::ErrorText BaseGstTranscoder::composeErrorText(const GError& error,
                                                                 const Foundation::Set<Foundation::String>& missingCaps)
{
    ErrorText result;
    const char* message = error.message ? error.message : "";
    static const char dropped[] = "error: Failed writing output data to stream";
    // The length leaves out the terminating zero, so this is a prefix test and any text may
    // follow. handleBusMessage() ignores an error marked as dropped.
    if (std::strncmp(message, dropped, sizeof(dropped) - 1) == 0)
    {
        result.dropped = true;
        return result;
    }

    // With codecs missing, the generic "failed", "codec not found" and "missing plug-in" texts
    // say nothing the codec sentence does not.
    bool ownMessage = missingCaps.isEmpty();
    if (!ownMessage)
    {
        // Only these two domains can bring the message back. With codecs missing, a resource
        // error, for example, is reported by the codec sentence alone.
        if (error.domain == GST_STREAM_ERROR)
            ownMessage = error.code != GST_STREAM_ERROR_FAILED && error.code != GST_STREAM_ERROR_CODEC_NOT_FOUND;
        else if (error.domain == GST_CORE_ERROR)
            ownMessage = error.code != GST_CORE_ERROR_MISSING_PLUGIN;
    }
    if (ownMessage)
        result.text = message;

    for (const Foundation::String& capsString : missingCaps)
    {
        if (!result.codecs.isEmpty())
            result.codecs += ", ";
        if (GstCaps* caps = gst_caps_from_string(capsString.c_str()))
        {
            result.codecs += getShortCodecName(getCodecDescription(caps));
            gst_caps_unref(caps);
        }
    }
    // The codec sentence goes on its own line below the error text, or stands alone if that was
    // suppressed. One missing entry gives "codec", two give "codecs".
    if (!result.codecs.isEmpty())
    {
        if (!result.text.isEmpty())
            result.text += "\n";
        const Foundation::String name = Core::InfoUtil::instance().displayName();
        result.text += name + " is missing codec" + (missingCaps.size() > 1 ? "s" : "") + ": " + result.codecs +
                       ". Please see " + name + " properties, this can most likely be resolved.";
    }
    return result;
}

// The transcoder

namespace {

using Foundation::AutoPtr;
using Foundation::String;

// Segments are matched by the address of their branch, not by its contents.
template <class T> AutoPtr<T> renderSegmentFor(const Foundation::List<AutoPtr<T>>& segments, const Topology::Branch* branch)
{
    for (const AutoPtr<T>& segment : segments)
        if (segment->getBranch().get() == branch)
            return segment;
    return nullptr;
}

// The target of a render segment's branch.
Topology::Branch* renderTarget(const AutoPtr<SubtitleRenderSegment>& segment)
{
    // The result holds no reference; the callers just compare it with other branch addresses.
    AutoPtr<Topology::SubtitleRenderBranch> render = segment->getBranch().cast<Topology::SubtitleRenderBranch>();
    return render ? render->getTargetBranch().get() : nullptr;
}

bool listsBranch(const Topology::Muxer& muxer, const Topology::Branch* branch)
{
    for (const AutoPtr<Topology::Branch>& listed : *muxer.getBranches())
        if (listed.get() == branch)
            return true;
    return false;
}

} // namespace

void BaseGstTranscoder::postPipelineError(GstElement* pipeline, GQuark domain, gint code, const char* text)
{
    GError* error = g_error_new_literal(domain, code, text);
    // The message carries a copy of the error and posting takes the message over, so only our own
    // error is left to free.
    gst_element_post_message(pipeline, gst_message_new_error(GST_OBJECT(pipeline), error, nullptr));
    g_error_free(error);
}

BaseGstTranscoder::BaseGstTranscoder(const AutoPtr<Topology>& topology, const Options& options)
    : lock(new Poco::Mutex), topology(topology), options(options)
{
    // Counted last: if a member's initialisation throws, the destructor does not run and could not
    // count this instance down again.
    liveTranscoders().added();
}

// Also when a subclass's constructor throws, which never reaches the clean-up.
BaseGstTranscoder::~BaseGstTranscoder()
{
    liveTranscoders().removed();
}

int BaseGstTranscoder::instancesAlive()
{
    return liveTranscoders().count();
}

bool BaseGstTranscoder::waitForAllDestroyed(long milliseconds)
{
    return liveTranscoders().waitForNone(milliseconds);
}

Logging::LoggingContext BaseGstTranscoder::loggingContext() const
{
    return pipeline ? getLoggingGroup(GST_OBJECT(pipeline)) : Logging::LoggingContext();
}

void BaseGstTranscoder::setEndTime(std::int64_t) {}
void BaseGstTranscoder::noMorePads() {}
void BaseGstTranscoder::unknownType(GstPad*, GstCaps*) {}
void BaseGstTranscoder::streamReady(GstPad*, AutoPtr<Topology::Stream>) {}
void BaseGstTranscoder::endOfStream() {}
void BaseGstTranscoder::onError(const String&) {}

BaseGstTranscoder::BranchSegmentList BaseGstTranscoder::branchSegmentsSnapshot()
{
    // Returned by value, so the caller can walk the list without the lock while the pipeline goes
    // on changing the original.
    Poco::Mutex::ScopedLock guard(*lock);
    return branchSegments;
}

BaseGstTranscoder::MuxerSegmentList BaseGstTranscoder::muxerSegmentsSnapshot()
{
    Poco::Mutex::ScopedLock guard(*lock);
    return muxerSegments;
}

std::size_t BaseGstTranscoder::subtitleRenderSegmentCount()
{
    Poco::Mutex::ScopedLock guard(*lock);
    return subtitleRenderSegments.size();
}

void BaseGstTranscoder::padAdded(GstPad* pad, AutoPtr<Topology::Branch> branch)
{
    const String name = getPadStreamName(pad);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const String type = getCapsName(caps);
    const String description = caps ? describeCaps(caps) : String("no caps");
    if (Subtitles::isSubtitleMimeType(type))
        OMBRIK_LOG(Info, "Added subtitle pad %s", description.c_str());
    else
    {
        GstElement* decoderElement = findDecoderFactory(pad);
        GstElementFactory* factory = decoderElement ? gst_element_get_factory(decoderElement) : nullptr;
        const char* longName = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME) : nullptr;
        GstObject* parent = gst_pad_get_parent(pad);
        // The name is copied before the parent's reference is given back, as the parent owns the
        // original text.
        const String elementName = decoderElement ? String(GST_OBJECT_NAME(decoderElement))
                                                  : String(parent ? GST_OBJECT_NAME(parent) : "");
        if (parent)
            gst_object_unref(parent);
        OMBRIK_LOG(Info, "Added pad %s - %s (%s), %s", name.c_str(), longName ? longName : "No Decoder", elementName.c_str(),
                   description.c_str());
    }

    try
    {
        // A pad without a branch is logged and otherwise left alone.
        if (branch)
        {
            AutoPtr<BranchPipelineSegment> segment = makeSegment(pad, caps, type, branch);
            if (segment)
            {
                // makeSegment() returns an existing render segment again when a further pad feeds
                // it. It must be listed once, or flushBranchSegments() would flush it twice.
                if (!branchSegments.contains(segment))
                    branchSegments.append(segment);
                connectToMuxer(segment, caps);
            }
        }
    }
    catch (...)
    {
        // A segment that cannot be built ends the transcode through the bus, like any other
        // pipeline error, instead of unwinding into the decoder's streaming thread.
        const String text = currentExceptionText();
        OMBRIK_LOG(Error, "Could not build the segment for pad %s: %s", name.c_str(), text.c_str());
        // continueWithout() decides between going on without this branch and ending the transcode
        // with a bus error. Without a pipeline there is no bus to post to, and the log line is all
        // that remains.
        if (branch && continueWithout(branch, text))
            leaveOut(pad, branch.get());
        else if (pipeline)
            postPipelineError(pipeline, GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text.c_str());
    }
    if (caps)
        gst_caps_unref(caps);
}

bool BaseGstTranscoder::continueWithout(const AutoPtr<Topology::Branch>&, const String&)
{
    // By default a branch that cannot be built ends the whole transcode.
    return false;
}

void BaseGstTranscoder::leaveOut(GstPad* pad, const Topology::Branch* branch)
{
    // Kept for muxer segments that do not exist yet: connectToMuxer() goes through this list when
    // it makes one. Each branch is listed once, so a new muxer segment hears of it once.
    if (std::find(leftOutBranches.begin(), leftOutBranches.end(), branch) == leftOutBranches.end())
        leftOutBranches.push_back(branch);
    for (const AutoPtr<MuxerSegment>& muxerSegment : muxerSegments)
        if (AutoPtr<Topology::Muxer> muxer = muxerSegment->getMuxer(); muxer && listsBranch(*muxer, branch))
            muxerSegment->leaveOutBranch();
    // An unlinked pad would stop the stream it comes from for every branch.
    if (!pipeline || gst_pad_is_linked(pad))
        return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink)
        return;
    // Without sync the sink drops data as it comes instead of waiting for the clock; without async
    // the pipeline's state change does not wait for this sink to get a first buffer.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    // An element added to a running pipeline stays in its initial state until told otherwise, and
    // would refuse the data.
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
        OMBRIK_LOG(Warning, "Could not link the left-out pad %s to a sink", GST_PAD_NAME(pad));
    gst_object_unref(sinkPad);
}

AutoPtr<BranchPipelineSegment> BaseGstTranscoder::makeSegment(GstPad* pad, GstCaps* caps, const String& type,
                                                              const AutoPtr<Topology::Branch>& branch)
{
    GstBin* bin = GST_BIN(pipeline);
    switch (chooseSegment(type, *branch))
    {
    case SegmentKind::eSubtitleRender:
    {
        // There is one render segment per branch: the first pad creates it, a later pad of the
        // same branch becomes a further input.
        AutoPtr<SubtitleRenderSegment> render = renderSegmentFor(subtitleRenderSegments, branch.get());
        if (render)
            render->linkInput(pad);
        else
        {
            render = new SubtitleRenderSegment(bin, pad, branch, options);
            subtitleRenderSegments.append(render);
        }
        // The subtitle and video pads can arrive in either order. Here the render segment is given
        // to a video segment built before it; the eVideo case covers the opposite order.
        Topology::Branch* target = renderTarget(render);
        for (const AutoPtr<BranchPipelineSegment>& segment : branchSegments)
        {
            if (segment->getBranch().get() != target)
                continue;
            if (AutoPtr<VideoSegment> video = segment.cast<VideoSegment>())
                video->addSubtitleRenderSegment(render);
        }
        return render;
    }
    case SegmentKind::eSubtitlePassthrough: return new SubtitlePassthroughSegment(bin, pad, branch, options);
    case SegmentKind::eVideoIFrame: return new VideoIFrameSegment(bin, pad, branch, options);
    case SegmentKind::eVideo:
    {
        AutoPtr<VideoSegment> video = new VideoSegment(bin, pad, branch, options);
        for (const AutoPtr<SubtitleRenderSegment>& render : subtitleRenderSegments)
        {
            if (renderTarget(render) == branch.get())
            {
                video->addSubtitleRenderSegment(render);
                break;
            }
        }
        return video;
    }
    case SegmentKind::eAudio: return new AudioSegment(bin, pad, branch, options);
    case SegmentKind::eVideoIFramePassthrough: return new VideoIFramePassthroughSegment(bin, pad, branch, options);
    case SegmentKind::eVideoPassthrough: return createVideoPassthroughSegment(bin, pad, caps, branch);
    case SegmentKind::eAudioPassthrough: return createAudioPassthroughSegment(bin, pad, caps, branch);
    case SegmentKind::eNone: break;
    }
    return nullptr;
}

void BaseGstTranscoder::connectToMuxer(const AutoPtr<BranchPipelineSegment>& segment, GstCaps* caps)
{
    const Topology::Branch* branch = segment->getBranch().get();
    AutoPtr<MuxerSegment> target;
    // A muxer segment that already serves this branch's muxer is reused, so that all branches of
    // one muxer end up in the same segment. It is created with the first of them.
    for (const AutoPtr<MuxerSegment>& muxerSegment : muxerSegments)
    {
        AutoPtr<Topology::Muxer> muxer = muxerSegment->getMuxer();
        if (muxer && listsBranch(*muxer, branch))
        {
            target = muxerSegment;
            break;
        }
    }
    if (!target && topology)
    {
        for (const AutoPtr<Topology::Muxer>& muxer : *topology->getMuxers())
        {
            if (!listsBranch(*muxer, branch))
                continue;
            target = createMuxerSegment(muxer);
            if (target)
            {
                // leaveOut() could only tell the muxer segments that existed at the time, so a new
                // one catches up here, before its first branch is linked.
                for (const Topology::Branch* leftOut : leftOutBranches)
                    if (listsBranch(*muxer, leftOut))
                        target->leaveOutBranch();
                muxerSegments.append(target);
                break;
            }
        }
    }
    // A branch that no muxer lists, or for which no muxer segment was made, keeps its segment but
    // is not linked here.
    if (!target)
        return;
    GstPad* srcPad = segment->getSrcPad();
    target->linkBranch(srcPad, caps);
}

void BaseGstTranscoder::removeElements()
{
    OMBRIK_LOG(Info, "Removing elements");
    flushBranchSegments();
    // Releasing a segment disposes of it: the muxers go first, then the branches feeding them.
    muxerSegments = MuxerSegmentList();
    branchSegments = BranchSegmentList();
}

// Call it with the lock held exactly once. The lock is released while the events travel, because
// the elements and threads they reach may need it, and is held again on return. Poco::Mutex is
// recursive, so a second hold by the caller would keep the others out all the same.
void BaseGstTranscoder::flushBranchSegments()
{
    // The copy keeps the walk valid while the lock is open and other threads may change the list.
    BranchSegmentList toFlush = branchSegments;
    lock->unlock();
    for (const AutoPtr<BranchPipelineSegment>& segment : toFlush)
    {
        if (!segment->getSrcPad())
            continue;
        // Flush start frees threads blocked in the stream and makes pads refuse data; flush stop
        // lets data through again. FALSE leaves the running time as it is.
        segment->pushEvent(gst_event_new_flush_start());
        segment->pushEvent(gst_event_new_flush_stop(FALSE));
    }
    lock->lock();
}

gboolean BaseGstTranscoder::busCall(GstBus*, GstMessage* message, gpointer self)
{
    auto* transcoder = static_cast<BaseGstTranscoder*>(self);
    // retain() fails once the object is on its way out, and FALSE then removes the watch.
    // Otherwise the reference keeps the object alive if a handler drops the last outside one.
    if (!transcoder->retain())
        return FALSE;
    // The caller is C code, which no exception may cross. A message that fails is logged and the
    // watch stays.
    try
    {
        transcoder->handleBusMessage(message);
    }
    catch (...)
    {
        const String text = currentExceptionText();
        OMBRIK_LOG_TO(logger(), Error, transcoder, transcoder->loggingContext(), "Bus message failed: %s", text.c_str());
    }
    // This may be the last reference, so nothing may touch transcoder afterwards. The clean-up it
    // then starts runs on an executor and waits for this callback to return.
    transcoder->release();
    return TRUE;
}

void BaseGstTranscoder::handleBusMessage(GstMessage* message)
{
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    const char* sourceName = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
    // State changes are traced with more detail in their own case below.
    if (type != GST_MESSAGE_STATE_CHANGED)
        OMBRIK_LOG(Trace, "Received Bus Message '%s' from %s", gst_message_type_get_name(type), sourceName ? sourceName : "(NULL)");
    switch (type)
    {
    case GST_MESSAGE_EOS: endOfStream(); break;
    case GST_MESSAGE_ERROR:
    {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        // Held by owners because the calls below can throw, which busCall() catches.
        std::unique_ptr<GError, void (*)(GError*)> errorHolder(error, g_error_free);
        std::unique_ptr<gchar, void (*)(gpointer)> debugHolder(debug, g_free);
        if (!error)
            break;
        const Foundation::Set<String> missing = decoder ? decoder->getMissingCodecs() : Foundation::Set<String>();
        const ErrorText composed = composeErrorText(*error, missing);
        if (composed.dropped)
            break;
        if (!composed.codecs.isEmpty())
            CodecUtil::instance().reportMissingCodec(composed.codecs);
        onError(composed.text);
        break;
    }
    case GST_MESSAGE_WARNING:
    {
        GError* warning = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(message, &warning, &debug);
        OMBRIK_LOG(Warning, "Received warning message: %s (%s)", warning && warning->message ? warning->message : "",
                   debug ? debug : "");
        if (warning)
            g_error_free(warning);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_STATE_CHANGED:
    {
        GstState oldState = GST_STATE_VOID_PENDING;
        GstState newState = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
        // The address is cut to 32 bits to fit %u, enough to tell elements of the same name apart
        // in a trace.
        OMBRIK_LOG(Trace, "Element: %s (%u) changes state from %i to %i", sourceName ? sourceName : "(NULL)",
                   static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(GST_MESSAGE_SRC(message))), static_cast<int>(oldState),
                   static_cast<int>(newState));
        break;
    }
    default: break;
    }
}

void BaseGstTranscoder::cleanup()
{
    GMainContext* serverContext = Foundation::ServerMainContext::get();
    // The search finds one source at a time, and destroying it takes it out of the context, so the
    // loop ends when none is left. From then on no new bus callback starts for this object.
    while (GSource* source = g_main_context_find_source_by_user_data(serverContext, static_cast<BaseGstTranscoder*>(this)))
        g_source_destroy(source);
    // A bus callback may be running on the main loop; past one pass of the loop none is. At
    // shut-down the loop has returned and nothing runs there any more.
    if (!waitForMainLoop(nullptr))
        OMBRIK_LOG(Debug, "The main loop does not run; no bus callback to wait for");

    // Called before the lock is taken, since it has to reach the decoder with the lock free.
    stopSeeking();
    lock->lock();
    // Before the pipeline stops: a scheduled seek still queued on an executor thread, or the
    // end of the initial seek on the run loop, then leaves the pads alone (decodebin frees
    // them as it stops) and calls nothing of this object.
    if (decoder)
        decoder->setDelegate(nullptr);
    // Frees streaming threads that are blocked in the stream, because the state change below has
    // to wait for them to end.
    flushBranchSegments();
    if (pipeline)
    {
        OMBRIK_LOG(Debug, "Destroying pipeline");
        // Stopping waits for the streaming threads. One of them may itself be waiting for this
        // lock, and holding it here would then block both for good.
        lock->unlock();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        lock->lock();
    }
    decoder = nullptr;
    // The segments were built on the pipeline's bin, so they are released while it still exists.
    // The lock is held once here, as the flush inside requires.
    removeElements();
    subtitleRenderSegments = Foundation::List<AutoPtr<SubtitleRenderSegment>>();
    if (pipeline)
        gst_object_unref(pipeline);
    pipeline = nullptr;
    lock->unlock();
    // Frees the object together with its members, which is why the lock was released first and why
    // only a static function is called afterwards.
    RefCountedObject::deleteThis();
    // The pipeline's pictures and buffers were freed into the arenas of its streaming threads.
    Network::TCPServer::returnFreedMemorySoon();
}

void BaseGstTranscoder::stopSeeking()
{
    // The decoder is fetched under the lock but called without it, so that a seek in progress
    // which needs the lock can finish. The reference keeps the decoder alive meanwhile.
    AutoPtr<Decoder> seeking;
    {
        Poco::Mutex::ScopedLock guard(*lock);
        seeking = decoder;
    }
    if (seeking)
        seeking->stopSeeking();
}

void BaseGstTranscoder::deleteThis()
{
    OMBRIK_LOG(Log, "Requested instance delete - scheduling destroy");
    // The last reference may go on the main loop or on a streaming thread. cleanup() waits for
    // both, so running it right there would make the thread wait for itself.
    Foundation::AsyncExecutor::runDetached(this, &BaseGstTranscoder::cleanup);
}

} // namespace Ombrik::Talveen::Transcoding
