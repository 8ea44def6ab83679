/*
 * Runs a decodebin and gives its owner, the delegate, one output pad for each wanted stream or
 * branch. decodebin's signals select the streams, and each accepted pad gets a chain that ends in
 * two bufferskip elements, whose pads carry blocking probes. The probes hold the data back until
 * all pads are ready, with or without an initial seek, and then let everything start together. A
 * later seek goes through two probe stages: the first waits for the new position on all pads and
 * has the owner remove its old elements, the second has it link new ones. Pad states and flags are
 * guarded by the owner's lock, seek events are sent outside it under a mutex of their own, and a
 * seek requested during another one is kept and run afterwards.
 */
#include "Server/Transcoding/Decoder.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Subtitles/SubtitleMimeTypes.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::Decoder, "transcoding.decoder")

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

constexpr gint kQueueBuffers = 150;
// The queue limits of decodebin: 30 MiB offline, 100 MiB live, and below them 300,000,000,000 ns,
// which is five minutes.
constexpr guint kQueueBytesOffline = 31457280;
constexpr guint kQueueBytesLive = 104857600;
constexpr guint64 kQueueTime = 300000000000ULL;
// Replaces the buffer limit in decodebin's multiqueues once the pads are known; see
// decodeBinNoMorePads.
constexpr guint kMultiQueueBuffersAfterStart = 10;
// 100 ms in nanoseconds.
constexpr std::int64_t kNoSeekBelow = 100000000;
// Frame threads of a transcoder's video decoder: as many as the encoder has.
constexpr int kVideoDecoderThreads = 4;

// The domain of the decoder's own errors, which carry the code 0 and differ by their text.
GQuark decoderDomain()
{
    return g_quark_from_static_string("Decoder");
}

// Hours, minutes, seconds and nanoseconds for the log; -1 prints as 99:99:99.999999999.
struct TimeParts
{
    // The sign is dropped, so a caller that needs it prints it itself. For example
    // 3,723,004,000,000 ns gives 1 hour, 2 minutes, 3 seconds and 4,000,000 nanoseconds.
    explicit TimeParts(std::int64_t time)
    {
        if (time == -1)
        {
            hours = minutes = seconds = 99;
            nanoseconds = 999999999;
            return;
        }
        const std::uint64_t absolute = time < 0 ? static_cast<std::uint64_t>(-time) : static_cast<std::uint64_t>(time);
        hours = static_cast<unsigned>(absolute / 3600000000000ULL);
        minutes = static_cast<unsigned>(absolute / 60000000000ULL % 60);
        seconds = static_cast<unsigned>(absolute / 1000000000ULL % 60);
        nanoseconds = static_cast<unsigned>(absolute % 1000000000ULL);
    }
    unsigned hours, minutes, seconds, nanoseconds;
};

// The pad's current caps, else what a caps query answers (a new reference, never null).
GstCaps* padCaps(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    return caps ? caps : gst_caps_new_empty();
}

// A static pad of the element; the element keeps it, so no reference is handed out.
GstPad* staticPad(GstElement* element, const char* name)
{
    // The returned pointer is good only as long as the element lives. Callers that keep it longer
    // take a reference of their own.
    GstPad* pad = gst_element_get_static_pad(element, name);
    if (pad)
        gst_object_unref(pad);
    return pad;
}

String padName(GstPad* pad)
{
    return pad ? String(GST_OBJECT_NAME(pad)) : String("(null)");
}

// Tells whether at least one branch wants the stream undecoded. A missing branch or profile counts
// as not passthrough.
bool hasPassthroughBranch(const Topology::Stream& stream)
{
    for (const auto& branch : stream.getBranches())
    {
        AutoPtr<Profile> profile = branch ? branch->getProfile() : AutoPtr<Profile>();
        if (profile && profile->isPassthrough())
            return true;
    }
    return false;
}

// Debian's libav video decoders decode into the buffers they hand out and keep their reference
// pictures mapped for writing, so the base class copies each such picture again as it leaves
// the decoder, into memory fresh from the system (the server maps blocks of a MiB and more on
// their own and unmaps them when freed: a 1080p picture is faulted in and zeroed page by page).
// Without direct rendering a decoder copies each picture once into a buffer of the pool it
// negotiated, which the pictures reuse.
void copyIntoPooledPictures(GstElement* element)
{
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "direct-rendering");
    GstElementFactory* factory = gst_element_get_factory(element);
    // Elements without the boolean property, and those that are not video decoders, are left
    // alone: g_object_set would complain about an unknown property.
    if (!property || property->value_type != G_TYPE_BOOLEAN || !factory ||
        !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO))
        return;
    g_object_set(element, "direct-rendering", FALSE, nullptr);
}

// By default a libav video decoder runs a frame thread per processor (at most 16), and each one
// holds a picture being decoded and its own tables: about 13 MB per thread at 1080p, for a
// transcoder that the encoder's four threads hold to a pace that four frame threads keep up with.
void limitDecodingThreads(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO))
        return;
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads");
    // Decoders declare the property as signed or unsigned. g_object_set takes the value through
    // variable arguments, so each case passes the matching type.
    if (property && property->value_type == G_TYPE_INT)
        g_object_set(element, "max-threads", kVideoDecoderThreads, nullptr);
    else if (property && property->value_type == G_TYPE_UINT)
        g_object_set(element, "max-threads", static_cast<guint>(kVideoDecoderThreads), nullptr);
}

// Called for elements at any depth inside decodebin; both helpers pick out the video decoders
// themselves.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    copyIntoPooledPictures(element);
    limitDecodingThreads(element);
}

} // namespace

// Wraps the bodies of callbacks so that no C++ exception runs through the C frames of GStreamer or
// GLib. An exception is logged, posted as a pipeline error and answered with the fallback, so each
// caller chooses a fallback that suits its signal or probe.
template <class R, class F>
R Decoder::guarded(const char* where, R fallback, F&& body)
{
    const char* what = "unknown exception";
    // Holds a copy of the message, because the exception object is gone when the handler ends and
    // what is used after it.
    std::string text;
    try
    {
        return body();
    }
    catch (const Poco::Exception& exception)
    {
        text = exception.displayText();
        what = text.c_str();
    }
    catch (const std::exception& exception)
    {
        text = exception.what();
        what = text.c_str();
    }
    catch (...)
    {
    }
    // Formatting, logging and posting can throw as well; here that is swallowed and the fallback
    // still goes back.
    try
    {
        OMBRIK_LOG(Error, "Exception in %s: %s", where, what);
        postError(g_error_new(decoderDomain(), 0, "Internal decoder error in %s: %s", where, what));
    }
    catch (...)
    {
    }
    return fallback;
}

Decoder::Decoder(GstBin* parent, GstElement* upstream, const Poco::SharedPtr<Poco::Mutex>& lock,
                 const AutoPtr<Topology>& topology, Delegate* delegate, bool exposeAllStreams)
    : BasePipelineSegment(parent), ownerLock(lock), topology(topology), delegate(delegate)
{
    decodeBin = makeElement("decodebin");
    // makeElement has already posted the error. The decoder then exists without a decodebin, which
    // deleteThis allows for.
    if (!decodeBin)
        return;
    // Without a topology, and for live ones, the larger byte limit applies; other topologies get
    // the offline limit.
    const bool bigQueues = !topology || topology.cast<LiveTopology>();
    // Debian's libav video decoders also offer interlaced-alternate frames under their own caps
    // feature; without it among the final caps decodebin discards those decoders, and with them
    // every H.264 stream.
    const String capsText = "video/x-raw; video/x-raw(format:Interlaced); audio/x-raw;" + Subtitles::knownSubtitleMimeTypes();
    GstCaps* caps = gst_caps_from_string(capsText.c_str());
    // The caps name the formats at which decodebin stops plugging. Subtitle types are among them,
    // so a subtitle stream is exposed in its own format instead of being reported as unknown.
    g_object_set(decodeBin, "max-size-buffers", kQueueBuffers, "max-size-bytes", bigQueues ? kQueueBytesLive : kQueueBytesOffline,
                 "max-size-time", kQueueTime, "expose-all-streams", exposeAllStreams ? TRUE : FALSE, "caps", caps, nullptr);
    gst_caps_unref(caps);

    // The handlers receive a plain pointer to this object, without a reference. That is why
    // deleteThis has to disconnect them.
    g_signal_connect(decodeBin, "pad-added", G_CALLBACK(onPadAdded), this);
    g_signal_connect(decodeBin, "no-more-pads", G_CALLBACK(onNoMorePads), this);
    g_signal_connect(decodeBin, "autoplug-continue", G_CALLBACK(onAutoPlugContinue), this);
    g_signal_connect(decodeBin, "autoplug-select", G_CALLBACK(onAutoPlugSelect), this);
    g_signal_connect(decodeBin, "autoplug-sort", G_CALLBACK(onAutoPlugSort), this);
    g_signal_connect(decodeBin, "unknown-type", G_CALLBACK(onUnknownType), this);
    // The transcoders' decoders only: the media information side decodes a picture or two.
    if (topology)
        g_signal_connect(decodeBin, "deep-element-added", G_CALLBACK(onDeepElementAdded), this);

    // Linked last, with the handlers already connected, so no signal caused by incoming data is
    // missed.
    if (upstream)
        linkElements(upstream, decodeBin, true);
}

Decoder::~Decoder() = default;

void Decoder::deleteThis()
{
    // Matches by the data pointer and so finds all handlers connected in the constructor,
    // including the one for deep-element-added, which ignores its argument. It has to come before
    // the tear-down, during which decodebin could still emit.
    if (decodeBin)
        g_signal_handlers_disconnect_by_data(decodeBin, this);
    BasePipelineSegment::deleteThis();
}

// The owner's lock, which also covers the calls to the delegate. Poco::Mutex is recursive, so a
// delegate called under it may use the locking methods here on the same thread, such as
// isSeekInProgress.
Poco::Mutex& Decoder::sharedLock()
{
    // A null lock throws Poco::NullPointerException, which the callback guards catch.
    return *ownerLock;
}

GstElement* Decoder::makeElement(const char* factory)
{
    // The element is added to the segment at once, so callers may use the plain pointer. Null
    // means that the error is already posted and the caller only has to back out.
    GstElement* element = createElement(factory);
    if (!element)
    {
        postError(g_error_new(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "Couldn't create element '%s'.", factory));
        return nullptr;
    }
    addElement(element);
    return element;
}

// Public operations

std::int64_t Decoder::adjustPosition(std::uint64_t position) const
{
    // Anything under 100 ms counts as the start, whatever the offset.
    if (position < static_cast<std::uint64_t>(kNoSeekBelow))
        return 0;
    // With a start offset of 2 s, position 5 s becomes 3 s, and position 1 s would become -1 s and
    // is raised to 0.
    const std::int64_t adjusted = static_cast<std::int64_t>(position) - startOffset;
    return adjusted < 0 ? 0 : adjusted;
}

void Decoder::setInitialSeekPosition(std::int64_t position)
{
    // Negative values are raised to 0 first, since the conversion to unsigned would turn them into
    // huge positions. Has to be called before decodebin adds its pads, because installStartProbes
    // chooses the probe by this value.
    initialSeekPosition = adjustPosition(static_cast<std::uint64_t>(position < 0 ? 0 : position));
}

void Decoder::setDelegate(Delegate* newDelegate)
{
    // The delegate is called only under this lock. Once this returns, a call to the old delegate
    // from another thread has ended and no new one follows.
    ScopedLock guard(sharedLock());
    delegate = newDelegate;
}

void Decoder::refreshDuration()
{
    ScopedLock guard(sharedLock());
    if (durationReported)
        return;
    // Asks pad after pad until one knows the duration; after that queryDuration returns at once.
    for (PadState& state : padStates)
        queryDuration(state.sourcePad, true);
}

Foundation::Set<String> Decoder::getMissingCodecs()
{
    ScopedLock guard(sharedLock());
    return missingCodecs;
}

bool Decoder::isSeekInProgress()
{
    ScopedLock guard(sharedLock());
    return _seekInProgress;
}

Decoder::StreamType Decoder::streamTypeOfCaps(const GstCaps* caps)
{
    // Null, empty and ANY caps carry no media type that could be classified.
    if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
        return eOther;
    const String name = getCapsName(caps);
    if (Subtitles::isSubtitleMimeType(name))
        return eSubtitle;
    // The raw names are tested before the wider video and audio tests, so what those accept
    // afterwards is encoded.
    if (name == "video/x-raw")
        return eRawVideo;
    if (isVideoCapsName(name))
        return eEncodedVideo;
    if (name == "audio/x-raw")
        return eRawAudio;
    if (isAudioCapsName(name))
        return eEncodedAudio;
    return eOther;
}

void Decoder::queryDuration(GstPad* pad, bool acceptZero)
{
    if (durationReported || !pad)
        return;
    // No answer, an answer in another format or a duration of -1 (unknown) leaves durationReported
    // false, so a later pad or refreshDuration can try again. The first usable answer is final.
    GstQuery* query = gst_query_new_duration(GST_FORMAT_TIME);
    GstFormat format = GST_FORMAT_UNDEFINED;
    gint64 duration = -1;
    const bool answered = gst_pad_query(pad, query);
    if (answered)
        gst_query_parse_duration(query, &format, &duration);
    gst_query_unref(query);
    if (!answered || format != GST_FORMAT_TIME || duration == -1 || (duration == 0 && !acceptZero))
        return;
    if (delegate)
        delegate->setEndTime(duration);
    durationReported = true;
}

Decoder::PadState* Decoder::stateForPad(GstPad* pad)
{
    for (PadState& state : padStates)
    {
        // The probes of one chain sit on three different pads: the first seek probe on the source
        // pad, the second between the two bufferskip elements, and the start probes on the output
        // pad. Each of them has to lead to the same state.
        if (state.sourcePad == pad || state.outputPad == pad || state.firstSkipSrcPad == pad)
            return &state;
    }
    OMBRIK_LOG(Error, "Did not find state for pad!");
    return nullptr;
}

bool Decoder::firstSighting(PadState& state, GstEvent* event)
{
    // Serves the log only: an event is written once per pad although the probes may meet its
    // sequence number again. doSeek clears the set for a new seek.
    return state.seenEventSeqnums.insert(static_cast<int>(GST_EVENT_SEQNUM(event))).second;
}

// decodebin signals

void Decoder::onPadAdded(GstElement*, GstPad* pad, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    decoder->guarded("pad-added", 0, [&] {
        decoder->decodeBinPadAdded(pad);
        return 0;
    });
}

void Decoder::onNoMorePads(GstElement*, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    decoder->guarded("no-more-pads", 0, [&] {
        decoder->decodeBinNoMorePads();
        return 0;
    });
}

gboolean Decoder::onAutoPlugContinue(GstElement*, GstPad* pad, GstCaps* caps, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    // After an exception FALSE ends the plugging for this pad, while the posted error reaches the
    // owner.
    return decoder->guarded("autoplug-continue", FALSE,
                            [&]() -> gboolean { return decoder->decodeBinAutoPlugContinue(pad, caps) ? TRUE : FALSE; });
}

gint Decoder::onAutoPlugSelect(GstElement*, GstPad* pad, GstCaps* caps, GstElementFactory* factory, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    // The number goes to decodebin unchanged, so the enumerators have to agree with decodebin's
    // own try, expose and skip values. After an exception the factory is skipped.
    return decoder->guarded("autoplug-select", static_cast<gint>(eAutoplugSkip),
                            [&]() -> gint { return decoder->decodeBinAutoPlugSelect(pad, caps, factory); });
}

GValueArray* Decoder::onAutoPlugSort(GstElement*, GstPad* pad, GstCaps*, GValueArray* factories, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    decoder->guarded("autoplug-sort", 0, [&] {
        decoder->decodeBinAutoPlugSort(pad, factories);
        return 0;
    });
    // Null keeps decodebin's own order. The signal is used only to learn which decoders it would
    // try.
    return nullptr;
}

void Decoder::onUnknownType(GstElement*, GstPad* pad, GstCaps* caps, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    decoder->guarded("unknown-type", 0, [&] {
        decoder->decodeBinUnknownType(pad, caps);
        return 0;
    });
}

bool Decoder::decodeBinAutoPlugContinue(GstPad* pad, GstCaps* caps)
{
    {
        // The delegate is read under the lock, where its owner clears it as it lets go.
        ScopedLock guard(sharedLock());
        if (AutoPlugDelegate* autoPlug = autoPlugDelegate())
            return autoPlug->autoPlugContinue(pad, caps);
    }
    const String streamName = getPadStreamName(pad);
    // From here on there is no autoplug delegate, and the topology decides.
    OMBRIK_LOG(Debug, "Autoplug continue %s - caps: %s", streamName.c_str(), describeCaps(caps).c_str());
    // Without a topology every stream is offered.
    if (streamName.isEmpty() || !topology || topology->getStream(streamName))
        return true;
    GstPad* target = resolveGhostPad(pad);
    if (target)
    {
        // False makes decodebin expose the pad as it is, and decodeBinPadAdded then ignores it.
        // The probe throws the stream's data away, since nothing will be linked to take it.
        gst_pad_add_probe(target, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                               GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          dropUnrequested, nullptr, nullptr);
        gst_object_unref(target);
    }
    OMBRIK_LOG(Debug, "Autoplug continue - stream %s not requested, skipping", streamName.c_str());
    return false;
}

GstPadProbeReturn Decoder::dropUnrequested(GstPad*, GstPadProbeInfo* info, gpointer)
{
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)))
        {
        // These three describe the stream and may pass. Buffers and the remaining downstream
        // events, end of stream included, are dropped.
        case GST_EVENT_STREAM_START:
        case GST_EVENT_CAPS:
        case GST_EVENT_SEGMENT:
            return GST_PAD_PROBE_OK;
        default:
            break;
        }
    }
    return GST_PAD_PROBE_DROP;
}

Decoder::AutoplugSelectResult Decoder::decodeBinAutoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory)
{
    {
        ScopedLock guard(sharedLock());
        if (AutoPlugDelegate* autoPlug = autoPlugDelegate())
            return autoPlug->autoPlugSelect(pad, caps, factory);
    }
    if (!topology)
        return eAutoplugTry;
    AutoPtr<Topology::Stream> stream = topology->getStream(getPadStreamName(pad));
    // A stream outside the topology gets no special treatment here; autoplug-continue has had its
    // say about it.
    if (!stream)
        return eAutoplugTry;
    // Demuxers and parsers come through here too and are simply tried; the passthrough question
    // arises only at a decoder.
    const bool decoder = isDecoderFactory(factory);
    if (decoder)
    {
        // The owner sees the still encoded pad here, before a decoder is attached. With several
        // decoder factories on offer this can happen more than once for one stream.
        ScopedLock guard(sharedLock());
        GstPad* target = resolveGhostPad(pad);
        if (delegate)
            delegate->streamReady(target ? target : pad, stream);
        if (target)
            gst_object_unref(target);
    }
    // Exposing stops decodebin before the decoder, so the stream comes out encoded. If other
    // branches of the same stream need it decoded, decodedTeePad adds a decoder behind a tee.
    return decoder && hasPassthroughBranch(*stream) ? eAutoplugExpose : eAutoplugTry;
}

void Decoder::decodeBinAutoPlugSort(GstPad* pad, GValueArray* factories)
{
    // Keeps the decoder names in decodebin's order of preference. decodedTeePad needs them when
    // the stream is exposed encoded and a decoder has to be found without decodebin.
    Foundation::List<String> names;
    for (guint i = 0; factories && i < factories->n_values; ++i)
    {
        auto* factory = GST_ELEMENT_FACTORY(g_value_get_object(&factories->values[i]));
        if (factory && isDecoderFactory(factory))
            names.append(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)));
    }
    const String streamName = getPadStreamName(pad);
    // The map has a mutex of its own, apart from the owner's lock. decodebin may sort several
    // times for one stream, and the last list replaces the earlier ones.
    std::lock_guard<std::recursive_mutex> guard(lock);
    (*autoplugFactories)[streamName] = names;
}

void Decoder::decodeBinUnknownType(GstPad* pad, GstCaps* caps)
{
    ScopedLock guard(sharedLock());
    if (delegate)
        delegate->unknownType(pad, caps);
    // Remembered so that decodeBinNoMorePads can blame a missing codec instead of a missing pad.
    missingCodecs.insert(capsToString(caps));
}

void Decoder::decodeBinPadAdded(GstPad* pad)
{
    ScopedLock guard(sharedLock());
    const String streamName = getPadStreamName(pad);
    // After no-more-pads the start check counts on a fixed set of pads; a late one could not join
    // it.
    if (noMorePadsReceived)
    {
        OMBRIK_LOG(Warning, "Adding pad after no-more-pads is not supported, ignoring %s", streamName.c_str());
        return;
    }
    // Asked before the pad is judged, so a stream that is then ignored can still supply the
    // duration.
    queryDuration(pad, true);
    if (AutoPlugDelegate* autoPlug = autoPlugDelegate(); autoPlug && !autoPlug->acceptPad(pad))
        return;
    AutoPtr<Topology::Stream> stream;
    if (topology)
    {
        stream = topology->getStream(streamName);
        // The pad stays unlinked and gets no PadState, so the start does not wait for it.
        if (!stream)
        {
            OMBRIK_LOG(Info, "Got pad from stream: %s that is not requested, ignoring", streamName.c_str());
            return;
        }
    }
    decodeBinPadAddedWithStream(pad, stream);
}

GstPad* Decoder::addSubtitleSource(GstPad* pad)
{
    // Set before the loop, because the loop calls decodeBinPadAddedWithStream for the subtitle
    // pads, which would otherwise come back here. It also limits the insertion to the first video
    // pad.
    subtitleSourceAdded = true;
    // The function returns a reference that the caller has to release, also when no subtitle
    // stream is found and the pad comes back unchanged.
    GstPad* current = GST_PAD(gst_object_ref(pad));
    for (const auto& stream : topology->getStreams())
    {
        AutoPtr<Topology::SubtitleStream> subtitles = stream.cast<Topology::SubtitleStream>();
        // Subtitle streams without data of their own are left out; no source element is needed for
        // them.
        if (!subtitles || !subtitles->getSubtitleData())
            continue;
        GstElement* source = makeElement("subtitlesource");
        if (!source)
            break;
        g_object_set(source, "subtitle", static_cast<gpointer>(subtitles->getSubtitleData().get()), nullptr);
        // The video runs through each source in turn. With two subtitle streams the path is pad,
        // first source, second source, and the second one's video_src is returned.
        linkPads(current, staticPad(source, "video_sink"), true);
        gst_object_unref(current);
        current = GST_PAD(gst_object_ref(staticPad(source, "video_src")));
        // Each subtitle pad gets a PadState and a tail like any other stream, so the start waits
        // for it as well.
        if (GstPad* subtitlePad = staticPad(source, "subtitle_src"))
            decodeBinPadAddedWithStream(subtitlePad, subtitles);
    }
    return current;
}

GstPad* Decoder::insertH264Parser(GstPad* pad)
{
    GstCaps* caps = padCaps(pad);
    GstCaps* h264 = gst_caps_from_string("video/x-h264");
    // Comparing by intersection lets fields beside the media type differ.
    const bool isH264 = gst_caps_can_intersect(caps, h264);
    gst_caps_unref(h264);
    gst_caps_unref(caps);
    if (!isH264)
        return GST_PAD(gst_object_ref(pad));
    GstElement* parser = makeElement("h264parse");
    GstElement* filter = parser ? makeElement("capsfilter") : nullptr;
    // Returns the original pad when an element is missing. The caller gets a counted reference on
    // every path and can release it without a special case.
    if (!filter)
        return GST_PAD(gst_object_ref(pad));
    // Asks the parser for length-prefixed H.264 with the parameter sets in the caps and one whole
    // access unit per buffer, whatever layout arrives.
    GstCaps* filterCaps = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
    g_object_set(filter, "caps", filterCaps, nullptr);
    gst_caps_unref(filterCaps);
    linkPads(pad, staticPad(parser, "sink"), true);
    linkElements(parser, filter, true);
    return GST_PAD(gst_object_ref(staticPad(filter, "src")));
}

GstPad* Decoder::decodedTeePad(GstElement* sourceTee, GstCaps* caps, const String& streamName, GstElement** decodedTee,
                               bool* failed)
{
    // One failure counts for the whole stream. The remaining transcoding branches get null at
    // once, without a second search or a second report.
    if (*failed)
        return nullptr;
    // Only the first transcoding branch builds the decoder and its tee; later ones just ask that
    // tee for another pad. With two transcoding branches and one passthrough branch the source tee
    // gets two pads and the decoder runs once.
    if (!*decodedTee)
    {
        GstPad* request = gst_element_request_pad_simple(sourceTee, "src_%u");
        Foundation::List<String> factories;
        {
            // The names are copied out, so the mutex is not held while elements are created and
            // linked.
            std::lock_guard<std::recursive_mutex> guard(lock);
            auto found = autoplugFactories->find(streamName);
            if (found != autoplugFactories->end())
                factories = found->second;
        }
        GstElement* decoder = nullptr;
        for (const String& name : factories)
        {
            GstElement* candidate = createElement(name);
            if (!candidate)
                continue;
            // This decoder lies outside decodebin, whose deep-element-added signal does not reach
            // it, so the setting is made by hand.
            copyIntoPooledPictures(candidate);
            addElement(candidate);
            GstPad* sink = staticPad(candidate, "sink");
            // A candidate has to accept these very caps and also link. The first one that does
            // wins, in decodebin's order of preference.
            if (sink && gst_pad_query_accept_caps(sink, caps) && linkPads(request, sink, true))
            {
                decoder = candidate;
                break;
            }
            // Taken out again before the next try, so that a rejected decoder does not remain
            // unlinked in the pipeline.
            removeElement(candidate);
        }
        if (!decoder)
        {
            *failed = true;
            // The report names a further pad of the tee, or the first one if no further pad can be
            // had.
            GstPad* other = gst_element_request_pad_simple(sourceTee, "src_%u");
            {
                // The caller holds the owner's lock. It is given back around the report, and
                // decodeBinUnknownType takes it again by itself.
                Poco::ScopedUnlock<Poco::Mutex> unlocked(sharedLock());
                decodeBinUnknownType(other ? other : request, caps);
            }
            if (other)
                gst_object_unref(other);
            if (request)
                gst_object_unref(request);
            return nullptr;
        }
        // Releases only the reference that came with the request; the tee keeps the pad.
        if (request)
            gst_object_unref(request);
        *decodedTee = makeElement("tee");
        if (!*decodedTee || !linkElements(decoder, *decodedTee, true))
        {
            *failed = true;
            return nullptr;
        }
    }
    // The pad carries a reference that the caller releases after linking, and it can be null.
    return gst_element_request_pad_simple(*decodedTee, "src_%u");
}

void Decoder::decodeBinPadAddedWithStream(GstPad* pad, const AutoPtr<Topology::Stream>& stream)
{
    // current holds one reference throughout. Each step that lengthens the chain returns a new
    // one, and the old one is released.
    GstPad* current = GST_PAD(gst_object_ref(pad));
    // Subtitle sources need a topology and go in front of everything else on the first video pad,
    // so that all its branches lie behind them.
    if (topology && !subtitleSourceAdded)
    {
        GstCaps* caps = padCaps(current);
        const bool video = isVideoCaps(caps);
        gst_caps_unref(caps);
        if (video)
        {
            GstPad* next = addSubtitleSource(current);
            gst_object_unref(current);
            current = next;
        }
    }
    {
        GstPad* next = insertH264Parser(current);
        gst_object_unref(current);
        current = next;
    }

    // Read after the parser was inserted, so the caps are those that the tee or the tail will
    // receive.
    GstCaps* caps = padCaps(current);
    const StreamType type = streamTypeOfCaps(caps);
    const String streamName = stream ? stream->getName() : String();
    Topology::BranchVector branches;
    if (stream)
        branches = stream->getBranches();

    // Two or more branches share the stream through a tee. With one branch or none the pad leads
    // straight into a tail.
    if (branches.size() >= 2)
    {
        GstElement* sourceTee = makeElement("tee");
        // The multiqueue gives each branch a streaming thread of its own. Without it a probe that
        // blocks one branch would block the tee and thereby the other branches.
        GstElement* queue = sourceTee ? makeElement("multiqueue") : nullptr;
        if (queue && linkPads(current, staticPad(sourceTee, "sink"), true))
        {
            GstElement* decodedTee = nullptr;
            bool decoderFailed = false;
            for (const auto& branch : branches)
            {
                AutoPtr<Profile> profile = branch ? branch->getProfile() : AutoPtr<Profile>();
                const bool transcode = profile && !profile->isPassthrough();
                GstPad* branchPad = nullptr;
                // Only encoded data for a transcoding branch needs the decoder. Raw streams and
                // passthrough branches take the data directly from the source tee.
                if (transcode && (type == eEncodedVideo || type == eEncodedAudio))
                    branchPad = decodedTeePad(sourceTee, caps, streamName, &decodedTee, &decoderFailed);
                else
                    branchPad = gst_element_request_pad_simple(sourceTee, "src_%u");
                // A branch skipped here or below gets no PadState, and decodeBinNoMorePads posts
                // an error when it finds none.
                if (!branchPad)
                    continue;
                GstPad* queueSink = nullptr;
                GstPad* queueSource = nullptr;
                requestSinkPad(queue, &queueSink, &queueSource);
                const bool linked = queueSource && linkPads(branchPad, queueSink, true);
                gst_object_unref(branchPad);
                if (queueSink)
                    gst_object_unref(queueSink);
                if (queueSource)
                    gst_object_unref(queueSource);  // the multiqueue keeps it
                if (!linked)
                    continue;
                padStates->emplace_back();
                PadState& state = padStates->back();
                state.branch = branch;
                // The type in front of the tee, also for a branch that receives decoded data.
                state.streamType = type;
                state.sourcePad = queueSource;
                addBufferSkipTail(state, streamName);
            }
        }
    }
    else
    {
        padStates->emplace_back();
        PadState& state = padStates->back();
        // Without a topology, or for a stream without branches, the branch stays null, and the
        // delegate gets it that way.
        if (!branches.isEmpty())
            state.branch = *branches.begin();
        state.streamType = type;
        state.sourcePad = current;
        addBufferSkipTail(state, streamName);
    }
    gst_caps_unref(caps);
    // Pads in the chain belong to elements of the segment, which keep them.
    gst_object_unref(current);
}

void Decoder::addBufferSkipTail(PadState& state, const String& streamName)
{
    GstElement* first = makeElement("bufferskip");
    GstElement* second = first ? makeElement("bufferskip") : nullptr;
    if (!second)
    {
        // Takes away the last entry, so the state passed in has to be the newest one, and the
        // caller must not use it afterwards.
        padStates->pop_back();
        return;
    }
    g_object_set(first, "amount", 0, nullptr);
    g_object_set(second, "amount", 0, nullptr);
    linkElements(first, second, true);
    // The pad between the two elements is the place for the second seek probe: it can hold the
    // data there while the output pad behind it is unlinked and linked anew.
    state.firstSkipSrcPad = staticPad(first, "src");
    state.outputPad = staticPad(second, "src");
    if (startOffset != 0)
    {
        // An offset of -1,500,000,000 ns appears in the log as -0:00:01.500000000, with the sign
        // printed separately.
        const TimeParts offset(startOffset < 0 ? -startOffset : startOffset);
        OMBRIK_LOG(Info, "Adjusting stream %s time by %s%u:%02u:%02u.%09u", streamName.isEmpty() ? "null" : streamName.c_str(),
                   startOffset < 0 ? "-" : "", offset.hours, offset.minutes, offset.seconds, offset.nanoseconds);
        // Only the first element delays, so the offset is applied once. The cast matters because
        // the property is read from variable arguments as 64 bits.
        g_object_set(first, "delay", static_cast<gint64>(startOffset), nullptr);
    }
    // The tail is linked to its source only once the start probes are in place: decodebin lets
    // sticky events through its blocked pads, and a tag from another streaming thread carries the
    // pending caps along as soon as the link exists. Caps that passed the output pad before its
    // probe were never seen, so the start waited for them while the stream's buffers stayed
    // blocked there.
    installStartProbes(state);
    linkPads(state.sourcePad, staticPad(first, "sink"), true);
}

void Decoder::installStartProbes(PadState& state)
{
    if (!state.outputPad)
        return;
    const auto blocking = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    // Both -1 (none set) and 0 (the start) mean that no seek is needed.
    const bool withSeek = initialSeekPosition != -1 && initialSeekPosition != 0;
    if (withSeek)
        seekPosition = initialSeekPosition;
    // The identifier is kept so that the start check can lift the block; 0 stands for no probe.
    state.blockingProbe =
        gst_pad_add_probe(state.outputPad, blocking, withSeek ? startWithSeekProbe : startWithoutSeekProbe, this, nullptr);
    // Flush events are not part of the downstream event mask above and need a probe that names
    // them. It is not removed after the start, since later seeks rely on it too.
    gst_pad_add_probe(state.outputPad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, flushProbe, this, nullptr);
}

void Decoder::decodeBinNoMorePads()
{
    ScopedLock guard(sharedLock());
    // Goes through decodebin at every depth. The generous buffer limit was for finding all the
    // streams; from here a short queue is enough.
    GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(decodeBin));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done)
    {
        switch (gst_iterator_next(iterator, &item))
        {
        case GST_ITERATOR_OK:
        {
            GObject* element = G_OBJECT(g_value_get_object(&item));
            // Compared by name, because GStreamer offers applications no header for this element's
            // type.
            if (std::string(G_OBJECT_TYPE_NAME(element)) == "GstMultiQueue")
                g_object_set(element, "max-size-buffers", kMultiQueueBuffersAfterStart, nullptr);
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            // The bin changed during the walk, which now starts over. Setting the same limit twice
            // does no harm.
            gst_iterator_resync(iterator);
            break;
        default:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);

    if (topology)
    {
        // One error is enough: the first branch without a pad ends both loops.
        bool reported = false;
        for (const auto& stream : topology->getStreams())
        {
            for (const auto& branch : stream->getBranches())
            {
                bool found = false;
                for (const PadState& state : padStates)
                    found = found || state.branch.get() == branch.get();
                if (found)
                    continue;
                if (!missingCodecs.isEmpty())
                    postError(g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Some codecs are missing."));
                else
                    postError(g_error_new(decoderDomain(), 0, "No pad was found for stream %s. Thumbnail cache may need to be reset.",
                                          stream->getName().c_str()));
                reported = true;
                break;
            }
            if (reported)
                break;
        }
    }
    else if (!missingCodecs.isEmpty())
    {
        bool decodable = false;
        // Without a topology missing codecs are an error only if no audio or video stream is left.
        // The range test depends on the raw and encoded types being neighbours in the enum.
        for (const PadState& state : padStates)
            decodable = decodable || (state.streamType >= eRawVideo && state.streamType <= eEncodedAudio);
        if (!decodable)
            postError(g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "All codecs are missing."));
    }

    // decodebin can emit the signal again, and the start must not be run through twice.
    if (noMorePadsReceived)
    {
        OMBRIK_LOG(Debug, "Received no-more-pads from decodebin again. Ignoring.");
        return;
    }
    OMBRIK_LOG(Debug, "Received no-more-pads from decodebin.");
    // Set before the check is called, because both checks give up while it is false. If caps are
    // still missing, the probe that sees the last of them repeats the check.
    noMorePadsReceived = true;
    if (initialSeekPosition == -1 || initialSeekPosition == 0)
        checkStartWithoutSeek();
    else
        checkStartWithSeek();
}

// Start probes

GstPadProbeReturn Decoder::flushProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    // Flush-start passes without notice: only flush-stop says that the old data is gone and that
    // what follows belongs to the new position.
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP)
    {
        decoder->guarded("the flush probe", 0, [&] {
            decoder->padFlushStop(pad);
            return 0;
        });
    }
    return GST_PAD_PROBE_OK;
}

void Decoder::padFlushStop(GstPad* pad)
{
    ScopedLock guard(sharedLock());
    // The probes use this to tell a segment of the new position from one that was still under way.
    if (PadState* state = stateForPad(pad))
        state->flushStopReceived = 1;
}

GstPadProbeReturn Decoder::startWithoutSeekProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    // DROP after an exception lets the streaming thread go on; OK would leave it blocked, with
    // nobody sure to lift the block.
    return decoder->guarded("the start probe", GST_PAD_PROBE_DROP, [&] { return decoder->padProbeStartWithoutSeek(pad, info); });
}

GstPadProbeReturn Decoder::startWithSeekProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    return decoder->guarded("the start probe", GST_PAD_PROBE_DROP, [&] { return decoder->padProbeStartWithSeek(pad, info); });
}

GstPadProbeReturn Decoder::padProbeStartWithoutSeek(GstPad* pad, GstPadProbeInfo* info)
{
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM))
    {
        OMBRIK_LOG(Debug, "Decoder::padProbeStartWithoutSeek for pad %s (%p) with downstream buffer - blocking", padName(pad).c_str(),
                   static_cast<void*>(pad));
        // In a blocking probe OK keeps the item and the thread waiting until the probe is removed,
        // whereas PASS lets this one item through and leaves the probe in place. The start depends
        // on this difference: events pass and the first buffer waits.
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    ScopedLock guard(sharedLock());
    PadState* state = stateForPad(pad);
    if (!state)
        return GST_PAD_PROBE_PASS;
    if (firstSighting(*state, event))
        OMBRIK_LOG(Debug, "Decoder::padProbeStartWithoutSeek for pad %s (%p) with downstream event %s", padName(pad).c_str(),
                   static_cast<void*>(pad), GST_EVENT_TYPE_NAME(event));
    const GstEventType type = GST_EVENT_TYPE(event);
    // Caps make a pad ready. A subtitle pad is also ready with its segment, whichever of the two
    // comes first.
    if ((type == GST_EVENT_CAPS || (type == GST_EVENT_SEGMENT && state->streamType == eSubtitle)) && !state->capsReceived)
    {
        // Called before the event passes, so the owner can link the pad and its elements then
        // receive this event.
        if (delegate)
            delegate->padAdded(state->outputPad, state->branch);
        state->capsReceived = 1;
        checkStartWithoutSeek();
    }
    if (!GST_EVENT_IS_STICKY(event) && type != GST_EVENT_GAP)
        OMBRIK_LOG(Warning, "Event is not sticky! Passing anyway.");
    return GST_PAD_PROBE_PASS;
}

// Called from the probes and from no-more-pads, since either can be the last to complete the
// condition. The caller holds the owner's lock.
void Decoder::checkStartWithoutSeek()
{
    if (!noMorePadsReceived)
    {
        OMBRIK_LOG(Trace, "Decoder::checkStartWithoutSeek() failed - noMorePadsReceived = false");
        return;
    }
    for (const PadState& state : padStates)
    {
        if (!state.capsReceived)
        {
            OMBRIK_LOG(Trace, "Decoder::checkStartWithoutSeek() failed - pad %s has no caps", padName(state.sourcePad).c_str());
            return;
        }
    }
    // The owner finishes its part before the probes are removed, so the first buffers meet a
    // complete pipeline.
    if (delegate)
        delegate->noMorePads();
    for (PadState& state : padStates)
    {
        if (state.blockingProbe)
            gst_pad_remove_probe(state.outputPad, state.blockingProbe);
        state.blockingProbe = 0;
    }
    // Also starts a seek that was requested in the meantime.
    seekFinished();
}

GstPadProbeReturn Decoder::padProbeStartWithSeek(GstPad* pad, GstPadProbeInfo* info)
{
    ScopedLock guard(sharedLock());
    PadState* state = stateForPad(pad);
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM))
    {
        OMBRIK_LOG(Debug, "Decoder::padProbeStartWithSeek for pad %s (%p) with downstream buffer - dropping", padName(pad).c_str(),
                   static_cast<void*>(pad));
        // Buffers in front of the initial seek come from the wrong position and are dropped
        // instead of held, so that all streams keep moving until they show caps and segment.
        checkStartWithSeek();
        return GST_PAD_PROBE_DROP;
    }
    if (!state)
        return GST_PAD_PROBE_PASS;
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstEventType type = GST_EVENT_TYPE(event);
    if (firstSighting(*state, event))
        OMBRIK_LOG(Debug, "Decoder::padProbeStartWithSeek for pad %s (%p) with downstream event %s (%i)", padName(pad).c_str(),
                   static_cast<void*>(pad), GST_EVENT_TYPE_NAME(event), static_cast<int>(GST_EVENT_SEQNUM(event)));
    if ((type == GST_EVENT_CAPS || (type == GST_EVENT_SEGMENT && state->streamType == eSubtitle)) && !state->capsReceived)
    {
        state->capsReceived = 1;
        checkStartWithSeek();
    }
    if (type == GST_EVENT_SEGMENT)
    {
        // Before the seek the first segment only shows that the pad is ready to be moved. After it
        // a segment counts only once flush-stop has come by; an earlier one still belongs to the
        // old position and just passes.
        if (!state->seekSent && !state->segmentReceived)
        {
            state->segmentReceived = 1;
            checkStartWithSeek();
        }
        else if (state->seekSent && !state->segmentReceived && state->flushStopReceived)
        {
            // The segment of the new position: the pad goes to the owner, and the event waits
            // until every pad got this far.
            state->segmentReceived = 1;
            OMBRIK_LOG(Debug, "Calling padAddedCallback for %s (%p)", padName(pad).c_str(), static_cast<void*>(pad));
            if (delegate)
                delegate->padAdded(state->outputPad, state->branch);
            return checkInitialSeekDone(state) ? GST_PAD_PROBE_REMOVE : GST_PAD_PROBE_OK;
        }
    }
    if (!GST_EVENT_IS_STICKY(event) && type != GST_EVENT_FLUSH_START && type != GST_EVENT_FLUSH_STOP && type != GST_EVENT_GAP)
        OMBRIK_LOG(Warning, "Event %s is not sticky! Passing anyway.", GST_EVENT_TYPE_NAME(event));
    return GST_PAD_PROBE_PASS;
}

void Decoder::checkStartWithSeek()
{
    // The position is reset to -1 when the seek goes out, so calls from later probes end here.
    if (initialSeekPosition == -1 || !noMorePadsReceived)
        return;
    for (const PadState& state : padStates)
    {
        // One pad without caps or segment postpones the seek for all of them.
        if (!state.capsReceived || !state.segmentReceived || state.seekSent)
            return;
    }
    for (PadState& state : padStates)
    {
        // Switches all pads to the phase after the seek before anything is sent, so the segment
        // noted so far cannot be taken for the new one.
        state.seekSent = 1;
        state.segmentReceived = 0;
    }
    // This runs on a streaming thread, inside a probe and under the lock. A flushing seek has to
    // wait for the streaming threads, so it is sent from the run loop.
    Foundation::RunLoop::instance().post(Foundation::Callback<void>(this, &Decoder::sendSeekEventDelayed,
                                                                    Foundation::ReferenceOwnershipPolicy<Decoder>(),
                                                                    Foundation::ReferenceOwnershipPolicy<Decoder>()));
}

void Decoder::sendSeekEventDelayed()
{
    guarded("the initial seek", 0, [&] {
        std::int64_t position = 0;
        {
            ScopedLock guard(sharedLock());
            // The owner has let go: its pipeline, and the decodebin pads in padStates, may
            // be gone already.
            if (!delegate)
                return 0;
            // Taken over under the lock and sent without it, because the probes need the lock
            // while the flush runs. With _seekInProgress set, a seek requested now is scheduled
            // instead of started.
            position = initialSeekPosition;
            initialSeekPosition = -1;
            _seekInProgress = true;
            seekPosition = position;
        }
        if (!sendSeekEvent(position))
        {
            OMBRIK_LOG(Warning, "Seeking failed.");
            ScopedLock guard(sharedLock());
            seekRefused(true);
        }
        return 0;
    });
}

bool Decoder::checkInitialSeekDone(PadState* current)
{
    OMBRIK_LOG(Debug, "Initial Seek Done %p", static_cast<void*>(this));
    for (const PadState& state : padStates)
    {
        // The new segment has to be on all pads; the pads that have theirs wait in their probes.
        if (!state.seekSent || !state.segmentReceived)
            return false;
    }
    // The caller's own probe goes with its answer.
    for (PadState& state : padStates)
    {
        if (state.blockingProbe && &state != current)
            gst_pad_remove_probe(state.outputPad, state.blockingProbe);
        state.blockingProbe = 0;
    }
    // The finish is left to the run loop, so the owner's noMorePads is not called from inside the
    // probe.
    Foundation::RunLoop::instance().post(Foundation::Callback<void>(this, &Decoder::initialSeekDone,
                                                                    Foundation::ReferenceOwnershipPolicy<Decoder>(),
                                                                    Foundation::ReferenceOwnershipPolicy<Decoder>()));
    return true;
}

void Decoder::initialSeekDone()
{
    guarded("the end of the initial seek", 0, [&] {
        ScopedLock guard(sharedLock());
        seekFinished();
        if (delegate)
            delegate->noMorePads();
        return 0;
    });
}

// Seeks of a running pipeline

int Decoder::seek(std::int64_t position)
{
    // Raises negative positions to 0 before the unsigned conversion, as setInitialSeekPosition
    // does.
    return doSeek(adjustPosition(static_cast<std::uint64_t>(position < 0 ? 0 : position)));
}

int Decoder::doSeek(std::int64_t position)
{
    // Returns 0 when the seek went out or there was nothing to seek, 1 when it was refused and 2
    // when it waits for the one in progress. The position is already adjusted.
    const TimeParts time(position);
    OMBRIK_LOG(Info, "Decoder::doSeek(%u:%02u:%02u.%09u)", time.hours, time.minutes, time.seconds, time.nanoseconds);
    {
        ScopedLock guard(sharedLock());
        if (_seekInProgress)
        {
            OMBRIK_LOG(Debug, "Seek in progress, scheduling after current seek finishes");
            // Only the latest request is kept: if 10, 20 and 30 s are asked for during a seek,
            // just 30 s runs afterwards.
            scheduledSeekPosition = position;
            return 2;
        }
        seekPosition = position;
        _seekInProgress = true;
        const auto blocking = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                           GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
        for (PadState& state : padStates)
        {
            // Marks from an earlier seek would make the first probe believe that the new position
            // had already arrived.
            state.seenEventSeqnums->clear();
            state.segmentReceived = 0;
            state.readyToDisconnect = 0;
            state.flushStopReceived = 0;
            // The lock covers both adding the probe and storing its identifier. A probe that fires
            // at once waits in seekPadProbe1 and then finds the identifier set.
            state.blockingProbe = gst_pad_add_probe(state.sourcePad, blocking, seekProbe1, this, nullptr);
            OMBRIK_LOG(Debug, "Added pad probe to %s (%p, stream: %s, %s)", padName(state.sourcePad).c_str(),
                       static_cast<void*>(state.sourcePad), getPadStreamName(state.sourcePad).c_str(),
                       describePadCaps(state.sourcePad).c_str());
        }
    }
    // Sent after the lock is released: the flush makes the probes run on other threads, and they
    // need it.
    if (sendSeekEvent(position))
        return 0;
    OMBRIK_LOG(Warning, "Seeking failed.");
    ScopedLock guard(sharedLock());
    seekRefused(false);
    return 1;
}

void Decoder::stopSeeking()
{
    // Sending holds the same mutex, so this waits for a seek that is just going out; afterwards no
    // further one is sent.
    std::lock_guard<std::recursive_mutex> sending(seekSending);
    seekingStopped = true;
}

bool Decoder::sendSeekEvent(std::int64_t position)
{
    // Taken before the owner's lock. A caller must therefore not hold that lock, or two threads
    // could wait for each other.
    std::lock_guard<std::recursive_mutex> sending(seekSending);
    if (seekingStopped)
    {
        OMBRIK_LOG(Debug, "The pipeline stops; no seek (decoder %p)", static_cast<void*>(this));
        // Answers true because false means a refused seek, for which the callers post an error.
        return true;
    }
    GstPad* pad = nullptr;
    {
        ScopedLock guard(sharedLock());
        if (padStates.isEmpty() || !delegate)
            return true;
        // The reference keeps the pad alive once the lock is gone. One event through the first pad
        // is sent for all streams, and the probes then expect the flush and the segment on each
        // pad.
        pad = GST_PAD(gst_object_ref(padStates->front().sourcePad));
    }
    // GStreamer ignores SNAP flags without KEY_UNIT, with a warning, so accurate seeks go without.
    const auto flags = static_cast<GstSeekFlags>(
        GST_SEEK_FLAG_FLUSH | (accurateSeek ? GST_SEEK_FLAG_ACCURATE : GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE));
    // An absolute position at normal speed, with the stop left as it is. Without accurateSeek the
    // source goes to the key frame at or before the position, so playback may begin somewhat
    // earlier than asked.
    GstEvent* event = gst_event_new_seek(1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, position, GST_SEEK_TYPE_NONE, -1);
    OMBRIK_LOG(Debug, "Sending seek event to %s (%p) (decoder %p)", padName(pad).c_str(), static_cast<void*>(pad),
               static_cast<void*>(this));
    const bool sent = gst_pad_send_event(pad, event);
    OMBRIK_LOG(Debug, "Seek event to %s (%p) sent (decoder %p)", padName(pad).c_str(), static_cast<void*>(pad),
               static_cast<void*>(this));
    gst_object_unref(pad);
    return sent;
}

void Decoder::seekRefused(bool initial)
{
    if (!initial)
    {
        for (PadState& state : padStates)
        {
            // No new segment will come to lift these probes, neither those of this seek nor those
            // that the previous one left for it, so they are removed here.
            if (state.blockingProbe)
                gst_pad_remove_probe(state.sourcePad, state.blockingProbe);
            state.blockingProbe = 0;
            if (state.pendingSeekProbe)
                gst_pad_remove_probe(state.firstSkipSrcPad, state.pendingSeekProbe);
            state.pendingSeekProbe = 0;
        }
    }
    // A refused seek ends the transcode: the owner stops on the error.
    scheduledSeekPosition = -1;
    // The scheduled position was cleared just above, so this only ends the seek and starts no
    // other.
    seekFinished();
    postError(g_error_new(decoderDomain(), 0, "Seeking failed."));
}

GstPadProbeReturn Decoder::seekProbe1(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    return decoder->guarded("the seek probe", GST_PAD_PROBE_DROP, [&] { return decoder->seekPadProbe1(pad, info); });
}

GstPadProbeReturn Decoder::seekProbe2(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    auto* decoder = static_cast<Decoder*>(self);
    return decoder->guarded("the seek probe", GST_PAD_PROBE_DROP, [&] { return decoder->seekPadProbe2(pad, info); });
}

GstPadProbeReturn Decoder::seekPadProbe1(GstPad* pad, GstPadProbeInfo* info)
{
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BLOCK))
        return GST_PAD_PROBE_OK;
    ScopedLock guard(sharedLock());
    PadState* state = stateForPad(pad);
    // Without an identifier this stage is over: seekContinue1 has moved it on, or the seek was
    // refused. OK holds the item until the probe itself goes.
    if (!state || !state->blockingProbe)
        return GST_PAD_PROBE_OK;
    // Flush-stop and segment are through, so this item is the first of the new position. It is
    // held while the other pads catch up.
    if (state->flushStopReceived && state->segmentReceived)
    {
        state->readyToDisconnect = 1;
        OMBRIK_LOG(Debug, "Decoder::seekPadProbe1 for pad %s (%p) - calling seekContinue", padName(pad).c_str(), static_cast<void*>(pad));
        seekContinue1();
        OMBRIK_LOG(Debug, "Decoder::seekPadProbe1 for pad %s (%p) - returning PROBE_OK (%i)", padName(pad).c_str(),
                   static_cast<void*>(pad), static_cast<int>(GST_PAD_PROBE_OK));
        return GST_PAD_PROBE_OK;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (firstSighting(*state, event))
            OMBRIK_LOG(Debug, "Decoder::seekPadProbe1 for pad %s (%p) with downstream event %s", padName(pad).c_str(),
                       static_cast<void*>(pad), GST_EVENT_TYPE_NAME(event));
        switch (GST_EVENT_TYPE(event))
        {
        case GST_EVENT_SEGMENT:
            state->segmentReceived = 1;
            // A probe left between the bufferskip elements by the previous seek would hold this
            // segment back, so it goes before the segment passes.
            if (state->pendingSeekProbe)
                gst_pad_remove_probe(state->firstSkipSrcPad, state->pendingSeekProbe);
            state->pendingSeekProbe = 0;
            OMBRIK_LOG(Debug, "Decoder::seekPadProbe1 for pad %s (%p) - received segment event, passing", padName(pad).c_str(),
                       static_cast<void*>(pad));
            return GST_PAD_PROBE_PASS;
        case GST_EVENT_EOS:
            // A seek to the end may bring no further data. End of stream then makes the pad ready,
            // or the other pads would wait for it without end.
            state->readyToDisconnect = 1;
            if (state->pendingSeekProbe)
                gst_pad_remove_probe(state->firstSkipSrcPad, state->pendingSeekProbe);
            state->pendingSeekProbe = 0;
            OMBRIK_LOG(Debug, "Decoder::seekPadProbe1 for pad %s (%p) - calling seekContinue after EOS", padName(pad).c_str(),
                       static_cast<void*>(pad));
            seekContinue1();
            return GST_PAD_PROBE_OK;
        default:
            OMBRIK_LOG(Debug, "Decoder::seekPadProbe1 for pad %s (%p) - dropping event %s", padName(pad).c_str(),
                       static_cast<void*>(pad), GST_EVENT_TYPE_NAME(event));
            // Until the new position is reached, other events are thrown away like the old
            // buffers.
            return GST_PAD_PROBE_DROP;
        }
    }
    OMBRIK_LOG(Debug, "Decoder::seekPadProbe1 for pad %s (%p) - dropping %i", padName(pad).c_str(), static_cast<void*>(pad),
               static_cast<int>(GST_PAD_PROBE_INFO_TYPE(info)));
    return GST_PAD_PROBE_DROP;
}

void Decoder::seekContinue1()
{
    for (const PadState& state : padStates)
    {
        // Each pad that becomes ready calls this; the last one finds them all ready and does the
        // work.
        if (!state.readyToDisconnect)
        {
            OMBRIK_LOG(Debug, "Decoder::seekContinue1 - pad %s (%p) can not be disconnected yet.", padName(state.sourcePad).c_str(),
                       static_cast<void*>(state.sourcePad));
            return;
        }
    }
    OMBRIK_LOG(Debug, "Decoder::seekContinue1 - unlinking");
    for (PadState& state : padStates)
    {
        // A pad that the owner did not link has no peer and is passed over. gst_pad_get_peer
        // returns a reference, released after the unlinking.
        if (GstPad* peer = gst_pad_get_peer(state.outputPad))
        {
            gst_pad_unlink(state.outputPad, peer);
            gst_object_unref(peer);
        }
        // The identifier moves to the other field: seekPadProbe1 then just holds whatever reaches
        // it, while the probe can still be removed below.
        state.seekProbe = state.blockingProbe;
        state.blockingProbe = 0;
    }
    OMBRIK_LOG(Debug, "Decoder::seekContinue1 - calling removeElementsCallback");
    // Comes after the unlinking, so the owner takes apart elements that no longer receive data,
    // and before the second probes ask it for new ones.
    if (delegate)
        delegate->removeElements();
    OMBRIK_LOG(Debug, "Decoder::seekContinue1 - calling removeElementsCallback done");
    // The field is used again in the second stage, where it means that something has reached the
    // second probe.
    for (PadState& state : padStates)
        state.segmentReceived = 0;
    const auto blocking = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    for (PadState& state : padStates)
    {
        OMBRIK_LOG(Debug, "Decoder::seekContinue1 - adding probe to %p", static_cast<void*>(state.firstSkipSrcPad));
        const gulong first = state.seekProbe;
        // The second probe is in place before the first is removed. What was held at the source
        // pad then moves on to the next block and cannot run out of the unlinked output pad.
        state.seekProbe = gst_pad_add_probe(state.firstSkipSrcPad, blocking, seekProbe2, this, nullptr);
        if (first)
            gst_pad_remove_probe(state.sourcePad, first);
    }
}

GstPadProbeReturn Decoder::seekPadProbe2(GstPad* pad, GstPadProbeInfo* info)
{
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BLOCK))
        return GST_PAD_PROBE_OK;
    ScopedLock guard(sharedLock());
    PadState* state = stateForPad(pad);
    // An identifier of 0 means that the second stage has ended for this pad.
    if (!state || !state->seekProbe)
        return GST_PAD_PROBE_OK;
    GstPadProbeReturn answer = GST_PAD_PROBE_OK;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (firstSighting(*state, event))
            OMBRIK_LOG(Debug, "Decoder::seekPadProbe2 for pad %s (%p) - %s event (seq %i)", padName(pad).c_str(),
                       static_cast<void*>(pad), GST_EVENT_TYPE_NAME(event), static_cast<int>(GST_EVENT_SEQNUM(event)));
        // Sticky events pass, because caps and segment have to go ahead of the data; buffers and
        // other events stay blocked.
        if (GST_EVENT_IS_STICKY(event))
            answer = GST_PAD_PROBE_PASS;
    }
    else
    {
        OMBRIK_LOG(Debug, "Decoder::seekPadProbe2 for pad %s (%p) - buffer", padName(pad).c_str(), static_cast<void*>(pad));
    }
    state->segmentReceived = 1;
    // Several items can pass here before all pads are ready. Testing the link keeps the owner from
    // being given a pad that it has already linked.
    if (!gst_pad_is_linked(state->outputPad))
    {
        OMBRIK_LOG(Debug, "Decoder::seekPadProbe2 for pad %p - calling padAddedCallback", static_cast<void*>(pad));
        if (delegate)
            delegate->padAdded(state->outputPad, state->branch);
    }
    for (const PadState& other : padStates)
    {
        // Pads wait for each other here as well: noMorePads is called only when each has been
        // handed over.
        if (!other.segmentReceived)
        {
            OMBRIK_LOG(Debug, "Decoder::seekPadProbe2 for pad %p - pad %p haven't received seekPadProbe2 yet", static_cast<void*>(pad),
                       static_cast<void*>(other.outputPad));
            return answer;
        }
    }
    OMBRIK_LOG(Debug, "Decoder::seekPadProbe2 for pad %p - calling noMorePadsCallback", static_cast<void*>(pad));
    if (delegate)
        delegate->noMorePads();
    if (scheduledSeekPosition == -1)
    {
        for (PadState& other : padStates)
        {
            OMBRIK_LOG(Debug, "Decoder::seekPadProbe2 for pad %p - removing probe from pad %p", static_cast<void*>(pad),
                       static_cast<void*>(other.outputPad));
            // The blocks are lifted after noMorePads, when the owner's new elements are complete.
            if (other.seekProbe)
                gst_pad_remove_probe(other.firstSkipSrcPad, other.seekProbe);
            other.seekProbe = 0;
        }
    }
    else
    {
        // The pads stay blocked for the scheduled seek, whose first probes take these away.
        for (PadState& other : padStates)
        {
            // Moving the identifier makes seekPadProbe2 hold what arrives. seekPadProbe1 of the
            // next seek removes the probe at its segment or end of stream, and seekRefused does so
            // if that seek fails.
            other.pendingSeekProbe = other.seekProbe;
            other.seekProbe = 0;
        }
    }
    seekFinished();
    return answer;
}

void Decoder::seekFinished()
{
    // The caller holds the owner's lock.
    if (scheduledSeekPosition == -1)
    {
        OMBRIK_LOG(Debug, "Decoder::seekFinished %p", static_cast<void*>(this));
        _seekInProgress = false;
        return;
    }
    OMBRIK_LOG(Debug, "Decoder::seekFinished - Another seek was requested in the meanwhile - scheduling timeout %p",
               static_cast<void*>(this));
    // Off the streaming thread, on an executor thread: a GLib timeout would wait for a main
    // loop that no longer runs at shut-down, and keep the decoder and its pipeline for ever.
    retain();
    // The reference taken above is given back in runScheduledSeek. _seekInProgress stays true
    // until then, so another request in between only replaces the scheduled position.
    Foundation::AsyncExecutor::runDetached(this, &Decoder::runScheduledSeek);
}

void Decoder::runScheduledSeek()
{
    guarded("the scheduled seek", 0, [&] {
        seekNextTimeout();
        return 0;
    });
    // Outside the guarded part, so it is reached after an exception too. It may be the last
    // reference, so nothing may touch the decoder after it.
    release();
}

void Decoder::seekNextTimeout()
{
    std::int64_t position = -1;
    {
        ScopedLock guard(sharedLock());
        // Without a delegate the owner has let go, and the scheduled seek is dropped.
        position = delegate ? scheduledSeekPosition : -1;
        scheduledSeekPosition = -1;
        // Cleared before doSeek, which would otherwise only schedule the position again.
        _seekInProgress = false;
        OMBRIK_LOG(Debug, "Decoder::seekNextTimeout - setting _seekInProgress to false");
    }
    if (position != -1)
    {
        OMBRIK_LOG(Debug, "Decoder::seekNextTimeout - doing scheduled seek");
        // Calls doSeek instead of seek, because the stored position already has the start offset
        // taken off. The lock is released by now, as sending the event requires.
        doSeek(position);
    }
}

} // namespace Ombrik::Talveen::Transcoding
