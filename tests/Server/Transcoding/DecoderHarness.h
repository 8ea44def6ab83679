/*
 * Runs a real Decoder in a GStreamer pipeline and records what it does, so that tests can wait for
 * events and compare them. Harness joins a source element and the decoder; Recorder, as the
 * delegate, gives each new pad a fakesink and counts the buffers that reach it. Callbacks come on
 * GStreamer's threads while the test thread polls, so Recorder guards its records with one mutex
 * and Harness its bus messages with another. Call startEnvironment() before making a Harness, and
 * set hooks or an initial position before play().
 */
#pragma once

#include "StartGStreamer.h"

#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <gst/gst.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace DecoderTests {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Transcoding::Decoder;
using Ombrik::Talveen::Transcoding::Topology;

// GStreamer, the elements the decoder makes, the run loop and a GLib main loop on the default
// context (the server thread's, where scheduled seeks run), once per test program.
inline void startEnvironment()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TranscodingTests::startGStreamer();
        Ombrik::TestSupport::ensureRunLoop();
        // The loop and the thread are static because std::atexit takes a plain function, so the
        // lambda given to it cannot capture them.
        static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        static std::thread thread([] { g_main_loop_run(loop); });
        // Registered after the static thread was made, so it runs before that thread's destructor,
        // which would terminate the program if the thread were still joinable.
        std::atexit([] {
            // Quit from inside the loop: a quit before the thread has entered the loop would be
            // lost, and the join would wait for ever.
            g_idle_add(
                [](gpointer data) {
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                loop);
            thread.join();
        });
    });
}

// What the decoder told its delegate, and the sinks the delegate linked to its pads.
class Recorder : public Decoder::AutoPlugDelegate
{
public:
    struct Sink
    {
        GstElement* element = nullptr;
        std::string caps;
        // A bare pointer, which does not keep the branch alive.
        Topology::Branch* branch = nullptr;
        // Stays GST_CLOCK_TIME_NONE if the first buffer has no timestamp, so use buffers to tell
        // whether one has come.
        GstClockTime firstPts = GST_CLOCK_TIME_NONE;
        int buffers = 0;
    };

    explicit Recorder(GstElement* pipeline) : pipeline(pipeline) {}

    void setEndTime(std::int64_t duration) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("setEndTime");
        endTime = duration;
    }
    void padAdded(GstPad* outputPad, AutoPtr<Topology::Branch> branch) override
    {
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // Without sync the sink takes buffers as fast as they come instead of at clock time.
        // Without async it does not hold up the pipeline's state change waiting for a first
        // buffer, which matters for a sink added while the pipeline runs.
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
        // The sink must already be in the pipeline, since it takes over its parent's state; left
        // in the null state it would refuse data.
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(outputPad, sinkPad);
        GstCaps* caps = gst_pad_get_current_caps(outputPad);
        // A pad that has not negotiated yet has no current caps, so what it could carry is
        // recorded instead. Both calls return a reference, released by the one unref below.
        if (!caps)
            caps = gst_pad_query_caps(outputPad, nullptr);
        gchar* text = gst_caps_to_string(caps);
        gst_caps_unref(caps);
        {
            std::lock_guard<std::mutex> guard(mutex);
            calls.push_back("padAdded");
            // The entry goes in before the probe is added, because onBuffer counts only for sinks
            // it finds in the list.
            sinks.push_back(Sink{sink, text, branch.get()});
        }
        g_free(text);
        gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, this, nullptr);
        gst_object_unref(sinkPad);
        // Called with the mutex released: it is not recursive, and a hook may use methods of this
        // class that lock it.
        if (onPadAdded)
            onPadAdded();
    }
    void noMorePads() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("noMorePads");
    }
    void removeElements() override
    {
        // The list is swapped out under the mutex, but the sinks are stopped without it. Stopping
        // a sink waits for the buffer passing through its pad, and that buffer's probe may itself
        // be waiting for the mutex, so holding it here could deadlock.
        std::vector<Sink> old;
        {
            std::lock_guard<std::mutex> guard(mutex);
            calls.push_back("removeElements");
            old.swap(sinks);
            // Kept for their counts and caps. The recorder owns no reference to the elements, so
            // their pointers must not be followed once the bin has let them go.
            removed.insert(removed.end(), old.begin(), old.end());
        }
        for (const Sink& sink : old)
        {
            // An element has to be in the null state before its last reference goes, and leaving
            // the bin may drop that one.
            gst_element_set_state(sink.element, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline), sink.element);
        }
        if (onRemoveElements)
            onRemoveElements();
    }
    void unknownType(GstPad*, GstCaps*) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("unknownType");
    }
    void streamReady(GstPad*, AutoPtr<Topology::Stream>) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++streamsReady;
    }
    // These three answers let the decoder try every factory and accept every pad, so the recorder
    // never steers its choice.
    Decoder::AutoplugSelectResult autoPlugSelect(GstPad*, GstCaps*, GstElementFactory*) override { return Decoder::eAutoplugTry; }
    bool autoPlugContinue(GstPad*, GstCaps*) override { return true; }
    bool acceptPad(GstPad*) override { return true; }

    // The calls other than setEndTime, in order.
    std::vector<std::string> sequence()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> result;
        for (const auto& call : calls)
        {
            if (call != "setEndTime")
                result.push_back(call);
        }
        return result;
    }
    int count(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto& c : calls)
            n += c == call;
        return n;
    }
    std::vector<Sink> currentSinks()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sinks;
    }
    // Every current sink has had a buffer.
    bool allSinksFed()
    {
        std::lock_guard<std::mutex> guard(mutex);
        // After removeElements() the list is empty until the next pad comes, and that gap must not
        // count as fed. Pads still to come are not known here either: with video fed and audio not
        // yet added the answer is true, so wait for noMorePads first.
        if (sinks.empty())
            return false;
        for (const Sink& sink : sinks)
        {
            if (sink.buffers == 0)
                return false;
        }
        return true;
    }
    // Counts the current sinks only, so the total falls back when removeElements() clears them:
    // sinks with 30 and 40 buffers give 70, then 0.
    int totalBuffers()
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const Sink& sink : sinks)
            n += sink.buffers;
        return n;
    }

    // Both hooks run on the thread that calls the delegate and are read without the mutex, so set
    // them before the pipeline plays.
    std::function<void()> onPadAdded;
    std::function<void()> onRemoveElements;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<Sink> sinks;
    std::vector<Sink> removed;
    // Stays -1 until the decoder gives an end time.
    std::int64_t endTime = -1;
    int streamsReady = 0;

private:
    static GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self)
    {
        auto* recorder = static_cast<Recorder*>(self);
        GstElement* element = GST_ELEMENT(GST_OBJECT_PARENT(pad));
        std::lock_guard<std::mutex> guard(recorder->mutex);
        // A late buffer for a sink already moved to removed matches nothing here and is not
        // counted.
        for (Sink& sink : recorder->sinks)
        {
            if (sink.element != element)
                continue;
            // The old count is compared, so only the first buffer sets the time.
            if (sink.buffers++ == 0)
                sink.firstPts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
        }
        return GST_PAD_PROBE_OK;
    }

    GstElement* pipeline;
};

// A plain delegate: the recorder without the auto-plug hooks.
class TopologyRecorder : public Decoder::Delegate
{
public:
    explicit TopologyRecorder(Recorder& recorder) : recorder(recorder) {}
    void setEndTime(std::int64_t duration) override { recorder.setEndTime(duration); }
    void padAdded(GstPad* pad, AutoPtr<Topology::Branch> branch) override { recorder.padAdded(pad, branch); }
    void noMorePads() override { recorder.noMorePads(); }
    void removeElements() override { recorder.removeElements(); }
    void unknownType(GstPad* pad, GstCaps* caps) override { recorder.unknownType(pad, caps); }
    void streamReady(GstPad* pad, AutoPtr<Topology::Stream> stream) override { recorder.streamReady(pad, stream); }

private:
    // Refers to a recorder it does not own, which must outlive it.
    Recorder& recorder;
};

// Holds copies of the error's parts, since the GError is freed as soon as it has been read.
struct BusMessage
{
    GstMessageType type;
    GQuark domain;
    int code;
    std::string text;
};

// One pipeline: a source element, the decoder and the recorder as its delegate.
class Harness
{
public:
    // A null topology with autoPlug false gives a plain delegate without topology.
    Harness(const std::string& sourceFactory, const std::string& location, const AutoPtr<Topology>& topology, bool autoPlug = false,
            bool withLock = true)
        : pipeline(gst_pipeline_new(nullptr)), lock(withLock ? new Poco::Mutex : nullptr), recorder(pipeline), plain(recorder)
    {
        source = gst_element_factory_make(sourceFactory.c_str(), nullptr);
        g_object_set(source, "location", location.c_str(), nullptr);
        gst_bin_add(GST_BIN(pipeline), source);
        GstBus* bus = gst_element_get_bus(pipeline);
        // A sync handler runs on the thread that posts the message, so no loop has to serve the
        // bus. It is set before the decoder is made, so that errors posted during its construction
        // are caught too.
        gst_bus_set_sync_handler(bus, onMessage, this, nullptr);
        gst_object_unref(bus);
        // The two classes are unrelated to each other, so the conditional needs one side cast to
        // the common base.
        Decoder::Delegate* delegate = autoPlug ? static_cast<Decoder::Delegate*>(&recorder) : &plain;
        decoder = new Decoder(GST_BIN(pipeline), source, lock, topology, delegate, false);
    }
    ~Harness()
    {
        // Stopping the pipeline first ends its streaming threads, so no probe or delegate call is
        // under way when the decoder and, after this body, the recorder go.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        if (lock)
            decoder->setDelegate(nullptr);
        decoder = nullptr;
        GstBus* bus = gst_element_get_bus(pipeline);
        // The handler carries a pointer to this object, so it is taken off before the harness
        // gives up the pipeline.
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
    }

    void play() { gst_element_set_state(pipeline, GST_STATE_PLAYING); }

    bool waitFor(const std::function<bool()>& condition) { return Ombrik::TestSupport::waitFor(condition); }
    bool waitForCount(const std::string& call, int n)
    {
        // Any error ends the wait early, so a broken run fails without using up the whole timeout.
        // The count is therefore read again: with n = 2, one call and an error, the wait succeeds
        // but the result is false.
        return waitFor([&] { return recorder.count(call) >= n || !errors().empty(); }) && recorder.count(call) >= n;
    }
    bool waitForEos()
    {
        // An error also ends this wait; without an end of stream the result is then false.
        return waitFor([&] {
            std::lock_guard<std::mutex> guard(mutex);
            return eos || !messages.empty();
        }) && eos;
    }
    // Returns a copy, so callers can loop over it while more messages arrive.
    std::vector<BusMessage> errors()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return messages;
    }
    bool hasError(const std::string& text)
    {
        for (const auto& message : errors())
        {
            // The whole text has to match, not a part of it.
            if (message.text == text)
                return true;
        }
        return false;
    }
    std::string errorTexts()
    {
        std::string all;
        for (const auto& message : errors())
            all += message.text + "; ";
        return all;
    }

    // The order of these members matters: they are initialised as declared, and recorder takes
    // pipeline while plain takes recorder.
    GstElement* pipeline;
    GstElement* source = nullptr;
    // Null when the harness was made with withLock false.
    Poco::SharedPtr<Poco::Mutex> lock;
    Recorder recorder;
    TopologyRecorder plain;
    AutoPtr<Decoder> decoder;

private:
    static GstBusSyncReply onMessage(GstBus*, GstMessage* message, gpointer self)
    {
        auto* harness = static_cast<Harness*>(self);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            std::lock_guard<std::mutex> guard(harness->mutex);
            harness->messages.push_back(BusMessage{GST_MESSAGE_ERROR, error->domain, error->code, error->message});
            g_error_free(error);
        }
        else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS)
        {
            std::lock_guard<std::mutex> guard(harness->mutex);
            harness->eos = true;
        }
        // A handler that drops a message has to release it itself. Since every message is dropped,
        // none pile up in the bus queue, and kinds other than errors and end of stream leave no
        // trace.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    std::mutex mutex;
    std::vector<BusMessage> messages;
    bool eos = false;
};

// Builders of topologies by demuxer pad name.
inline AutoPtr<Topology::Branch> videoBranch(bool passthrough)
{
    AutoPtr<Ombrik::Talveen::Transcoding::Profile> profile;
    if (passthrough)
        profile = new Ombrik::Talveen::Transcoding::VideoPassthroughProfile(1000000);
    else
        profile = new Ombrik::Talveen::Transcoding::VideoTranscodingProfile(1000000, 0);
    return new Topology::Branch(profile);
}

inline AutoPtr<Topology::Branch> audioBranch(bool passthrough)
{
    AutoPtr<Ombrik::Talveen::Transcoding::Profile> profile;
    if (passthrough)
        profile = new Ombrik::Talveen::Transcoding::AudioPassthroughProfile("mp4a.40.2", 128000);
    else
        profile = new Ombrik::Talveen::Transcoding::AudioTranscodingProfile("mp4a.40.2", 128000);
    return new Topology::Branch(profile);
}

inline AutoPtr<Topology::Stream> addStream(Topology& topology, const std::string& name, std::vector<AutoPtr<Topology::Branch>> branches)
{
    AutoPtr<Topology::Stream> stream;
    // A test for the prefix: "video_0" finds it at 0 and becomes a video stream, while any other
    // name, such as "audio_0", becomes an audio stream.
    if (name.rfind("video", 0) == 0)
        stream = new Topology::VideoStream(name);
    else
        stream = new Topology::AudioStream(name);
    for (const auto& branch : branches)
        stream->addBranch(branch);
    topology.addStream(stream);
    return stream;
}

} // namespace DecoderTests
