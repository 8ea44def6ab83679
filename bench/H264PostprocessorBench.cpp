// Throughput of H.264 passthrough: qtdemux ! h264postprocessor ! fakesink beside GStreamer's own
// conversion to byte-stream, qtdemux ! h264parse ! byte-stream ! fakesink, on the same file in
// the same run. The figure is megabytes of the MP4 file per second, the best of several runs.

#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"

#include <gst/gst.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

double runSeconds(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        std::fprintf(stderr, "%s: %s\n", description.c_str(), error ? error->message : "");
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const auto end = std::chrono::steady_clock::now();
    if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS) {
        std::fprintf(stderr, "%s did not reach its end\n", description.c_str());
        std::exit(1);
    }
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return std::chrono::duration<double>(end - start).count();
}

constexpr int runs = 15;

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    gst_plugin_h264postprocessor_register();

    char folder[] = "/tmp/h264postprocessor-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::string file = std::string(folder) + "/in.mp4";
    // 20 s of 720p with B-frames: big enough that pipeline start-up does not dominate.
    const std::string encode = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 "
                               "-c:v libx264 -preset veryfast -bf 3 -g 50 -b:v 8M '" + file + "'";
    if (std::system(encode.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the test file\n");
        return 1;
    }
    struct stat info {};
    ::stat(file.c_str(), &info);
    const double megabytes = double(info.st_size) / 1e6;

    const std::string head = "filesrc location=" + file + " ! qtdemux ! ";
    // The two pipelines take turns, so that a change in the machine's load meets both.
    double oursBest = 1e9;
    double baselineBest = 1e9;
    for (int i = 0; i < runs; ++i) {
        oursBest = std::min(oursBest, runSeconds(head + "h264postprocessor ! fakesink"));
        baselineBest =
            std::min(baselineBest, runSeconds(head + "h264parse ! video/x-h264,stream-format=byte-stream ! fakesink"));
    }
    const double ours = megabytes / oursBest;
    const double baseline = megabytes / baselineBest;
    std::printf("H.264 passthrough of %.1f MB (MP4, 720p, B-frames), best of %d runs:\n", megabytes, runs);
    std::printf("  %-38s %8.1f MB/s\n", "h264postprocessor", ours);
    std::printf("  %-38s %8.1f MB/s\n", "h264parse to byte-stream (baseline)", baseline);
    std::printf("  %-38s %8.2f\n", "ratio", ours / baseline);

    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
    return 0;
}
