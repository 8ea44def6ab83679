/*
 * Packs WebVTT subtitles for delivery, either cut into documents of the live topology's segment
 * length or as one running text. The segmented muxer collects cues from an appsink and learns of
 * silent stretches through gap events; both move a clock forward, and writeSegments delivers a
 * document for each segment that the clock has passed. Cue list, segment index and clock belong
 * together, and the streaming callbacks touch them under the shared lock. The simple muxer keeps
 * no cues and delivers each sample as it arrives.
 */
#include "Server/Transcoding/WebVTTMuxerSegment.h"

#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::WebVTTMuxerSegment, "transcoding.muxer")

namespace Ombrik::Talveen::Transcoding {

namespace {

constexpr std::uint64_t kSecond = 1000000000ULL;

// The buffer's text up to its first zero byte, never past its mapped size.
std::string bufferText(const GstMapInfo& map)
{
    // The search ends at the mapped size, so text without a closing zero byte is taken whole.
    const auto* begin = reinterpret_cast<const char*>(map.data);
    return std::string(begin, std::find(begin, begin + map.size, '\0'));
}

void checkOneBranch(const Foundation::AutoPtr<Topology::Muxer>& muxer)
{
    if (muxer->getBranches()->size() != 1)
        throw Poco::IllegalStateException("WebVTT Muxer can only be applied to one branch!");
}

// The input: a capsfilter of "text/x-web-vtt", added to the segment.
GstElement* makeCapsFilter(BasePipelineSegment& segment)
{
    // May give null; callers test for it before linking or asking for pads.
    GstElement* filter = segment.createElement("capsfilter");
    if (filter)
    {
        GstCaps* caps = gst_caps_from_string("text/x-web-vtt");
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        segment.addElement(filter);
    }
    return filter;
}

} // namespace

WebVTTMuxerSegment::WebVTTMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                                       Foundation::WeakPtr<Transcoder::Delegate> delegate, const SharedLock& sharedLock,
                                       std::uint64_t initialSeekTime)
    : LiveMuxerSegment(parent, muxer, delegate, sharedLock, initialSeekTime)
{
    checkOneBranch(muxer);
    // Starts as a plain time segment, so conversions to stream time are defined before the first
    // SEGMENT event arrives.
    gst_segment_init(&segment, GST_FORMAT_TIME);
    Foundation::AutoPtr<LiveTopology> topology = muxer->getTopology().cast<LiveTopology>();
    if (!topology)
        throw Poco::NullPointerException("WebVTT muxer segment without live topology");
    segmentDuration = static_cast<std::uint64_t>(topology->getSegmentDuration() * 1e9);
    if (!GST_CLOCK_TIME_IS_VALID(initialSeekTime))
        throw Poco::IllegalStateException("Invalid initial seek time");
    // The duration is the divisor for the segment numbers here and in writeSegments, so zero has
    // to be refused before the next step.
    if (segmentDuration == 0)
        throw Poco::IllegalStateException("WebVTT Muxer needs a segment duration");
    // Writing starts one segment before the one holding the seek time. A seek to 12 s with 4 s
    // segments gives 3, lowered to 2; index 0 stays 0.
    segmentIndex = static_cast<std::int32_t>(std::floor(static_cast<double>(initialSeekTime) / segmentDuration));
    if (segmentIndex > 0)
        --segmentIndex;

    capsFilter = makeCapsFilter(*this);
    appsink = createElement("appsink");
    if (appsink)
    {
        // Subtitles can be far apart. Without async the pipeline need not wait for a first cue to
        // preroll, and without sync samples are taken on arrival instead of at their presentation
        // time.
        g_object_set(appsink, "async", FALSE, nullptr);
        g_object_set(appsink, "sync", FALSE, nullptr);
        addElement(appsink);
        if (capsFilter)
            linkElements(capsFilter, appsink, true);
        g_object_set(appsink, "emit-signals", TRUE, nullptr);
        // GStreamer calls this from C code, which an exception must not cross, so failures are
        // logged here. GST_FLOW_OK is returned even then, so a subtitle that could not be written
        // does not stop the stream.
        g_signal_connect(appsink, "new-sample", G_CALLBACK(+[](GstElement* sink, gpointer self) -> GstFlowReturn {
                             try
                             {
                                 return static_cast<WebVTTMuxerSegment*>(self)->newSample(sink);
                             }
                             catch (const std::exception& e)
                             {
                                 OMBRIK_LOG_TO(logger(), Error, nullptr, Logging::LoggingContext(), "Writing WebVTT failed: %s", e.what());
                             }
                             return GST_FLOW_OK;
                         }),
                         this);
        g_signal_connect(appsink, "eos", G_CALLBACK(+[](GstElement*, gpointer self) {
                             try
                             {
                                 static_cast<WebVTTMuxerSegment*>(self)->endOfStream();
                             }
                             catch (const std::exception& e)
                             {
                                 OMBRIK_LOG_TO(logger(), Error, nullptr, Logging::LoggingContext(), "Ending WebVTT failed: %s", e.what());
                             }
                         }),
                         this);
    }
    if (capsFilter)
    {
        // The new-sample signal reports buffers only. Gaps and segment changes are events, so they
        // are picked up by a probe just before the appsink.
        GstPad* src = gst_element_get_static_pad(capsFilter, "src");
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                          +[](GstPad*, GstPadProbeInfo* info, gpointer self) -> GstPadProbeReturn {
                              try
                              {
                                  return static_cast<WebVTTMuxerSegment*>(self)->eventProbe(info);
                              }
                              catch (const std::exception& e)
                              {
                                  OMBRIK_LOG_TO(logger(), Error, nullptr, Logging::LoggingContext(), "Writing WebVTT failed: %s", e.what());
                              }
                              return GST_PAD_PROBE_OK;
                          },
                          this, nullptr);
        gst_object_unref(src);
    }
}

WebVTTMuxerSegment::~WebVTTMuxerSegment() = default;

GstPad* WebVTTMuxerSegment::requestMuxerSinkPad(GstCaps*)
{
    // The pad comes with a reference that passes to the caller. The caps are ignored, because the
    // one branch allowed here has one fixed input.
    return capsFilter ? gst_element_get_static_pad(capsFilter, "sink") : nullptr;
}

GstPadProbeReturn WebVTTMuxerSegment::eventProbe(GstPadProbeInfo* info)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_GAP)
    {
        GstClockTime ts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
        gst_event_parse_gap(event, &ts, &duration);
        // A gap says that no cue comes for a while, so documents can be finished without waiting
        // for the next one. Gaps that begin before the segment are ignored.
        if (GST_CLOCK_TIME_IS_VALID(ts) && ts >= segment.start)
        {
            std::uint64_t st = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, ts);
            if (GST_CLOCK_TIME_IS_VALID(st) && sharedLock)
            {
                Poco::Mutex::ScopedLock guard(*sharedLock);
                // Time moves to the end of the gap. One at 8 s lasting 2 s gives 10 s, which
                // completes the 4 s segments 0 and 1; a gap without a duration counts from its
                // start.
                writeSegments(st + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : 0));
            }
        }
    }
    else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)
    {
        const GstSegment* received = nullptr;
        gst_event_parse_segment(event, &received);
        // Copied because the received segment belongs to the event, while later buffers and gaps
        // still have to be converted with it.
        gst_segment_copy_into(received, &segment);
    }
    return GST_PAD_PROBE_OK;
}

GstFlowReturn WebVTTMuxerSegment::newSample(GstElement* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
        return GST_FLOW_OK;
    reportTime(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
    {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    // The decoding time stands in when a buffer has no presentation time.
    GstClockTime t = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    std::uint64_t st = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, t);
    std::string text;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        // The text is copied out, since the mapped memory may not be used after the unmap and the
        // sample is released below.
        text = bufferText(map);
        gst_buffer_unmap(buffer, &map);
    }
    std::uint64_t duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
    gst_sample_unref(sample);
    if (!sharedLock)
        throw Poco::NullPointerException("Live muxer segment without shared lock");
    Poco::Mutex::ScopedLock guard(*sharedLock);
    // The cue goes in before the clock moves, so one that reaches back into a segment about to be
    // written is still included. A cue at 9 s completes the 4 s segments 0 and 1 and waits in the
    // list for segment 2.
    cues->push_back(Entry{st, duration, Foundation::String(text)});
    writeSegments(st);
    return GST_FLOW_OK;
}

void WebVTTMuxerSegment::endOfStream()
{
    if (!sharedLock)
        throw Poco::NullPointerException("Live muxer segment without shared lock");
    Poco::Mutex::ScopedLock guard(*sharedLock);
    // Without a known end the current segment's end is taken. Ten seconds more push the remaining
    // documents out: with 4 s segments and index 2 that is 12 + 10 = 22 s, so segments 2, 3 and 4
    // are written.
    std::uint64_t time = GST_CLOCK_TIME_IS_VALID(endTime) ? endTime : (segmentIndex + 1) * segmentDuration;
    writeSegments(time + 10 * kSecond);
    finished = true;
}

void WebVTTMuxerSegment::advanceTo(std::uint64_t time)
{
    // While cues may still arrive, the clock stays 5 s behind the given time; after the end of
    // stream it runs 10 s ahead. A time of 20 s thus becomes 15 s or 30 s. Times up to 5 s are
    // used as they are, since the subtraction is unsigned.
    std::uint64_t target = finished ? time + 10 * kSecond : time > 5 * kSecond ? time - 5 * kSecond : time;
    // Nothing is written while lastTime is not valid, so this call only carries on an output that
    // a cue, a gap or the end of stream has begun.
    if (!GST_CLOCK_TIME_IS_VALID(lastTime) || lastTime >= target)
        return;
    writeSegments(target);
}

void WebVTTMuxerSegment::writeSegments(std::uint64_t time)
{
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return;
    // The clock only moves forward. An equal time is let through and does nothing if its segments
    // are already out.
    if (GST_CLOCK_TIME_IS_VALID(lastTime) && lastTime > time)
        return;
    lastTime = time;
    // The number of the segment that holds the time; those before it are complete. With 4 s
    // segments 8 s gives 2, so 0 and 1 can go out.
    auto n = static_cast<std::int64_t>(std::floor(static_cast<double>(time) / static_cast<double>(segmentDuration)));
    Foundation::AutoPtr<LiveTopology> topology = muxer->getTopology().cast<LiveTopology>();
    std::int32_t segmentCount = 0;
    // Rounded up to count a short last segment: 10 s in 4 s pieces make 3. Without a topology or a
    // segment duration the count stays 0.
    if (topology && topology->getSegmentDuration() != 0)
        segmentCount = static_cast<std::int32_t>(std::ceil(static_cast<float>(topology->getDuration() / topology->getSegmentDuration())));
    while (segmentIndex < n)
    {
        std::uint64_t segmentEnd = (segmentIndex + 1) * segmentDuration;
        // The map ties local time 0 to a transport stream time. MPEG-TS counts in 90 kHz units, so
        // 324000000 is 3600 s.
        std::string document = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:324000000\n\n";
        Foundation::List<Entry> current = cues;
        Foundation::List<Entry> kept;
        for (const Entry& cue : current)
        {
            // Cues that reach the segment's end are carried over, so one from 7 s to 9 s appears
            // in the 4 s segments 1 and 2.
            if (cue.start + cue.duration >= segmentEnd)
                kept->push_back(cue);
        }
        // From the last segment on, a document without cues gets a single no-break space during
        // its final second. For a segment ending at 12 s that is 11 s to 12 s. With a count of 0
        // this applies to any segment without cues. The filler is not in the kept list, so it is
        // not carried over.
        if (segmentIndex >= segmentCount - 1 && current->empty())
            current->push_back(Entry{segmentEnd - kSecond, kSecond, Foundation::String("\n\xc2\xa0")});
        document += writeCues(current, segmentIndex, segmentDuration).str();
        StringData data(Foundation::String(document), segmentIndex);
        deliver(data);
        // List and index change only after delivery. If deliver throws, the next call that gets
        // past the clock check starts with the same segment.
        cues = kept;
        ++segmentIndex;
    }
}

Foundation::String WebVTTMuxerSegment::writeCues(const Foundation::List<Entry>& cues, std::int32_t index, std::uint64_t segmentDuration)
{
    // Cue times are used as they are within ten segments on either side of this one. For index 12
    // and 4 s segments that is 8 s to 92 s. The index is held at 0 before the unsigned conversion.
    const std::uint64_t low = static_cast<std::uint64_t>(std::max(index - 10, 0)) * segmentDuration;
    const std::uint64_t high = static_cast<std::uint64_t>(index + 11) * segmentDuration;
    const std::uint64_t segStart = static_cast<std::uint64_t>(index) * segmentDuration;
    const std::uint64_t segEnd = segStart + segmentDuration;
    std::set<std::uint64_t> boundSet;
    for (const Entry& cue : cues)
    {
        std::uint64_t end = cue.start + cue.duration;
        // A cue reaching outside that window is cut at this segment's own limits. With index 12
        // and 4 s segments, one from 0 s to 200 s contributes 48 s and 52 s.
        if (cue.start < low || end > high)
        {
            boundSet.insert(segStart);
            boundSet.insert(segEnd);
        }
        else
        {
            boundSet.insert(cue.start);
            boundSet.insert(end);
        }
    }
    // The set has sorted the times and dropped duplicates, so neighbours form intervals in which
    // the visible cues do not change. Cues at 1-5 s and 3-7 s give 1, 3, 5 and 7: the first cue
    // alone, both together, then the second alone.
    std::vector<std::uint64_t> bounds(boundSet.begin(), boundSet.end());
    std::string out;
    for (std::size_t j = 0; j + 1 < bounds.size() && bounds[j] <= segEnd; ++j)
    {
        std::string lastSettings;
        bool opened = false;
        for (const Entry& cue : cues)
        {
            // The cue must be visible at the start of the interval and begin before the segment's
            // end; later ones wait for their own document.
            if (!(cue.start <= bounds[j] && cue.start + cue.duration > bounds[j] && cue.start < segEnd))
                continue;
            const std::string& text = cue.text.str();
            // The first line of a cue holds its settings and the rest its text. Without a line
            // feed there is no text to show and the cue is left out.
            std::size_t feed = text.find('\n');
            if (feed == std::string::npos)
                continue;
            std::string settings = text.substr(0, feed);
            std::string payload = text.substr(feed + 1);
            // Visible cues with the same settings share one timing line. A change of settings
            // starts a new one for the same interval.
            if (!opened || settings != lastSettings)
            {
                out += formatTime(bounds[j]).str() + " --> " + formatTime(bounds[j + 1]).str() + " " + settings + "\n";
                opened = true;
                lastSettings = settings;
            }
            out += payload;
            if (payload.empty() || payload.back() != '\n')
                out += "\n";
        }
        // The blank line ends the cue block.
        out += "\n";
    }
    return Foundation::String(out);
}

Foundation::String WebVTTMuxerSegment::formatTime(std::uint64_t time)
{
    std::uint64_t ms = time / 1000000;
    unsigned hours = static_cast<unsigned>(ms / 3600000);
    unsigned minutes = static_cast<unsigned>(ms / 60000 % 60);
    unsigned seconds = static_cast<unsigned>(ms / 1000 % 60);
    unsigned millis = static_cast<unsigned>(ms % 1000);
    char text[32];
    // WebVTT lets the hours be left out: 62.5 s gives "01:02.500", while 3723.004 s gives
    // "01:02:03.004". Parts of a millisecond are cut off.
    if (hours)
        snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", hours, minutes, seconds, millis);
    else
        snprintf(text, sizeof text, "%02u:%02u.%03u", minutes, seconds, millis);
    return Foundation::String(text);
}

Foundation::Pick<Transcoder::Delegate::Data::Bytes> WebVTTMuxerSegment::StringData::getData(bool)
{
    // The bytes are built anew on each call; the flag makes no difference.
    Bytes bytes;
    bytes->assign(text.str().begin(), text.str().end());
    return Foundation::Pick<Bytes>(bytes);
}

SimpleWebVTTMuxerSegment::SimpleWebVTTMuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                                                   Foundation::WeakPtr<Transcoder::Delegate> delegate,
                                                   const SharedLock& sharedLock, std::uint64_t initialSeekTime)
    : LiveMuxerSegment(parent, muxer, delegate, sharedLock, initialSeekTime)
{
    checkOneBranch(muxer);
    capsFilter = makeCapsFilter(*this);
    appsink = createElement("appsink");
    setUpAppSink(appsink);
    if (capsFilter && appsink)
        linkElements(capsFilter, appsink, true);
}

SimpleWebVTTMuxerSegment::~SimpleWebVTTMuxerSegment() = default;

GstPad* SimpleWebVTTMuxerSegment::requestMuxerSinkPad(GstCaps*)
{
    return capsFilter ? gst_element_get_static_pad(capsFilter, "sink") : nullptr;
}

GstFlowReturn SimpleWebVTTMuxerSegment::newSample(GstElement* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
        return GST_FLOW_OK;
    reportTime(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    // Here the sample's own segment is used for the conversion, so no event probe is needed.
    const GstSegment* segment = gst_sample_get_segment(sample);
    GstMapInfo map;
    if (buffer && segment && gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        std::uint64_t start = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        // A buffer without a duration gives a cue that ends where it starts.
        std::uint64_t end = start + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
        // The counter goes up after each delivery, so the header stands before one sample only and
        // later ones continue the same text.
        std::string text = counter == 1 ? "WEBVTT\n\n" : "";
        // The buffer's first line follows the times on the same line and so serves as the cue
        // settings, the layout that writeCues also relies on.
        text += WebVTTMuxerSegment::formatTime(start).str() + " --> " + WebVTTMuxerSegment::formatTime(end).str() + " " +
                bufferText(map) + "\n\n";
        gst_buffer_unmap(buffer, &map);
        Transcoder::Delegate::Data::Bytes bytes;
        bytes->assign(text.begin(), text.end());
        SubtitleData data(bytes);
        deliver(data);
        ++counter;
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace Ombrik::Talveen::Transcoding
