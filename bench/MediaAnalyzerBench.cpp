// Files analysed per second on one thread, one after the other, as the analysis task does
// (analyze at 0 in the quick bitrate mode, wait, release), beside GstDiscoverer's synchronous
// discovery of the same files in the same run: 1080p H.264 in Matroska and MP3.

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/MediaAnalyzer.h"

#include <glib.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;

namespace {

// The encoded original counts as one of the copies, so a full measurement makes 8 * 3 = 24 passes
// over a file.
constexpr int kCopies = 8;
constexpr int kRounds = 3;

// Creates a new analyzer for each pass, so its construction and release are part of the measured
// time. A failed analysis ends the program, because a rate over fewer files could not be compared.
double analyzerRate(const std::vector<std::string>& files)
{
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round)
    {
        for (const std::string& file : files)
        {
            Ombrik::Foundation::AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(file.c_str(), false, true, 3);
            auto future = analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick);
            // An analysis that outlasts the first wait is told to finish its buffer counting and
            // gets a second, shorter wait. The check below then judges both paths alike.
            if (!future.tryWait(30000))
            {
                analyzer->finishAudioBufferCounting();
                future.tryWait(5000);
            }
            if (!future.isDone() || future.isFailed())
            {
                std::fprintf(stderr, "no analysis of %s\n", file.c_str());
                std::exit(1);
            }
            // Runs after a successful analysis too, before the AutoPtr gives up its reference at
            // the end of the pass.
            analyzer->cancel();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The product is a whole number and the division is in floating point: 8 files in 3 rounds
    // over 2 s give 12 files/s.
    return files.size() * kRounds / seconds;
}

// One discoverer serves all the passes and is created before the clock starts, so unlike the
// analyzer its construction is not in the rate.
double discovererRate(const std::vector<std::string>& files)
{
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(30 * GST_SECOND, &error);
    if (!discoverer)
        std::exit(1);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round)
    {
        for (const std::string& file : files)
        {
            gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
            GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &error);
            g_free(uri);
            // A returned info does not yet mean success, since it can carry a timeout or an error
            // as its result; both are tested.
            if (!info || gst_discoverer_info_get_result(info) != GST_DISCOVERER_OK)
            {
                std::fprintf(stderr, "no discovery of %s\n", file.c_str());
                std::exit(1);
            }
            // The info belongs to the caller, so without this each pass would leak one.
            g_object_unref(info);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_object_unref(discoverer);
    return files.size() * kRounds / seconds;
}

// Encodes once and copies the result, so all files of a set have the same content: "video.mkv",
// then "1-video.mkv" to "7-video.mkv". The arguments go to the shell unquoted, as they are several
// words, while the path is quoted.
std::vector<std::string> makeFiles(const std::string& folder, const std::string& name, const std::string& arguments)
{
    const std::string first = folder + "/" + name;
    if (std::system(("ffmpeg -v error -y " + arguments + " '" + first + "'").c_str()) != 0)
        std::exit(1);
    std::vector<std::string> files{first};
    for (int copy = 1; copy < kCopies; ++copy)
    {
        files.push_back(folder + "/" + std::to_string(copy) + "-" + name);
        std::filesystem::copy_file(first, files.back());
    }
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    gst_pb_utils_init();
    registerStaticPluginTable();
    Ombrik::Foundation::RunLoop::initialize();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The loop needs its own thread because the main thread blocks while it waits for an analysis.
    std::thread loopThread([loop] { g_main_loop_run(loop); });

    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/analyzer-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
        {"1080p H.264 + AAC MKV (10 s)",
         makeFiles(folder, "video.mkv",
                   "-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440 -t 10 "
                   "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac")},
        {"MP3 (60 s, 128 kb/s)", makeFiles(folder, "audio.mp3", "-f lavfi -i sine=frequency=440 -t 60 -c:a libmp3lame -b:a 128k")},
    };
    for (const auto& [title, files] : sets)
    {
        // The results of these short passes are dropped, which keeps first-use costs out of both
        // figures.
        analyzerRate({files.front()});
        discovererRate({files.front()});
        const double ours = analyzerRate(files);
        const double theirs = discovererRate(files);
        std::printf("%s: analyzer %.1f files/s\n", title.c_str(), ours);
        std::printf("%s: baseline GstDiscoverer %.1f files/s\n", title.c_str(), theirs);
        // Above 1 the analyzer was faster: 30 files/s against 20 gives 1.50.
        std::printf("%s: ratio analyzer / discoverer: %.2f\n", title.c_str(), ours / theirs);
    }

    // With an error code the removal does not throw, so a leftover file cannot stop the shutdown
    // below.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // Analyzers are destroyed on executor threads once the main loop has answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The loop has to run until the pause above is over, since the analyzers still wait for its
    // answers.
    g_main_loop_quit(loop);
    loopThread.join();
    g_main_loop_unref(loop);
    Ombrik::Foundation::RunLoop::shutdown();
    return 0;
}
