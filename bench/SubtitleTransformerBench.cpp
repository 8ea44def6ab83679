// 100,000 Pango-markup cues (SubRip through subparse) converted by "subtitletransformer" to
// WebVTT cue text and to ASS events, beside subparse alone into fakesink over the same file,
// in the same run (interleaved rounds, medians): cues per second.

#include "Server/Transcoding/GStreamerStartup.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kCues = 100000;
constexpr int kRounds = 5;

// The last cue, index 99999, starts at 199998000 ms, which becomes 55:33:18,000.
std::string srtTime(long long ms)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return text;
}

// Seconds for the pipeline to run to its end; negative on an error.
double run(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // A description that cannot be built gives -1, which main turns into a failing exit status.
    if (!pipeline)
    {
        std::printf("cannot make %s: %s\n", description.c_str(), error ? error->message : "?");
        g_clear_error(&error);
        return -1;
    }
    // The clock starts before the state change, so opening the file and negotiating formats are
    // part of the time.
    const auto start = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks until the end of the stream or an error and discards other messages. After 120
    // seconds it returns null, which counts as a failure below.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    // GStreamer requires an element to be in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok ? seconds : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    gst_init(nullptr, nullptr);
    // Comes after gst_init and before the first pipeline is built, because gst_parse_launch finds
    // elements by their registered names.
    Ombrik::Talveen::Transcoding::registerStaticPluginTable();
    // The process id keeps two benches running at once from sharing a file.
    const std::string file = "/tmp/subtitle-transformer-bench-" + std::to_string(::getpid()) + ".srt";
    {
        // The enclosing block closes the stream, so the whole file is on disk before the first
        // pipeline opens it.
        std::ofstream out(file);
        for (int i = 0; i < kCues; ++i)
            out << i + 1 << "\n" << srtTime(i * 2000LL) << " --> " << srtTime(i * 2000LL + 1500) << "\nLine <i>" << i
                << "</i> of the <b>bench</b>\nand a second line\n\n";
    }
    const std::string source = "filesrc location=" + file + " ! subparse ! ";
    const char* const names[] = {"subtitletransformer to WebVTT", "subtitletransformer to ASS events",
                                 "baseline: subparse ! fakesink"};
    // The order matches names and times. The caps after subtitletransformer choose which format it
    // must produce. fakesink does not wait for the clock by default, so the cues run through as
    // fast as they are made, not at their timestamps.
    const std::string pipelines[] = {source + "subtitletransformer ! text/x-web-vtt ! fakesink",
                                     source + "subtitletransformer ! application/x-ass ! fakesink", source + "fakesink"};
    std::vector<double> times[3];
    int status = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        for (int i = 0; i < 3; ++i)
        {
            const double seconds = run(pipelines[i]);
            // One failed round is enough to make the whole bench exit with 1, though the figures
            // are still printed.
            if (seconds <= 0)
                status = 1;
            times[i].push_back(seconds);
        }
    }
    // A median of 0.5 s gives 200000 cues/s.
    for (int i = 0; i < 3; ++i)
        std::printf("%-36s %10.0f cues/s (%.3f s for %d cues)\n", names[i], kCues / median(times[i]), median(times[i]), kCues);
    std::remove(file.c_str());
    return status;
}
