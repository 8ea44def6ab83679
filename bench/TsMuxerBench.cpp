// The TS live muxer on a 20 Mbit/s H.264 passthrough (Matroska file, demuxed and parsed):
// delegate calls per second and CPU seconds per MB of output, beside "mpegtsmux ! fakesink"
// over the same input in the same run. Median of alternating rounds.

#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/LoggingGroup.h"
#include "Server/Transcoding/TsMuxerSegment.h"

#include <gst/gst.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;

namespace {

// A printf pattern for input(), with %s for the path. The caps at the end make h264parse deliver
// start-code format with one whole access unit per buffer, so both muxers get the same form of
// input without re-encoding.
const char* kInput = "filesrc location=%s ! matroskademux ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au";

// Stands where the live muxer's output goes: it counts calls and bytes, and lets runLive sleep
// until the stream has ended. The mutex guards only the ended flag; the counters are plain
// integers that runLive reads after wait() has returned.
class CountingDelegate : public Transcoder::Delegate
{
public:
    void newData(const PlaylistSet&, Data& data) override
    {
        Data::Bytes bytes;
        // getData returns a callable that fills in the bytes, so the cost of fetching the data
        // belongs to the measured run.
        data.getData(false)(&bytes);
        ++calls;
        total += bytes->size();
    }
    void eos(const PlaylistSet&) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Set under the mutex, so the change cannot fall between wait() testing the flag and going
        // to sleep, where the notification would be lost.
        ended = true;
        condition.notify_all();
    }
    void error(const Ombrik::Foundation::String&) override {}
    void forwardTime(const PlaylistSet&, std::uint64_t) override {}

    // True once eos() has been called, even if that was before the wait began; false when five
    // minutes pass first. Nothing else in this class wakes it.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::minutes(5), [this] { return ended; });
    }

    std::uint64_t calls = 0;
    std::uint64_t total = 0;
    std::mutex mutex;
    std::condition_variable condition;
    bool ended = false;
};

// User plus system time of the whole process, with the streaming threads GStreamer starts. Only
// differences between two calls mean anything, and two measured runs must not overlap. For 1.25 s
// user and 0.5 s system the whole seconds give 1 and the microseconds 750000, together 1.75.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures
{
    // Output units per second of wall time: delegate calls for the live muxer, buffers for the
    // baseline.
    double callsPerSecond;
    // One MB is 1000000 bytes of muxer output, not of input.
    double cpuPerMB;
};

std::string input(const std::string& file)
{
    char text[512];
    std::snprintf(text, sizeof text, kInput, file.c_str());
    return text;
}

// Builds a topology with one "ts" muxer, one branch and one playlist, hangs a TsMuxerSegment on
// the end of the input pipeline and measures from the start of playback until the delegate sees
// the end.
Figures runLive(const std::string& file)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::eRegular, 3.0, 0.0, ""));
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    topology->addMuxer(muxer);
    muxer->addBranch(new Topology::Branch(nullptr));
    muxer->addPlaylist(new LiveTopology::MainPlaylist());
    // The segment gets only a weak pointer, so this local reference has to keep the delegate alive
    // until the counters have been read.
    AutoPtr<CountingDelegate> delegate(new CountingDelegate());
    // identity passes buffers through unchanged; its name is what lets the code find the open end
    // of the pipeline and link the segment there.
    GstElement* pipeline = gst_parse_launch((input(file) + " ! identity name=out").c_str(), nullptr);
    setLoggingGroup(pipeline, Ombrik::Talveen::Logging::LoggingContext("live"));
    GstElement* branch = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    Figures figures{};
    {
        // The inner block destroys the segment after the pipeline has gone to NULL and before the
        // pipeline's last reference is dropped.
        AutoPtr<TsMuxerSegment> segment(new TsMuxerSegment(GST_BIN(pipeline), muxer,
                                                           Ombrik::Foundation::WeakPtr<Transcoder::Delegate>(delegate),
                                                           LiveMuxerSegment::SharedLock(new Poco::Mutex()), GST_CLOCK_TIME_NONE));
        GstPad* src = gst_element_get_static_pad(branch, "src");
        segment->linkBranch(src, nullptr);
        // Getting the pad and finding the element by name each gave a new reference, which is
        // released here; the pipeline holds its own.
        gst_object_unref(src);
        gst_object_unref(branch);
        // The set-up above is not measured. Both runs start their clocks just before the change to
        // PLAYING, so start-up counts alike.
        auto start = std::chrono::steady_clock::now();
        double cpu = cpuSeconds();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        delegate->wait();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Read before the pipeline is stopped, so teardown is left out. With 1.5 CPU seconds for
        // 60000000 bytes the second figure is 0.025.
        figures = {delegate->calls / wall, (cpuSeconds() - cpu) / (delegate->total / 1e6)};
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    gst_object_unref(pipeline);
    return figures;
}

// Feeds the same input to mpegtsmux and counts what arrives at the sink's pad with a probe, so no
// delegate is needed.
Figures runBaseline(const std::string& file)
{
    GstElement* pipeline = gst_parse_launch((input(file) + " ! mpegtsmux ! fakesink name=sink").c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    // Atomic because the probe runs on a streaming thread while this function reads the totals.
    // The probe keeps a bare pointer to it, so it must live until the pipeline is gone.
    struct Count
    {
        std::atomic<std::uint64_t> buffers{0}, bytes{0};
    } count;
    // mpegtsmux pushes buffer lists; each buffer counts as one output unit.
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
                          auto* c = static_cast<Count*>(data);
                          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                          {
                              GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                              // A list of seven buffers adds seven here, the same as seven buffers
                              // pushed singly.
                              c->buffers += gst_buffer_list_length(list);
                              c->bytes += gst_buffer_list_calculate_size(list);
                          }
                          else
                          {
                              ++c->buffers;
                              c->bytes += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
                          }
                          // Lets the data go on to the sink and keeps the probe in place for the
                          // next buffer.
                          return GST_PAD_PROBE_OK;
                      },
                      &count, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    auto start = std::chrono::steady_clock::now();
    double cpu = cpuSeconds();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits at most 300 seconds, the same limit as the delegate's wait() in the live run.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 300 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Figures figures{count.buffers / wall, (cpuSeconds() - cpu) / (count.bytes / 1e6)};
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return figures;
}

// Three rounds give index 1, the middle value; the list must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering makes each printed line appear at once even when the output goes to a pipe or
    // a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gst_init(&argc, &argv);
    registerStaticPluginTable();
    char pattern[] = "/tmp/ts-muxer-bench-XXXXXX";
    std::string folder = ::mkdtemp(pattern);
    std::string file = folder + "/input.mkv";
    // 750 frames at 25 a second make 30 s, and x264enc takes its bitrate in kbit/s, so 20000 is 20
    // Mbit/s, or about 75 MB. Snow is random noise, which compresses badly and so gives the
    // encoder a use for that rate.
    std::string make = "gst-launch-1.0 -q videotestsrc num-buffers=750 pattern=snow ! video/x-raw,width=1280,height=720,framerate=25/1 "
                       "! x264enc speed-preset=ultrafast bitrate=20000 key-int-max=50 ! h264parse ! matroskamux ! filesink location=" +
                       file;
    if (std::system(make.c_str()) != 0)
    {
        std::fprintf(stderr, "could not make the input\n");
        return 1;
    }
    std::printf("input: %.1f MB, 30 s at 20 Mbit/s\n", std::filesystem::file_size(file) / 1e6);
    std::vector<double> liveCalls, liveCpu, baseCalls, baseCpu;
    // The runs alternate, so a slow change in the machine's load falls on both sides.
    for (int round = 0; round < 3; ++round)
    {
        Figures base = runBaseline(file);
        Figures live = runLive(file);
        baseCalls.push_back(base.callsPerSecond);
        baseCpu.push_back(base.cpuPerMB);
        liveCalls.push_back(live.callsPerSecond);
        liveCpu.push_back(live.cpuPerMB);
    }
    // The two rates count different units, delegate calls here and buffers below, so CPU seconds
    // per MB is the figure to compare directly.
    std::printf("TS live muxer:          %10.0f delegate calls/s  %8.4f CPU s/MB\n", median(liveCalls), median(liveCpu));
    std::printf("mpegtsmux ! fakesink:   %10.0f buffers/s         %8.4f CPU s/MB\n", median(baseCalls), median(baseCpu));
    std::filesystem::remove_all(folder);
    return 0;
}
