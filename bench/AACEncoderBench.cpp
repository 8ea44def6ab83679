// Encoding speed of "fdkaac" at 128 kbit/s stereo beside libav's "avenc_aac" at the same bit
// rate, on the same 44.1 kHz stereo PCM input, in the same run.

#include "Server/Transcoding/Plugins/Encoders/FDKAACEncoder.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kSeconds = 120;
constexpr int kRounds = 3;

// Plays a pipeline to its end and blocks meanwhile, without a time limit. True only if the stream
// ended without an error.
bool run(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can set the error and still return a pipeline, so either sign counts as
    // failure.
    if (!pipeline || error) {
        std::fprintf(stderr, "cannot build '%s': %s\n", description.c_str(), error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (!ok)
        std::fprintf(stderr, "'%s' failed\n", description.c_str());
    gst_message_unref(message);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

// Best of a few rounds, in seconds.
double timeEncoder(const std::string& input, const std::string& encoder)
{
    // The input file has no header, so the format given here must match the caps main() writes it
    // with. fakesink does not wait on the clock by default, so the encoder runs at full speed.
    const std::string description = "filesrc location=" + input
        + " ! rawaudioparse format=pcm pcm-format=s16le sample-rate=44100 num-channels=2 ! audioconvert ! " + encoder
        + " ! fakesink";
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        // The time covers building the pipeline, reading the file and shutting down, alike for
        // both encoders.
        const auto start = std::chrono::steady_clock::now();
        if (!run(description))
            return -1;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    // Must come before the first pipeline that names "fdkaac", since elements are looked up by
    // name.
    gst_plugin_fdkaac_register();

    char pattern[] = "/tmp/ombrik-aac-bench-XXXXXX";
    // mkdtemp writes the real name over the X's, so pattern is the folder's path from here on.
    if (!::mkdtemp(pattern))
        return 1;
    const std::string input = std::string(pattern) + "/input.pcm";
    // Rounded down to whole buffers: 5292000 / 1024 gives 5167, about 119.98 s of sound.
    const int buffers = kSeconds * 44100 / 1024;
    if (!run("audiotestsrc num-buffers=" + std::to_string(buffers)
            + " samplesperbuffer=1024 wave=pink-noise ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! filesink location=" + input))
        return 1;

    const double fdk = timeEncoder(input, "fdkaac bitrate=128000");
    const double libav = timeEncoder(input, "avenc_aac bitrate=128000");
    std::filesystem::remove_all(pattern);
    // A failed run gives -1; stopping here also keeps zero out of the divisions below.
    if (fdk <= 0 || libav <= 0)
        return 1;
    std::printf("AAC encoding of %d s of 44.1 kHz stereo at 128 kbit/s (best of %d)\n", kSeconds, kRounds);
    std::printf("  fdkaac     %.3f s  (%.0fx real time)\n", fdk, kSeconds / fdk);
    std::printf("  avenc_aac  %.3f s  (%.0fx real time)  baseline\n", libav, kSeconds / libav);
    // Below 1 fdkaac is the faster: 0.50 means it took half the time.
    std::printf("  ratio fdkaac/avenc_aac time: %.2f\n", fdk / libav);
    return 0;
}
