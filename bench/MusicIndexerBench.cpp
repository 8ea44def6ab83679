// Files per second of a music indexer run over 2,000 generated MP3, M4A and FLAC files with
// tags (store emptied first, so every file is read and stored in "Data/MediaInfo.db"), beside
// mutagen reading the same tags of the same files in the same run, and the time of a second
// run over the unchanged files. Rounds alternate; the figures are medians of the rounds.

#include "Server/Core/MediaInfo/IndexingProgress.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/MediaInfo/MusicIndexer.h"
#include "Server/Foundation/Bookmark.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/SqliteCli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Ombrik;
using Talveen::Model::IndexingProgress;
using Talveen::Model::MediaInfoStore;
using Talveen::Model::MusicIndexer;

constexpr int kFiles = 2000;
constexpr int kRounds = 5;

// A share that gives away its folder through the bookmark alone: paths() is empty, and the names
// are fixed and say nothing about the location.
class FolderShare : public Talveen::Model::Share
{
public:
    explicit FolderShare(const std::string& path) : path(path) {}
    Foundation::String name() const override { return "Music"; }
    Foundation::Set<Foundation::String> paths() const override { return {}; }
    bool isListed() const override { return true; }
    Foundation::String displayName() const override { return "Music"; }
    Foundation::Bookmark bookmark() const override { return Foundation::Bookmark::fromPath(path, path); }
    bool isAccessibleBy(const Foundation::String&) const override { return true; }

private:
    std::string path;
};

// Sorts its own copy and takes the middle: with five rounds that is element 2, the third smallest.
// The list must not be empty, since there would be no element to read.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each call starts with new progress and a new share list, both made before the clock starts, so
// the time is that of index() alone. What carries over between runs is the indexer and the store.
double indexRun(MusicIndexer& indexer, const std::string& folder)
{
    IndexingProgress progress;
    Foundation::List<Foundation::AutoPtr<Talveen::Model::Share>> shares;
    shares.append(Foundation::AutoPtr<Talveen::Model::Share>(new FolderShare(folder)));
    const auto start = std::chrono::steady_clock::now();
    indexer.index(progress, shares);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds mutagen took over the tags of every file, timed inside the interpreter.
double mutagenRound(const std::string& folder)
{
    // MUSIC_FIXTURES has to be a string literal, because the compiler joins it with the literals
    // beside it. The script is expected to print a file count and then the seconds.
    const std::string command = "/usr/bin/python3 '" MUSIC_FIXTURES "' walk '" + folder + "' --tags";
    FILE* pipe = popen(command.c_str(), "r");
    unsigned long count = 0;
    double seconds = 0;
    // Both numbers must be parsed. If the pipe could not be opened, the && skips the read and the
    // zeros set above go into the message.
    const bool read = pipe && std::fscanf(pipe, "%lu %lf", &count, &seconds) == 2;
    // pclose waits for the interpreter to exit, so it does not run on into the next round's
    // timing.
    if (pipe)
        pclose(pipe);
    // A different count would mean that the baseline did another amount of work, so the run ends
    // instead of printing a misleading ratio.
    if (!read || count != static_cast<unsigned long>(kFiles))
    {
        std::fprintf(stderr, "mutagen read %lu of %d files\n", count, kFiles);
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main()
{
    const std::string home = TestSupport::processHome();
    TestSupport::ensureRunLoop();
    const std::string folder = home + "/Music";
    const std::string make = "/usr/bin/python3 '" MUSIC_FIXTURES "' library '" + folder + "' " + std::to_string(kFiles);
    // The empty home is tested first, so that the generator is not started on "/Music" at the root
    // of the file system.
    if (home.empty() || std::system(make.c_str()) != 0)
    {
        std::fprintf(stderr, "making the music files failed\n");
        return 1;
    }

    MediaInfoStore& store = MediaInfoStore::instance();
    Foundation::AutoPtr<MusicIndexer> indexer(new MusicIndexer);
    std::vector<double> full;
    std::vector<double> unchanged;
    std::vector<double> mutagen;
    for (int round = 0; round < kRounds; ++round)
    {
        // The order within a round is fixed: the first run needs the emptied store, and the second
        // needs the rows that the first has just left there.
        store.deleteDatabase();
        full.push_back(indexRun(*indexer, folder));
        unchanged.push_back(indexRun(*indexer, folder));
        mutagen.push_back(mutagenRound(folder));
    }
    // Since each round empties the store, the count is that of the last round, 2000 and not 10000.
    // It is checked before printing, as runs that skipped files would look too fast.
    const std::string rows = TestSupport::sqliteCli(store.path().str(), "select count(*) from media_info");
    if (rows != std::to_string(kFiles))
    {
        std::fprintf(stderr, "%s files stored of %d\n", rows.c_str(), kFiles);
        return 1;
    }

    std::printf("music indexer over %d files (MP3, M4A, FLAC with tags), median of %d interleaved rounds:\n", kFiles,
                kRounds);
    // The rate comes from the median time: 2000 files in 4 s are 500 files/s.
    std::printf("  first run (read and store)   %8.0f files/s  (%.2f s)\n", kFiles / median(full), median(full));
    std::printf("  mutagen tags (baseline)      %8.0f files/s  (%.2f s)\n", kFiles / median(mutagen), median(mutagen));
    // Baseline time over indexer time, so above 1 the indexer was faster: 6 s against 4 s gives
    // 1.50.
    std::printf("  ratio                        %8.2f x\n", median(mutagen) / median(full));
    std::printf("  second run, nothing changed  %8.3f s\n", median(unchanged));
    return 0;
}
