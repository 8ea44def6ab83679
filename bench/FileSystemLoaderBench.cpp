// Time for the real file-system loader to load folders of 200 and 1000 real video files whose
// media information the service analysed and stored beforehand, beside a plain readdir and
// stat walk of the same folder in the same run (interleaved rounds, medians).

#include "bench/AnalysedFolder.h"
#include "bench/DirectoryWalk.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <glib.h>
#include <gst/gst.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Model;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;

namespace {

// For each size, main fills a folder, registers it as a share and times loader.load on it in turn
// with walkDirectory, then prints both medians and their ratio. Counting stands at the receiving
// end of the loader and keeps nothing but the number of children. The exit status is zero only if
// the clip was made and the analysed, delivered and walked counts all equal the folder size, so a
// fast but incomplete load does not pass.
constexpr int kFolderSizes[] = {200, 1000};
// An odd number, so the median is a time that was really measured: element 7 of the 15 sorted
// ones.
constexpr int kRounds = 15;

struct Counting : ItemLoader::LoadResult
{
    // Always active and never asking for partial results, so this receiver gives the loader no
    // reason to stop early or deliver in portions.
    bool isActive() override { return true; }
    bool shouldSendPartialResult() override { return false; }
    void setItem(const AutoPtr<Item>&) override {}
    void setExpectedChildrenCount(int) override {}
    void addChild(const AutoPtr<Item>&) override { ++children; }
    void setProperty(const String&, const Value&) override {}
    int children = 0;
};

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class F>
double milliseconds(F&& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    Ombrik::TestSupport::processHome();
    Ombrik::TestSupport::ensureRunLoop();
    gst_init(nullptr, nullptr);
    Ombrik::Talveen::Transcoding::registerStaticPluginTable();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // g_main_loop_run blocks until the loop is told to quit, so it gets a thread of its own and
    // leaves this one free for the timing.
    std::thread loopThread([loop] { g_main_loop_run(loop); });

    // tempName only makes up a path, so the folder has to be created before the clip is written
    // into it.
    const std::string base = Poco::TemporaryFile::tempName();
    Poco::File(base).createDirectories();
    const std::string clip = base + "/clip.mp4";
    int status = makeBenchClip(clip) ? 0 : 1;
    FileSystemLoader loader;
    for (int size : kFolderSizes)
    {
        // Leaves the loop instead of returning, because the shutdown and the removal of the
        // temporary folder below must still happen.
        if (status != 0)
            break;
        const std::string folder = base + "/folder" + std::to_string(size);
        const int analysed = fillAnalysedFolder(folder, clip, size);
        const String shareId("bench" + std::to_string(size));
        ShareManager::instance().addShare(AutoPtr<Share>(new FileSystemShare(
            shareId, shareId, String(folder),
            Ombrik::Foundation::Bookmark::fromPath(String(folder + "/"), String(folder)), {}, true)));
        ItemId id{String(FileSystemLoader::kLoaderId)};
        // Ties the request to the share registered just above; both must carry the same id, such
        // as "bench200".
        id.setProperty("Share", Value(shareId));
        ItemLoader::LoadSettings settings;
        (*settings)[String("LoadChildren")] = Value(true);
        int delivered = 0;
        int walked = 0;
        // Each run gets a fresh Counting, so delivered holds the children of the latest load and
        // not a sum over the rounds.
        const auto load = [&] {
            Counting result;
            loader.load(id, settings, &result, nullptr);
            delivered = result.children;
        };
        // The first load warms the caches and is not counted.
        load();
        std::vector<double> loads, walks;
        for (int round = 0; round < kRounds; ++round)
        {
            // Load and walk alternate within a round, so a slow spell of the machine affects both
            // sides alike.
            loads.push_back(milliseconds(load));
            walks.push_back(milliseconds([&] { walked = walkDirectory(folder); }));
        }
        std::printf("file-system loader, %d analysed video files: %.2f ms (%d items, %d analysed)\n", size,
                    median(loads), delivered, analysed);
        std::printf("baseline readdir + stat walk of the same folder: %.2f ms (%d entries)\n", median(walks), walked);
        std::printf("ratio loader / walk: %.1f\n", median(walks) > 0 ? median(loads) / median(walks) : 0.0);
        if (delivered != size || walked != size || analysed != size)
            status = 1;
    }
    // Work is wound down before what it may run on: analyses are cancelled first, then the run
    // loop and the shares go. The GLib loop is released only after its thread has been joined,
    // since that thread uses it until g_main_loop_run returns.
    Ombrik::Talveen::Model::MediaInfoService::instance().cancelAnalyses();
    Ombrik::Foundation::RunLoop::shutdown();
    ShareManager::instance().clear();
    g_main_loop_quit(loop);
    loopThread.join();
    g_main_loop_unref(loop);
    // The argument makes the removal recursive, taking the clip and the filled folders along.
    Poco::File(base).remove(true);
    return status;
}
