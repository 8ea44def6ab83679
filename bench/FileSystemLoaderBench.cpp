// Time to load a folder of 1000 video files whose media information is cached, beside a
// plain readdir and stat walk of the same folder in the same run.

#include "bench/DirectoryWalk.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Foundation/Bookmark.h"
#include "tests/support/ProcessHome.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Model;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;

namespace {

constexpr int kFiles = 1000;
constexpr int kRounds = 30;

// Answers every file from a ready record, as a store hit would.
class CachedLoader : public FileSystemLoader
{
protected:
    AutoPtr<MediaInfo> fetchMediaInfo(const Ombrik::Foundation::FileInfo& file, bool) override
    {
        AutoPtr<MediaInfo> info(new MediaInfo);
        info->setProperty("Duration", Value(5.0));
        info->setProperty("MimeType", Value("video/x-matroska"));
        info->setProperty("Path", Value(file.path()));
        return info;
    }
};

struct Counting : ItemLoader::LoadResult
{
    bool isActive() override { return true; }
    bool shouldSendPartialResult() override { return false; }
    void setItem(const AutoPtr<Item>&) override {}
    void setExpectedChildrenCount(int) override {}
    void addChild(const AutoPtr<Item>&) override { ++children; }
    void setProperty(const String&, const Value&) override {}
    int children = 0;
};

template <class F>
double medianMilliseconds(F&& body)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main()
{
    Ombrik::TestSupport::processHome();
    const std::string folder = Poco::TemporaryFile::tempName();
    Poco::File(folder).createDirectories();
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(folder + "/film-" + std::to_string(i) + ".mkv") << "x";
    ShareManager::instance().addShare(AutoPtr<Share>(new FileSystemShare(
        String("bench"), String("Bench"), String(folder),
        Ombrik::Foundation::Bookmark::fromPath(String(folder + "/"), String(folder)), {}, true)));

    CachedLoader loader;
    ItemId id{String(FileSystemLoader::kLoaderId)};
    id.setProperty("Share", Value("bench"));
    ItemLoader::LoadSettings settings;
    (*settings)[String("LoadChildren")] = Value(true);
    int delivered = 0;
    const double loadMs = medianMilliseconds([&] {
        Counting result;
        loader.load(id, settings, &result, nullptr);
        delivered = result.children;
    });
    int walked = 0;
    const double walkMs = medianMilliseconds([&] { walked = walkDirectory(folder); });
    std::printf("file-system loader, %d video files with cached media information: %.2f ms (%d items)\n", kFiles,
                loadMs, delivered);
    std::printf("baseline readdir + stat walk of the same folder:                %.2f ms (%d entries)\n", walkMs,
                walked);
    std::printf("ratio loader / walk: %.1f\n", walkMs > 0 ? loadMs / walkMs : 0.0);
    ShareManager::instance().clear();
    Poco::File(folder).remove(true);
    return delivered == kFiles && walked == kFiles ? 0 : 1;
}
