/*
 * Turns decoded raw video into H.264 by appending elements one after the other, with the source
 * pad's current caps, the options and the branch's profile deciding which stages are needed. The
 * encoder is created early but appended after the raw-video stages, once its settings are
 * complete. For a segmented live topology two pad probes on the encoder share one state: the
 * output probe measures the reordering delay and the input probe uses it to place key frame
 * requests. Subtitle renderers are linked in afterwards, at the scaler or the encoder entry that
 * the constructor noted.
 */
#include "Server/Transcoding/VideoSegment.h"

#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/SubtitleSegments.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/VideoEncoderSettings.h"

#include <Poco/Exception.h>

#include <gst/video/video.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace Ombrik::Talveen::Transcoding {

namespace {

// Lets a frame rate above 30 through the videorate only by dropping frames. Stays installed and
// passes everything.
GstPadProbeReturn limitFrameRate(GstPad*, GstPadProbeInfo* info, gpointer videorate)
{
    // The probe is installed for all downstream data, so buffers pass here too. The event may only
    // be read from the info once the type says it is one.
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM))
        return GST_PAD_PROBE_OK;
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    // The parsed caps stay owned by the event, so nothing is released here.
    gst_event_parse_caps(event, &caps);
    const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int numerator = 0;
    int denominator = 0;
    // The comparison is strict: 30/1 and 30000/1001 leave the videorate as it is, while 50/1 or
    // 60/1 switch on drop-only, after which it no longer repeats frames to fill gaps. The
    // denominator is tested first to keep the division defined.
    if (structure && gst_structure_get_fraction(structure, "framerate", &numerator, &denominator) && denominator > 0 &&
        static_cast<float>(numerator) / static_cast<float>(denominator) > 30.0f)
        g_object_set(videorate, "drop-only", TRUE, nullptr);
    return GST_PAD_PROBE_OK;
}

bool isLive(const Foundation::AutoPtr<Topology::Branch>& branch)
{
    // A branch whose stream or topology is gone counts as not live.
    Foundation::AutoPtr<Topology::Stream> stream = branch->getStream();
    Foundation::AutoPtr<Topology> topology = stream ? stream->getTopology() : nullptr;
    return topology && dynamic_cast<LiveTopology*>(topology.get());
}

// The segment duration of a segmented live topology in nanoseconds; 0 for any other.
GstClockTime segmentDurationOf(const Foundation::AutoPtr<Topology::Branch>& branch)
{
    Foundation::AutoPtr<Topology::Stream> stream = branch->getStream();
    Foundation::AutoPtr<Topology> topology = stream ? stream->getTopology() : nullptr;
    auto* live = topology ? dynamic_cast<LiveTopology*>(topology.get()) : nullptr;
    // Zero makes the constructor install no key frame probes, which also keeps a zero duration out
    // of the division in forceKeyFrameAtBoundaries.
    if (!live || live->getType() != LiveTopology::eRegular || live->getSegmentDuration() <= 0)
        return 0;
    return static_cast<GstClockTime>(live->getSegmentDuration() * GST_SECOND);
}

// Asks the encoder for a key frame at the first frame of every segment, so that each segment
// decodes on its own. The muxed output is cut by decoding time, which runs behind the
// presentation time of a key frame by the encoder's reordering delay (read off the key frames
// it put out): the frame to make a key frame is the first whose presentation time minus that
// delay lies in the next segment. Runs on the encoder's input before the frame reaches the
// encoder, which takes the request first.
struct KeyFrameBoundaries
{
    KeyFrameBoundaries(GstElement* encoder, GstClockTime segmentDuration)
        : encoder(encoder), segmentDuration(segmentDuration)
    {
    }
    GstElement* const encoder; // not owned: the probes live on the encoder's own pads
    const GstClockTime segmentDuration;
    // Written on the encoder's output side and read on its input side, which can be different
    // threads, hence atomic. It stays 0 until a key frame shown later than it is decoded has come
    // out.
    std::atomic<GstClockTime> decodeDelay{0};
    // Streaming thread of the input only.
    std::int64_t lastIndex = -1;
};
using SharedBoundaries = std::shared_ptr<KeyFrameBoundaries>;

// Runs when a probe goes away and deletes that probe's own shared pointer. The state itself goes
// with the last pointer to it.
void releaseBoundaries(gpointer data)
{
    delete static_cast<SharedBoundaries*>(data);
}

GstPadProbeReturn measureDecodeDelay(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    KeyFrameBoundaries& boundaries = **static_cast<SharedBoundaries*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Key frames are the buffers without the delta flag. One shown at 10.08 s and decoded at 10.00
    // s sets the delay to 80 ms. Asking for a greater presentation time also keeps the unsigned
    // subtraction from wrapping.
    if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) && GST_BUFFER_PTS_IS_VALID(buffer) &&
        GST_BUFFER_DTS_IS_VALID(buffer) && GST_BUFFER_PTS(buffer) > GST_BUFFER_DTS(buffer))
        boundaries.decodeDelay = GST_BUFFER_PTS(buffer) - GST_BUFFER_DTS(buffer);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn forceKeyFrameAtBoundaries(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    KeyFrameBoundaries& boundaries = **static_cast<SharedBoundaries*>(data);
    // Frames after a flush may come from another position, so FLUSH_STOP forgets the index. The
    // next frame then sets a new starting point instead of being compared with the one before the
    // seek.
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP)
            boundaries.lastIndex = -1;
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    // A buffer timestamp can only be placed in time through the segment in force. The event is a
    // reference of ours and the parsed segment points into it, so it is released only after both
    // conversions.
    GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!segmentEvent)
        return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    GstClockTime streamTime = GST_CLOCK_TIME_NONE;
    GstClockTime runningTime = GST_CLOCK_TIME_NONE;
    if (segment->format == GST_FORMAT_TIME) {
        // Stream time tells which output segment the frame belongs to; running time is what the
        // force-key-unit event carries. They differ after a seek, so one cannot stand in for the
        // other.
        streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        runningTime = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    }
    gst_event_unref(segmentEvent);
    if (!GST_CLOCK_TIME_IS_VALID(streamTime) || !GST_CLOCK_TIME_IS_VALID(runningTime))
        return GST_PAD_PROBE_OK;
    const GstClockTime delay = boundaries.decodeDelay;
    // Example with 4 s segments and a delay of 80 ms: a frame at 4.04 s counts as 3.96 s and gives
    // index 0, a frame at 4.08 s counts as 4.00 s and gives index 1, so the request is made there.
    // Times smaller than the delay are held at 0, because the subtraction is unsigned.
    const GstClockTime decodingTime = streamTime > delay ? streamTime - delay : 0;
    const auto index = static_cast<std::int64_t>(decodingTime / boundaries.segmentDuration);
    // The first frame after the start or a flush only records its index and asks for nothing.
    const bool boundary = boundaries.lastIndex != -1 && index > boundaries.lastIndex;
    // Between flushes the index does not go back. If the measured delay grows just after a
    // boundary, the decoding time can fall into the former segment again, and the same boundary
    // would otherwise be asked for twice.
    if (index > boundaries.lastIndex || boundaries.lastIndex == -1)
        boundaries.lastIndex = index;
    if (boundary) {
        if (GstPad* output = gst_element_get_static_pad(boundaries.encoder, "src")) {
            // Upstream events enter an element through its source pad, so the request goes to the
            // encoder's output although this runs on its input. The call consumes the event. TRUE
            // asks for the stream headers along with the key frame.
            gst_pad_send_event(output, gst_video_event_new_upstream_force_key_unit(runningTime, TRUE, 0));
            gst_object_unref(output);
        }
    }
    return GST_PAD_PROBE_OK;
}

void forceKeyFramesAtSegmentBoundaries(GstElement* encoder, GstClockTime segmentDuration)
{
    GstPad* input = gst_element_get_static_pad(encoder, "sink");
    GstPad* output = gst_element_get_static_pad(encoder, "src");
    if (input && output) {
        const SharedBoundaries boundaries = std::make_shared<KeyFrameBoundaries>(encoder, segmentDuration);
        // Each probe gets its own heap copy of the shared pointer, so the probes can be removed in
        // either order.
        gst_pad_add_probe(output, GST_PAD_PROBE_TYPE_BUFFER, measureDecodeDelay, new SharedBoundaries(boundaries),
                          releaseBoundaries);
        // Flush events have to be asked for by their own flag. With the buffer flag alone
        // lastIndex would survive a seek.
        gst_pad_add_probe(input, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          forceKeyFrameAtBoundaries, new SharedBoundaries(boundaries), releaseBoundaries);
    }
    for (GstPad* pad : {input, output})
        if (pad)
            gst_object_unref(pad);
}

} // namespace

VideoSegment::VideoSegment(GstBin* parent, GstPad* sourcePad, const Foundation::AutoPtr<Topology::Branch>& branch,
                           const BaseGstTranscoder::Options& options)
    : BranchPipelineSegment(parent, sourcePad, branch)
{
    if (!branch || !branch->getStream())
        throw Poco::NullPointerException("VideoSegment: no branch or stream");
    Foundation::AutoPtr<VideoTranscodingProfile> profile = branch->getProfile().cast<VideoTranscodingProfile>();
    if (!profile)
        throw Poco::NullPointerException("VideoSegment: not a video transcoding profile");

    appendPixelAspectStage(options);

    appendElement(createRequiredElement("yv12converter"));

    GstElement* encoder = nullptr;
    bool hardware = false;
    // Only asked for when the hardware check found an encoder: an element that cannot be had
    // fails in its constructor, which GLib reports as a critical.
    if (TranscodingPreferences::instance().value(TranscodingPreferences::kEnableHardwareAcceleratedDecoding).boolValue() &&
        CodecUtil::instance().hardwareAcceleratedTranscodingAvailable())
    {
        // The factory can still be missing here; the result is then null and "vorkast" takes over
        // below.
        encoder = gst_element_factory_make("qsvenc_h264_hw", nullptr);
        hardware = encoder != nullptr;
    }
    if (!encoder)
        encoder = createRequiredElement("vorkast");
    // Owned by us until it is appended, so that a failure below does not leak it.
    gst_object_ref_sink(encoder);
    encoderEntry = encoder;
    bool encoderAppended = false;

    try
    {
        appendElement(createRequiredElement("videoconvert"));

        // Null while the source pad has no negotiated caps. The rate then stays at -1/-1 and the
        // size at 0, and the chain is built by the rules for an unknown rate.
        GstCaps* caps = gst_pad_get_current_caps(sourcePad);
        const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        int rateNumerator = -1;
        int rateDenominator = -1;
        int width = 0;
        int height = 0;
        if (structure)
        {
            if (!gst_structure_get_fraction(structure, "framerate", &rateNumerator, &rateDenominator))
                rateNumerator = rateDenominator = -1;
            gst_structure_get_int(structure, "width", &width);
            gst_structure_get_int(structure, "height", &height);
        }
        VideoEncoderSettings settings(caps, profile, isLive(branch), hardware);
        if (caps)
            gst_caps_unref(caps);
        GstCaps* scaleCaps = settings.getScaleCaps();
        // A variable rate, which GStreamer writes as 0/1, counts as unknown just like a missing
        // one. Neither deinterlacing nor inverse telecine is added then, whatever the mode asks
        // for.
        const bool rateKnown = rateNumerator > 0 && rateDenominator > 0;

        if (rateKnown && (options.deinterlaceMode == 1 || options.deinterlaceMode == 2))
        {
            GstElement* deinterlace = createRequiredElement("deinterlace");
            GstCaps* formats = gst_caps_from_string("video/x-raw,format={YUY2,YV12,I420}");
            appendCapsFilter(deinterlace, formats);
            gst_caps_unref(formats);
            gst_util_set_object_arg(G_OBJECT(deinterlace), "method", "linear");
            // Top fields only keeps the frame rate; both fields are kept only for a picture
            // that is neither scaled nor large.
            if (scaleCaps || (static_cast<long long>(width) * height > 414720 && !hardware))
                g_object_set(deinterlace, "fields", 1, nullptr);
            // Mode 2 treats the frames as interlaced with the top field first, whatever the caps
            // say; mode 1 leaves both properties at their defaults.
            if (options.deinterlaceMode == 2)
                g_object_set(deinterlace, "mode", 1, "tff", 1, nullptr);
        }
        else if (rateKnown && options.deinterlaceMode == 3)
        {
            appendElement(createRequiredElement("ivtc"));
        }

        // One of three elements follows: a videorate with fixed caps when the settings demand a
        // rate, a videorate steered by limitFrameRate when the source rate is merely known, or a
        // bufferskip when it is unknown.
        if (GstCaps* rateCaps = settings.getFrameRateCaps(rateNumerator, rateDenominator))
        {
            appendCapsFilter(createRequiredElement("videorate"), rateCaps);
            OMBRIK_LOG(Info, "Forcing framerate to %s", describeCaps(rateCaps).c_str());
            gst_caps_unref(rateCaps);
        }
        else if (rateKnown)
        {
            GstElement* videorate = createRequiredElement("videorate");
            appendElement(videorate);
            GstPad* pad = gst_element_get_static_pad(videorate, "sink");
            // The probe may hold the plain videorate pointer, since the pad it sits on belongs to
            // that element.
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, limitFrameRate, videorate, nullptr);
            gst_object_unref(pad);
        }
        else
        {
            GstElement* align = createRequiredElement("bufferskip");
            appendElement(align);
            g_object_set(align, "align-first-buffer", TRUE, nullptr);
        }

        if (scaleCaps)
        {
            GstElement* videoscale = createRequiredElement("videoscale");
            appendCapsFilter(videoscale, scaleCaps);
            // Kept as the insertion point for subtitles drawn at source size. It stays null when
            // nothing is scaled.
            scaler = videoscale;
            g_object_set(videoscale, "add-borders", FALSE, nullptr);
            OMBRIK_LOG(Info, "Rescaling video to %s", describeCaps(scaleCaps).c_str());
            gst_caps_unref(scaleCaps);
        }

        caps = gst_pad_get_current_caps(sourcePad);
        // The first caps reference was released above and the old structure pointed into it, so
        // both are fetched again.
        structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        const char* interlaceMode = structure ? gst_structure_get_string(structure, "interlace-mode") : nullptr;
        // The entry is the element in front of which subtitles are drawn. Normally that is the
        // encoder; for mixed interlacing it is the bufferskip placed directly before it, so the
        // renderer never lands between the two.
        GstElement* entry = encoder;
        if (interlaceMode && std::strcmp(interlaceMode, "mixed") == 0)
        {
            entry = createRequiredElement("bufferskip");
            appendElement(entry);
            setFractionProperty(entry, "framerate-override", 0, 1);
        }
        if (caps)
            gst_caps_unref(caps);

        // The encoder is configured before it joins the running pipeline, while every
        // setting can still change.
        GstElementFactory* factory = gst_element_get_factory(encoder);
        // The element's real factory decides here, because the two encoders take their settings in
        // different forms: QuickSync as separate properties, the other as a single structure.
        const char* factoryName = factory ? GST_OBJECT_NAME(factory) : "";
        const bool quickSync = std::strcmp(factoryName, "qsvenc_h264_hw") == 0;
        if (quickSync)
        {
            GstStructure* quickSyncSettings = settings.getQuickSyncSettings();
            applyStructureAsProperties(quickSyncSettings, G_OBJECT(encoder));
            gst_structure_free(quickSyncSettings);
        }
        else
        {
            GstStructure* x264 = settings.getX264Settings();
            g_object_set(encoder, "settings", x264, nullptr);
            gst_structure_free(x264);
        }
        if (const GstClockTime segmentDuration = segmentDurationOf(branch))
            forceKeyFramesAtSegmentBoundaries(encoder, segmentDuration);
        appendElement(encoder);
        gst_object_unref(encoder); // the segment and the bin hold it now
        encoderAppended = true;
        encoderEntry = entry;
        if (quickSync)
        {
            // Appended after the encoder, so it becomes the end of the chain and the segment's
            // output comes from it.
            GstElement* postprocessor = createRequiredElement("h264postprocessor");
            appendElement(postprocessor);
            g_object_set(postprocessor, "no-queue", TRUE, nullptr);
        }
    }
    catch (...)
    {
        // Until the encoder is appended the reference taken above is still ours to give back.
        // Afterwards it has been released already, and a second release would take one that
        // belongs to another holder.
        if (!encoderAppended)
            gst_object_unref(encoder);
        // Both are borrowed pointers to elements that are about to be released, so they are
        // cleared first.
        encoderEntry = nullptr;
        scaler = nullptr;
        releaseElements();
        throw;
    }
}

VideoSegment::~VideoSegment() = default;

void VideoSegment::addSubtitleRenderSegment(const Foundation::AutoPtr<SubtitleRenderSegment>& renderSegment)
{
    if (!renderSegment)
        throw Poco::NullPointerException("VideoSegment::addSubtitleRenderSegment: no render segment");
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Subtitles drawn at source size have to go in before the picture is resized. Without a scaler
    // the source size is also the encoded size, and the encoder entry serves both kinds.
    GstElement* target = scaler && renderSegment->getRendersAtSourceSize() ? scaler : encoderEntry;
    if (!target)
        return;
    GstPad* targetSink = gst_element_get_static_pad(target, "sink");
    GstPad* upstream = targetSink ? gst_pad_get_peer(targetSink) : nullptr;
    GstPad* videoInput = renderSegment->getVideoInputPad();
    GstPad* output = renderSegment->getOutputPad();
    // On a second call for the same renderer the target's peer is already the renderer's output,
    // so nothing is relinked. An incomplete set of pads leaves the existing chain untouched.
    if (targetSink && upstream && videoInput && output && upstream != output)
    {
        // A pad has a single peer, so the old link must go before the renderer can be put between
        // its two ends.
        gst_pad_unlink(upstream, targetSink);
        linkPads(upstream, videoInput, true);
        linkPads(output, targetSink, true);
    }
    // All four pads are held as references, and the null ones are skipped, so this also cleans up
    // when nothing was inserted.
    for (GstPad* pad : {targetSink, upstream, videoInput, output})
    {
        if (pad)
            gst_object_unref(pad);
    }
}

} // namespace Ombrik::Talveen::Transcoding
