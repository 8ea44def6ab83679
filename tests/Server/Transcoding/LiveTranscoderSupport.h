/*
 * Gives transcoder tests a delegate that records what it is told, a ready topology to transcode
 * and a small element that takes the place of one in the pipeline. Streaming threads write into
 * the recorder while the test reads from it, so its maps and lists share one mutex and readers get
 * copies or take the contents away. Give the recorder the same segment length as the topology, or
 * derived indexes will not match. GStreamer must be initialised before the element is registered,
 * and its scope must be alive when a pipeline is built.
 */
#pragma once

#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/Transcoder.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

namespace LiveTranscoderTests {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Transcoding::LiveTopology;
using Ombrik::Talveen::Transcoding::Topology;
using Ombrik::Talveen::Transcoding::Transcoder;

// What a segmenting state would be told: per playlist, every delivery with its segment index
// (the explicit one, else the stream time over the segment duration), the ends and errors.
class RecordingDelegate : public Transcoder::Delegate
{
public:
    // streamTime is in nanoseconds. index is -1 when a delivery had neither an explicit index nor
    // a valid time. The bytes are a copy and outlive the delivery.
    struct Piece
    {
        std::uint64_t streamTime;
        std::int32_t index;
        std::vector<unsigned char> bytes;
    };

    // Seconds become whole nanoseconds, 3.0 giving 3000000000. The result must be at least 1,
    // since newData divides by it.
    explicit RecordingDelegate(double segmentSeconds) : segmentDuration(static_cast<std::uint64_t>(segmentSeconds * 1e9)) {}

    void newData(const PlaylistSet& playlists, Data& data) override
    {
        // Runs before the lock is taken, so the hook may call count or take; with the
        // non-recursive mutex held that would deadlock. Reading the hook is unguarded, so set it
        // before data flows.
        if (onNewData)
            onNewData();
        const std::uint64_t time = data.getStreamTime();
        std::int32_t index = data.getSegmentIndex();
        // With segments of 3 seconds, a stream time of 7500000000 gives 7500000000 / 3000000000 =
        // 2, the third segment counted from 0.
        if (index == -1 && GST_CLOCK_TIME_IS_VALID(time))
            index = static_cast<std::int32_t>(time / segmentDuration);
        std::lock_guard<std::mutex> guard(mutex);
        // The first playlist stands for the whole set when segments are tracked. An empty set
        // stores no piece but still counts as a delivery.
        const std::string name = playlists->empty() ? std::string() : playlists->begin()->c_str();
        auto last = lastIndex.find(name);
        // True for a playlist's first delivery and whenever the index differs from the previous
        // one, backwards too: indexes 0, 0, 1 give true, false, true.
        const bool first = last == lastIndex.end() || last->second != index;
        lastIndex[name] = index;
        Data::Bytes bytes;
        data.getData(first)(&bytes);
        for (const auto& playlist : playlists)
            pieces[playlist.c_str()].push_back(Piece{time, index, std::vector<unsigned char>(bytes->begin(), bytes->end())});
        // Raised after the pieces are stored, so a test that waits for a count and then calls take
        // finds them.
        ++deliveries;
    }
    // Ends are counted rather than flagged, so a repeated end shows. The event list also keeps the
    // order between ends and errors, which the separate containers lose.
    void eos(const PlaylistSet& playlists) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& playlist : playlists)
        {
            ++ends[playlist.c_str()];
            events.push_back("eos " + std::string(playlist.c_str()));
        }
    }
    void error(const Ombrik::Foundation::String& message) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        errors.push_back(message.c_str());
        events.push_back("error");
    }
    // The failed playlists are kept, but nothing goes into the event list and the message is
    // dropped.
    bool branchFailed(const PlaylistSet& playlists, const Ombrik::Foundation::String&) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& playlist : playlists)
            failed.insert(playlist.c_str());
        return goesOnWithoutFailedBranches;
    }
    void forwardTime(const PlaylistSet&, std::uint64_t time) override
    {
        // The local reference keeps the transcoder alive through the call even if the test clears
        // the member meanwhile, and no lock is held during it. With none set, the time is dropped.
        if (AutoPtr<Transcoder> owner = transcoder.get())
            owner->raiseMuxerTime(time);
    }

    std::vector<Piece> take(const std::string& playlist)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Piece> taken;
        // Swapping with an empty vector leaves the store empty. lastIndex stays, so more data of
        // the same segment is not taken for a new one.
        taken.swap(pieces[playlist]);
        return taken;
    }
    std::size_t count(const std::string& playlist)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The lookup adds an empty entry for an unknown name and so answers 0; being a write, it
        // needs the lock.
        return pieces[playlist].size();
    }
    int endsOf(const std::string& playlist)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ends[playlist];
    }
    std::set<std::string> failedPlaylists()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return failed;
    }
    std::vector<std::string> errorTexts()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return errors;
    }
    std::vector<std::string> eventList()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    // Forgetting the last indexes makes each playlist's next delivery count as a first one. Ends,
    // errors, events, failed playlists and the delivery counter are kept.
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        pieces.clear();
        lastIndex.clear();
    }

    // Forwarded times go to it, as a state's forwardTime does. Set before data flows but
    // cleared while streaming threads may still forward, so every access takes the lock.
    class LockedTranscoder
    {
    public:
        LockedTranscoder& operator=(const AutoPtr<Transcoder>& owner)
        {
            // The old one is released outside the lock: that release may destroy it.
            AutoPtr<Transcoder> old;
            // Must stay below the declaration of old: locals are destroyed in reverse order, so
            // the mutex is free before old lets go.
            std::lock_guard<std::mutex> guard(mutex);
            old = held;
            held = owner;
            return *this;
        }
        AutoPtr<Transcoder> get()
        {
            std::lock_guard<std::mutex> guard(mutex);
            return held;
        }

    private:
        std::mutex mutex;
        AutoPtr<Transcoder> held;
    };
    LockedTranscoder transcoder;
    std::function<void()> onNewData;
    std::atomic<int> deliveries{0};
    // What branchFailed answers: by default the transcode fails.
    std::atomic<bool> goesOnWithoutFailedBranches{false};

private:
    const std::uint64_t segmentDuration;
    std::mutex mutex;
    std::map<std::string, std::vector<Piece>> pieces;
    std::map<std::string, std::int32_t> lastIndex;
    std::map<std::string, int> ends;
    std::vector<std::string> errors;
    std::vector<std::string> events;
    std::set<std::string> failed;
};

// A regular topology over a Matroska file's streams: video transcoded for the first main
// playlist, AAC as an alternative rendition and WebVTT from the text subtitle track. With a
// null video profile the AAC branch has the main playlist of its own instead.
inline AutoPtr<LiveTopology> regularTopology(const char* videoProfile = "1500", bool withSubtitles = true,
                                             double segmentSeconds = 3.0, double duration = 40.0)
{
    using Ombrik::Talveen::Transcoding::AudioTranscodingProfile;
    using Ombrik::Talveen::Transcoding::SubtitlePassthroughProfile;
    using Ombrik::Talveen::Transcoding::VideoTranscodingProfile;
    // With the default arguments the playlists are mx0-pl0 for video, mx1-pl0-alt for audio and
    // mx2-pl0-alt for subtitles.
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::eRegular, segmentSeconds, duration, ""));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_0"));
    AutoPtr<Topology::Branch> v;
    // Without a profile v stays null, and that decides below which list the audio branch joins.
    if (videoProfile)
    {
        AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
        topology->addStream(video);
        v = new Topology::Branch(VideoTranscodingProfile::forNameAndStream(videoProfile, nullptr));
        video->addBranch(v);
    }
    topology->addStream(audio);
    AutoPtr<Topology::Branch> a(new Topology::Branch(AudioTranscodingProfile::forName("128")));
    audio->addBranch(a);
    AutoPtr<Topology::Branch> s;
    if (withSubtitles)
    {
        AutoPtr<Topology::Stream> subtitle(new Topology::SubtitleStream(Ombrik::Foundation::String("subtitle_0")));
        topology->addStream(subtitle);
        s = new Topology::Branch(new SubtitlePassthroughProfile("vtt", 0));
        subtitle->addBranch(s);
    }
    Topology::BranchVector main, mainAudio, alternative;
    if (v)
    {
        main->push_back(v);
        alternative->push_back(a);
    }
    else
        mainAudio->push_back(a);
    topology->createPlaylists(main, mainAudio, alternative, s);
    return topology;
}

// "subtitletransformer" as far as WebVTT output needs it: each text buffer becomes a cue (a
// line feed, the text and a zero byte) of "text/x-web-vtt" with the same times.
inline GType webVttTransformerType()
{
    // The parent struct has to be the first member, because GObject and the casts below treat a
    // pointer to either as a pointer to both.
    struct Element
    {
        GstElement element;
        GstPad* sink;
        GstPad* src;
    };
    struct Class
    {
        GstElementClass parent;
    };
    // Static storage lets the templates outlive this call, and lets the captureless lambdas, which
    // convert to C callbacks, name them.
    static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    static GstStaticPadTemplate srcTemplate =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("text/x-web-vtt"));
    // A type name can be registered once per process. This static is shared by every source that
    // includes the inline function, so later calls return the first result.
    static GType type = 0;
    if (type)
        return type;
    GTypeInfo info{};
    info.class_size = sizeof(Class);
    info.instance_size = sizeof(Element);
    info.class_init = [](gpointer klass, gpointer) {
        auto* objectClass = G_OBJECT_CLASS(klass);
        // The accessors must be set before a read-write property is installed. They do nothing, so
        // setting "ass-style" works and the value is dropped.
        objectClass->set_property = [](GObject*, guint, const GValue*, GParamSpec*) {};
        objectClass->get_property = [](GObject*, guint, GValue*, GParamSpec*) {};
        g_object_class_install_property(objectClass, 1, g_param_spec_pointer("ass-style", "Style", "ASS style", G_PARAM_READWRITE));
        gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &sinkTemplate);
        gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &srcTemplate);
        gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "WebVTT stand-in", "Filter", "stand-in", "tests");
    };
    info.instance_init = [](GTypeInstance* instance, gpointer) {
        auto* self = reinterpret_cast<Element*>(instance);
        self->sink = gst_pad_new_from_static_template(&sinkTemplate, "sink");
        self->src = gst_pad_new_from_static_template(&srcTemplate, "src");
        // The chain function owns the incoming buffer and must release it on its way out. If
        // mapping fails, the text stays empty and an empty cue is still sent.
        gst_pad_set_chain_function(self->sink, [](GstPad*, GstObject* parent, GstBuffer* buffer) -> GstFlowReturn {
            auto* element = reinterpret_cast<Element*>(parent);
            GstMapInfo map;
            std::string text;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ))
            {
                text.assign(reinterpret_cast<const char*>(map.data), map.size);
                gst_buffer_unmap(buffer, &map);
            }
            // Zero bytes already at the end are removed so that the cue ends in exactly one: "Hi"
            // with or without a trailing zero becomes a line feed, "Hi" and a zero, 4 bytes.
            while (!text.empty() && text.back() == '\0')
                text.pop_back();
            const std::string cue = "\n" + text + std::string(1, '\0');
            GstBuffer* out = gst_buffer_new_allocate(nullptr, cue.size(), nullptr);
            gst_buffer_fill(out, 0, cue.data(), cue.size());
            GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
            GST_BUFFER_DTS(out) = GST_BUFFER_DTS(buffer);
            GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(buffer);
            gst_buffer_unref(buffer);
            // The push takes over the new buffer whatever it returns, and its result tells
            // upstream whether to go on.
            return gst_pad_push(element->src, out);
        });
        // The incoming caps describe the input text and would not fit the source pad, so they are
        // replaced by WebVTT caps. Other events, such as segment and end of stream, take the
        // default path downstream.
        gst_pad_set_event_function(self->sink, [](GstPad* pad, GstObject* parent, GstEvent* event) -> gboolean {
            auto* element = reinterpret_cast<Element*>(parent);
            if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS)
            {
                gst_event_unref(event);
                GstCaps* caps = gst_caps_new_empty_simple("text/x-web-vtt");
                const gboolean sent = gst_pad_push_event(element->src, gst_event_new_caps(caps));
                // The caps event holds its own reference, so the local one is given up here.
                gst_caps_unref(caps);
                return sent;
            }
            return gst_pad_event_default(pad, parent, event);
        });
        gst_element_add_pad(GST_ELEMENT(self), self->sink);
        gst_element_add_pad(GST_ELEMENT(self), self->src);
    };
    type = g_type_register_static(GST_TYPE_ELEMENT, "LiveTestWebVttTransformer", &info, GTypeFlags(0));
    return type;
}

// Puts the WebVTT stand-in in place of "subtitletransformer" for its life and gives back
// the element type that was there before.
class WebVttTransformerScope
{
public:
    WebVttTransformerScope()
    {
        // The lookup returns a reference that must be released. Its type is read before
        // registering, which replaces the entry under the same name.
        if (GstElementFactory* factory = gst_element_factory_find("subtitletransformer"))
        {
            previous = gst_element_factory_get_element_type(factory);
            gst_object_unref(factory);
        }
        gst_element_register(nullptr, "subtitletransformer", GST_RANK_NONE, webVttTransformerType());
    }
    // If no earlier type was noted, nothing is registered here and the test element stays in
    // place.
    ~WebVttTransformerScope()
    {
        if (previous)
            gst_element_register(nullptr, "subtitletransformer", GST_RANK_NONE, previous);
    }

private:
    GType previous = 0;
};

} // namespace LiveTranscoderTests
