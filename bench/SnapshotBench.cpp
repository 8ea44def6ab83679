// Time of one accurate snapshot (pipeline built, frame decoded at the time, encoded as JPEG at
// quality 97, as the snapshot service does) beside ffmpeg's "-ss T -i F -frames:v 1 -f
// image2pipe -" of the same frame, on the same file in the same run. Medians of alternating
// rounds.

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/ImageScaling.h"
#include "Server/Transcoding/VideoSnapshot.h"

#include <glib.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;

namespace {

// Turns the snapshot's callbacks, which may come on another thread, into one blocking wait. The
// first outcome decides; the mutex guards both flags.
class Waiter : public VideoSnapshot::Delegate
{
public:
    void onFrame(Ombrik::Foundation::AutoPtr<VideoSnapshot>, const Image& image, double, int, int) override
    {
        // Encoding happens before finish, so the JPEG work falls inside the measured time. An
        // empty result counts as a failure.
        const std::size_t size = encodeJpeg(image, 97).getSize();
        finish(size > 0);
    }
    void onError(Ombrik::Foundation::AutoPtr<VideoSnapshot>, const Ombrik::Foundation::String& text) override
    {
        std::fprintf(stderr, "snapshot error: %s\n", text.c_str());
        finish(false);
    }
    // The end of the stream before any frame is a failure; after a frame, finish ignores it.
    void onEndOfStream(Ombrik::Foundation::AutoPtr<VideoSnapshot>) override { finish(false); }

    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers wake-ups without cause and an outcome that came before the wait
        // began. After 60 s without one, wait returns false.
        condition.wait_for(lock, std::chrono::seconds(60), [this] { return done; });
        return done && ok;
    }

private:
    void finish(bool success)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (done)
            return;
        done = true;
        ok = success;
        condition.notify_all();
    }

    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    bool ok = false;
};

// Measures from before the snapshot is created until its frame is encoded. The waiter is a local
// that the snapshot holds by address, so it is declared first and the snapshot is cancelled before
// the function returns.
double snapshotSeconds(const std::string& file, double at)
{
    Waiter waiter;
    const auto start = std::chrono::steady_clock::now();
    Ombrik::Foundation::AutoPtr<VideoSnapshot> snapshot = VideoSnapshot::create(&waiter, file.c_str(), true, true, 3);
    snapshot->getSnapshot(at);
    const bool ok = waiter.wait();
    // Read before cancel, so that taking the pipeline down is not counted.
    const auto end = std::chrono::steady_clock::now();
    snapshot->cancel();
    if (!ok)
    {
        std::fprintf(stderr, "no snapshot\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(end - start).count();
}

// Includes the start of the shell and of ffmpeg, while our side runs in a process that is already
// up.
double ffmpegSeconds(const std::string& file, double at)
{
    const std::string command = "ffmpeg -v error -ss " + std::to_string(at) + " -i '" + file
                                + "' -frames:v 1 -f image2pipe - > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
    {
        std::fprintf(stderr, "ffmpeg failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Odd, so the median is the sixth of eleven sorted values.
constexpr int rounds = 11;

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    registerStaticPluginTable();
    Ombrik::Foundation::RunLoop::initialize();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The main thread blocks in Waiter::wait, so the main loop runs on a thread of its own.
    std::thread loopThread([loop] { g_main_loop_run(loop); });

    char folder[] = "/tmp/snapshot-bench-XXXXXX";
    // mkdtemp writes the final name into the array, which is why folder is not a string literal
    // pointer.
    if (!::mkdtemp(folder))
        return 1;
    const std::string file = std::string(folder) + "/in.mp4";
    // 20 s of 720p with key frames 10 s apart, so that an accurate seek decodes many frames.
    const std::string encode = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 "
                               "-c:v libx264 -preset veryfast -g 250 -keyint_min 250 -sc_threshold 0 '" + file + "'";
    if (std::system(encode.c_str()) != 0)
        return 1;
    // The nearest key frame before this is at 0 s, so at 25 frames a second about 175 frames are
    // decoded before the wanted one.
    const double at = 7.0;
    std::vector<double> ours, theirs;
    // One untimed run of each side, so that first-use costs and a cold file cache do not weigh on
    // the first round.
    snapshotSeconds(file, at);
    ffmpegSeconds(file, at);
    for (int round = 0; round < rounds; ++round)
    {
        ours.push_back(snapshotSeconds(file, at));
        theirs.push_back(ffmpegSeconds(file, at));
    }
    const double snapshot = median(ours) * 1000;
    const double ffmpeg = median(theirs) * 1000;
    std::printf("accurate snapshot at %.1f s of 720p (GOP 10 s), JPEG q97: %.1f ms\n", at, snapshot);
    std::printf("baseline ffmpeg -ss %.1f -i F -frames:v 1 -f image2pipe -: %.1f ms\n", at, ffmpeg);
    std::printf("ratio snapshot / ffmpeg: %.2f\n", snapshot / ffmpeg);

    std::error_code ignored;
    // The overload with an error code does not throw, so a failed removal cannot skip the shutdown
    // below.
    std::filesystem::remove_all(folder, ignored);
    // Snapshots are destroyed on executor threads once the main loop has answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The loop is released only after its thread has left it.
    g_main_loop_quit(loop);
    loopThread.join();
    g_main_loop_unref(loop);
    Ombrik::Foundation::RunLoop::shutdown();
    return 0;
}
