// Time from a seek request to the first decoded buffer at the new position on a 1080p H.264
// Matroska file: the decoder segment (doSeek, branch removal and re-linking included) beside a
// bare "filesrc ! decodebin ! fakesink" pipeline doing the same flushing accurate seek.

#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/Plugins/Other/BufferSkip.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Clock = std::chrono::steady_clock;

namespace {

// Both measurements share the same hand-over: the measuring thread arms an Arrival with a target
// position, issues the seek and sleeps until a pad probe on a streaming thread reports the first
// buffer at or past that target. decoderSeeks gets its probes through SinkDelegate, which attaches
// a fakesink to each pad the decoder exposes, while bareSeeks probes the one sink of a parsed
// pipeline. main generates the clip in a temporary folder, runs the two sides one after the other
// and reports them only if both produced at least one time.
constexpr std::int64_t kSecond = 1000000000;
// Nanoseconds, as GStreamer counts time, and all inside the 20 s clip that main generates. The
// order mixes jumps forward and backward, so a target is not simply the next stretch of normal
// playback.
const std::vector<std::int64_t> kPositions = {12 * kSecond, 4 * kSecond, 16 * kSecond, 8 * kSecond, 2 * kSecond, 14 * kSecond};
constexpr int kRounds = 3;

// The first buffer at or after the awaited position, seen by a probe on a sink pad.
struct Arrival
{
    std::mutex mutex;
    std::condition_variable changed;
    // A negative value means that no seek has been announced yet, so seen() ignores the buffers of
    // the initial start-up.
    std::int64_t awaited = -1;
    bool arrived = false;
    Clock::time_point when;

    // Has to run before the seek is issued. Clearing the flag afterwards could erase the very
    // arrival that wait() is about to look for.
    void expect(std::int64_t position)
    {
        std::lock_guard<std::mutex> guard(mutex);
        awaited = position;
        arrived = false;
    }
    // Runs on a streaming thread for each buffer that reaches a probed sink. Buffers without a
    // timestamp or before the target are passed over: when 12 s is awaited, a frame at 11.96 s is
    // ignored and the one at 12.00 s is recorded. Once arrived is set, later frames cannot
    // overwrite the time.
    void seen(GstBuffer* buffer)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (awaited < 0 || arrived || !GST_BUFFER_PTS_IS_VALID(buffer) ||
            static_cast<std::int64_t>(GST_BUFFER_PTS(buffer)) < awaited)
            return;
        arrived = true;
        // The clock is read here and not after wait() returns, which keeps the wake-up delay of
        // the measuring thread out of the figure.
        when = Clock::now();
        changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> guard(mutex);
        // The predicate also covers a buffer that came before the wait began. After 60 seconds
        // without one the result is false and the caller drops this seek.
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return arrived; });
    }
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer self)
    {
        static_cast<Arrival*>(self)->seen(GST_PAD_PROBE_INFO_BUFFER(info));
        // The buffer passes on to the sink and the probe stays installed, so one probe serves all
        // later seeks.
        return GST_PAD_PROBE_OK;
    }
};

class SinkDelegate : public Decoder::Delegate
{
public:
    SinkDelegate(GstElement* pipeline, Arrival& arrival) : pipeline(pipeline), arrival(arrival) {}
    void setEndTime(std::int64_t) override {}
    void padAdded(GstPad* pad, AutoPtr<Topology::Branch>) override
    {
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // Without sync the sink takes buffers as fast as they are decoded instead of at their
        // presentation time. Without async it changes state without waiting for a first buffer, so
        // adding it does not hold up the pipeline's own state change.
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
        // Adding an element to a bin does not change its state, and a sink left in the null state
        // would refuse data once linked.
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        // The probe goes in before the pads are linked, so no buffer can slip past it.
        gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, Arrival::probe, &arrival, nullptr);
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        // A plain pointer: the bin took over the reference when the sink was added, so
        // removeElements() has nothing to unref.
        sinks.push_back(sink);
    }
    void noMorePads() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        started = true;
        changed.notify_all();
    }
    void removeElements() override
    {
        for (GstElement* sink : sinks)
        {
            // Removal can drop the last reference, and GStreamer requires an element to be in the
            // null state before it is disposed of.
            gst_element_set_state(sink, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline), sink);
        }
        sinks.clear();
    }
    void unknownType(GstPad*, GstCaps*) override {}
    void streamReady(GstPad*, AutoPtr<Topology::Stream>) override {}

    bool waitStarted()
    {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return started; });
    }

private:
    GstElement* pipeline;
    Arrival& arrival;
    std::vector<GstElement*> sinks;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
};

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

void report(const char* what, std::vector<double> times)
{
    // Sorting puts the minimum first and the maximum last. With all 18 seeks successful (3 rounds
    // of 6 positions) the median is element 9, the upper of the two middle values. The list must
    // not be empty.
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    std::printf("%-40s median %7.1f ms  mean %7.1f ms  min %7.1f ms  max %7.1f ms  (%zu seeks)\n", what, times[times.size() / 2],
                sum / static_cast<double>(times.size()), times.front(), times.back(), times.size());
}

std::vector<double> decoderSeeks(const std::string& file)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    g_object_set(source, "location", file.c_str(), nullptr);
    gst_bin_add(GST_BIN(pipeline), source);
    AutoPtr<Topology> topology(new Topology);
    AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
    stream->addBranch(new Topology::Branch(new VideoTranscodingProfile(4000000, 0)));
    topology->addStream(stream);
    // Arrival and delegate live on this stack frame and are used from streaming threads, so the
    // pipeline has to be stopped before the function returns.
    Arrival arrival;
    SinkDelegate delegate(pipeline, arrival);
    Poco::SharedPtr<Poco::Mutex> lock(new Poco::Mutex);
    AutoPtr<Decoder> decoder(new Decoder(GST_BIN(pipeline), source, lock, topology, &delegate, false));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<double> times;
    // Seeking starts only after the decoder has announced its last pad. If that does not happen in
    // time, the list stays empty and main reports failure.
    if (delegate.waitStarted())
    {
        for (int round = 0; round < kRounds; ++round)
        {
            for (std::int64_t position : kPositions)
            {
                arrival.expect(position);
                const Clock::time_point start = Clock::now();
                // Zero from doSeek counts as success. A failed or timed-out seek is printed and
                // left out, which shows as a lower seek count in the report.
                if (decoder->doSeek(position) != 0 || !arrival.wait())
                {
                    std::fprintf(stderr, "decoder seek to %lld failed\n", static_cast<long long>(position));
                    continue;
                }
                times.push_back(milliseconds(arrival.when - start));
            }
        }
    }
    // The order matters: stopping the pipeline ends the streaming threads that call into the
    // probes, then the decoder lets go of the delegate and is released, and the bin it was given
    // goes last.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    decoder->setDelegate(nullptr);
    decoder = nullptr;
    gst_object_unref(pipeline);
    return times;
}

std::vector<double> bareSeeks(const std::string& file)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("filesrc location=" + file + " ! decodebin ! video/x-raw ! fakesink name=sink sync=false").c_str(), &error);
    if (!pipeline)
    {
        std::fprintf(stderr, "%s\n", error->message);
        g_error_free(error);
        return {};
    }
    Arrival arrival;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, Arrival::probe, &arrival, nullptr);
    gst_object_unref(sinkPad);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The change to PLAYING completes asynchronously, so this waits up to 60 seconds for the
    // pipeline to be ready to accept a seek.
    gst_element_get_state(pipeline, nullptr, nullptr, 60 * GST_SECOND);
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round)
    {
        for (std::int64_t position : kPositions)
        {
            arrival.expect(position);
            const Clock::time_point start = Clock::now();
            if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                         static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), position) ||
                !arrival.wait())
            {
                std::fprintf(stderr, "bare seek to %lld failed\n", static_cast<long long>(position));
                continue;
            }
            times.push_back(milliseconds(arrival.when - start));
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    gst_plugin_bufferskip_register();
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/decoder-seek-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;
    const std::string file = folder + "/1080p.mkv";
    // 500 frames at 25 per second make 20 s, and a key frame at least every 50 frames means one
    // every 2 s.
    const std::string make = "gst-launch-1.0 -q videotestsrc num-buffers=500 pattern=ball ! "
                             "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1 ! "
                             "x264enc key-int-max=50 speed-preset=ultrafast bitrate=8000 ! h264parse ! matroskamux ! filesink location=" +
                             file;
    int status = std::system(make.c_str());
    if (status == 0)
    {
        const auto bare = bareSeeks(file);
        const auto decoder = decoderSeeks(file);
        if (bare.empty() || decoder.empty())
            status = 1;
        else
        {
            std::printf("Seek to first decoded buffer, 1080p H.264 Matroska, key frame every 2 s:\n");
            report("Decoder::doSeek", decoder);
            report("baseline filesrc ! decodebin ! fakesink", bare);
        }
    }
    // Runs after a failed encode or measurement as well, so the clip does not stay behind.
    std::system(("rm -rf '" + folder + "'").c_str());
    return status == 0 ? 0 : 1;
}
