// Cached look-ups of the media-information service over 1000 files beside the sqlite3 command
// reading the same rows, and 30 analyses by three callers beside three gst-discoverer-1.0
// processes over the same files, in one run.
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <glib.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik;
using Foundation::AutoPtr;
using Talveen::Model::MediaInfo;
using Talveen::Model::MediaInfoService;
using Talveen::Model::MediaInfoStore;
using Talveen::Model::Value;

namespace {

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Asks the provider anew on each call. The timed loops below call it inside their measurement, so
// the service's figures include this look-up.
Foundation::FileInfo info(const std::string& path)
{
    return Foundation::FileInfoProvider::instance().getFileInfo(path, 3);
}

} // namespace

int main()
{
    const std::string home = TestSupport::processHome();
    TestSupport::ensureRunLoop();
    gst_init(nullptr, nullptr);
    Talveen::Transcoding::registerStaticPluginTable();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread loopThread([loop] { g_main_loop_run(loop); });
    // A quit that comes before g_main_loop_run has begun would be lost and the join at the end
    // would hang, so the loop must be seen running first.
    TestSupport::waitFor([loop] { return g_main_loop_is_running(loop) != FALSE; });

    // The closing slash is needed twice: file names are appended directly, and the SQL below
    // compares the directory column with this exact text.
    const std::string folder = home + "/media/";
    std::filesystem::create_directories(folder);
    // Collects the exit statuses of the shell commands by OR, so one failure is kept whatever
    // follows: 0 | 256 | 0 is 256, and the program then returns 1.
    int status = 0;
    {
        // The block makes the service and then the store go away while the main loop still runs.
        AutoPtr<MediaInfoStore> store(new MediaInfoStore);
        MediaInfoService service(store);

        // 1000 files, each with a record of a video and an audio stream in the store.
        std::vector<std::string> files;
        for (int index = 0; index < 1000; ++index)
        {
            files.push_back(folder + "cached" + std::to_string(index) + ".mkv");
            // The temporary stream closes at the end of this statement, so the file is complete
            // before its information is read for the key. The text is no video; what the look-ups
            // find are the records stored here.
            std::ofstream(files.back()) << "file " << index;
            AutoPtr<MediaInfo> record(new MediaInfo);
            record->setProperty("Duration", Value(120.0 + index));
            record->setProperty("Title", Value("Film " + std::to_string(index)));
            AutoPtr<MediaInfo::Stream> video(new MediaInfo::Stream(MediaInfo::eVideoStream, "video0"));
            video->setProperty("MimeType", Value("video/x-h264"));
            video->setProperty("Width", Value(1920));
            record->addStream(video);
            AutoPtr<MediaInfo::Stream> audio(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio0"));
            audio->setProperty("MimeType", Value("audio/mpeg"));
            record->addStream(audio);
            // The key is built from the information of the file on disk. The files must therefore
            // stay unchanged until the look-ups, which start from the same information.
            store->storeMediaInfo(MediaInfoStore::Key(info(files.back())), record);
        }
        // One look-up before the clock starts keeps the cost of the first access out of the
        // figure.
        service.getMediaInfo(info(files[0]), false, false);
        auto start = std::chrono::steady_clock::now();
        int found = 0;
        for (const std::string& file : files)
            found += bool(service.getMediaInfo(info(file), false, false));
        const double cached = seconds(start);

        const std::string script = home + "/read.sql";
        {
            // Leaving this block closes the script, so that sqlite3 reads all of it. It holds one
            // statement per file for a single process, whose start is part of the measured time.
            std::ofstream sql(script);
            for (int index = 0; index < 1000; ++index)
                sql << "select * from property where media_info_id = (select id from media_info where category='FS' "
                       "and directory='"
                    << folder << "' and name='cached" << index << ".mkv');\n";
        }
        const std::string database = home + "/.local/share/MyrtaskServer/Data/MediaInfo.db";
        start = std::chrono::steady_clock::now();
        status |= std::system(("sqlite3 '" + database + "' < '" + script + "' > /dev/null").c_str());
        const double sqlite = seconds(start);
        // Both rates divide the number of files by the seconds taken: 0.05 s for 1000 files is
        // 20000 files/s. The found count shows whether the look-ups really hit.
        std::printf("cached getMediaInfo: %.0f files/s (%d of 1000 found); sqlite3 reading the same rows: %.0f files/s\n",
                    1000 / cached, found, 1000 / sqlite);

        // 30 short videos, each its own content.
        const std::string first = folder + "clip0.mp4";
        status |= std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
                               "sine=frequency=440:sample_rate=44100 -t 5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                               "-c:a aac '" + first + "'").c_str());
        std::vector<std::string> clips{first};
        for (int index = 1; index < 30; ++index)
        {
            clips.push_back(folder + "clip" + std::to_string(index) + ".mp4");
            std::filesystem::copy_file(first, clips.back());
            // Appends as many bytes as the index, one to clip1 and 29 to clip29, so that no two
            // clips have the same size or content.
            std::ofstream(clips.back(), std::ios::app) << std::string(size_t(index), 'x');
        }
        start = std::chrono::steady_clock::now();
        std::vector<std::thread> callers;
        std::atomic<int> analysed{0};
        for (int caller = 0; caller < 3; ++caller)
            callers.emplace_back([&, caller] {
                // Starting at the caller's number and stepping by 3 gives each thread ten clips of
                // its own: caller 1 takes 1, 4, 7 and so on up to 28. The number is captured by
                // value because the loop goes on changing it.
                for (int index = caller; index < 30; index += 3)
                {
                    AutoPtr<MediaInfo> result = service.getMediaInfo(info(clips[size_t(index)]), true, false);
                    // Adds 1 for a result without parsing errors and 0 otherwise; the && keeps a
                    // null result from being dereferenced. The counter is atomic because three
                    // threads add to it.
                    analysed += result && result->getParsingErrors()->empty();
                }
            });
        // Joining before the clock is read makes the time that of the slowest caller, and leaves
        // no thread using the locals it captured by reference.
        for (std::thread& caller : callers)
            caller.join();
        const double analyses = seconds(start);

        std::string discoverers;
        for (int caller = 0; caller < 3; ++caller)
        {
            // Shares out the clips exactly as the callers did, so both sides have the same split
            // of work. Each group becomes a background process of the form (gst-discoverer-1.0 'a'
            // 'b' > /dev/null) &.
            discoverers += "(gst-discoverer-1.0";
            for (int index = caller; index < 30; index += 3)
                discoverers += " '" + clips[size_t(index)] + "'";
            discoverers += " > /dev/null) & ";
        }
        // Without the wait the shell would return at once and the time would cover little more
        // than starting the processes.
        discoverers += "wait";
        start = std::chrono::steady_clock::now();
        status |= std::system(("/bin/sh -c \"" + discoverers + "\"").c_str());
        const double discovered = seconds(start);
        std::printf("30 analyses by three callers: %.2f s (%d complete); three gst-discoverer-1.0 over the same files: "
                    "%.2f s\n",
                    analyses, analysed.load(), discovered);
        service.cancelAnalyses();
    }
    g_main_loop_quit(loop);
    loopThread.join();
    g_main_loop_unref(loop);
    std::filesystem::remove_all(folder);
    return status == 0 ? 0 : 1;
}
