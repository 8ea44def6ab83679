// The first browse of a folder: LOAD_ITEMS with "ChildrenDetailsLoadPolicy" 1 over the session
// protocol of 200 video files of distinct content that the store has never seen, so the
// file-system loader has each analysed (preview frame included) through the media-information
// service and stored, beside gst-discoverer-1.0 discovering the same 200 files one after the
// other, in the same run: files per second, 5 interleaved rounds (a fresh folder each, the side
// that goes first alternating), medians.

#include "bench/LoadItemsServer.h"

#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Foundation/FileInfoProvider.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Ombrik;
using namespace Ombrik::Bench;

namespace {

constexpr int kFiles = 200;
constexpr int kRounds = 5;

// Copies of the clip, each closed by a "free" box of its own length, so that every file is
// new content to the store (its resource hash differs) and still a valid MP4 file.
std::vector<std::string> makeDistinctFiles(const std::string& folder, const std::string& clip, int round)
{
    std::filesystem::create_directories(folder);
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i)
    {
        files.push_back(folder + "/film-" + std::to_string(i) + ".mp4");
        std::filesystem::copy_file(clip, files.back(), std::filesystem::copy_options::overwrite_existing);
        const std::string payload = "round " + std::to_string(round) + " file " + std::to_string(i);
        const std::uint32_t size = std::uint32_t(8 + payload.size());
        const char box[8] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size), 'f', 'r', 'e', 'e'};
        std::ofstream(files.back(), std::ios::app | std::ios::binary).write(box, 8) << payload;
    }
    return files;
}

// How many of the files the store now holds a complete record of.
int storedComplete(const std::vector<std::string>& files)
{
    int complete = 0;
    for (const std::string& file : files)
    {
        Foundation::AutoPtr<Talveen::Model::MediaInfo> info = Talveen::Model::MediaInfoService::instance().getMediaInfo(
            Foundation::FileInfoProvider::instance().getFileInfo(Foundation::String(file), 3), false, false);
        complete += info && info->getParsingErrors()->empty() && info->getDuration() > 0;
    }
    return complete;
}

} // namespace

int main()
{
    LoadItemsServer server;
    int status = server.ok() ? 0 : 1;
    std::vector<std::vector<std::string>> files;
    for (int round = 0; round < kRounds && status == 0; ++round)
    {
        const std::string folder = server.base() + "/first" + std::to_string(round);
        files.push_back(makeDistinctFiles(folder, server.clip(), round));
        server.addShare("first" + std::to_string(round), folder);
    }
    if (status != 0)
        return status;
    server.start();
    std::vector<double> loads, discoverers;
    int lastChildren = 0, lastComplete = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        std::string command = "gst-discoverer-1.0";
        for (const std::string& file : files[std::size_t(round)])
            command += " '" + file + "'";
        command += " > /dev/null 2>&1";
        for (int side = 0; side < 2; ++side)
        {
            if ((side == 0) == (round % 2 == 0))
            {
                const Load load = server.loadItems("first" + std::to_string(round), "\"ChildrenDetailsLoadPolicy\":1");
                loads.push_back(kFiles / (load.final / 1000));
                lastChildren = load.children;
                server.runAnsweringHeartbeats([&] { lastComplete = storedComplete(files[std::size_t(round)]); });
                if (load.children != kFiles || lastComplete != kFiles)
                    status = 1;
            }
            else
            {
                double milliseconds = 0;
                server.runAnsweringHeartbeats([&] {
                    const auto start = std::chrono::steady_clock::now();
                    if (std::system(command.c_str()) != 0)
                        status = 1;
                    milliseconds = msSince(start);
                });
                discoverers.push_back(kFiles / (milliseconds / 1000));
            }
        }
    }
    std::printf("first LOAD_ITEMS of %d new video files, analysed one by one: %.1f files/s (%d items, %d stored complete)\n",
                kFiles, median(loads), lastChildren, lastComplete);
    std::printf("baseline gst-discoverer-1.0 over the same files, one after the other: %.1f files/s\n",
                median(discoverers));
    std::printf("ratio LOAD_ITEMS / gst-discoverer-1.0: %.2f\n",
                median(discoverers) > 0 ? median(loads) / median(discoverers) : 0.0);
    return status;
}
