// Music files imported per second by the audio tag import (tags, audio properties and the
// picture, as ombrik-tag-import --artwork does) beside mutagen reading the same tags and
// pictures of the same 500 generated files (MP3, M4A, FLAC) in the same run. Rounds alternate
// between the two; the figures are medians of the rounds.

#include "Server/Core/MediaInfo/ImportFactory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Ombrik::Talveen::Model::ImportFactory;

constexpr int kFiles = 500;
constexpr int kRounds = 7;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds for one import of every file; exits when a file gives no record.
double importRound(const std::vector<std::string>& files)
{
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& file : files)
    {
        if (!ImportFactory::instance().createMediaInfo(file, true))
        {
            std::fprintf(stderr, "no record for %s\n", file.c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds mutagen took over every file, timed inside the interpreter (its start-up excluded).
double mutagenRound(const fs::path& folder, std::size_t expected)
{
    const std::string command = "/usr/bin/python3 '" MUSIC_FIXTURES "' walk '" + folder.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    unsigned long count = 0;
    double seconds = 0;
    const bool read = pipe && std::fscanf(pipe, "%lu %lf", &count, &seconds) == 2;
    if (pipe)
        pclose(pipe);
    if (!read || count != expected)
    {
        std::fprintf(stderr, "mutagen read %lu of %zu files\n", count, expected);
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main()
{
    std::string pattern = (fs::temp_directory_path() / "ombrik-tag-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path folder = pattern;
    const std::string make = "/usr/bin/python3 '" MUSIC_FIXTURES "' library '" + folder.string() + "' " + std::to_string(kFiles);
    if (std::system(make.c_str()) != 0)
    {
        std::fprintf(stderr, "making the music files failed\n");
        fs::remove_all(folder);
        return 1;
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());

    importRound(files); // warm the page cache for both readers
    std::vector<double> imports;
    std::vector<double> mutagen;
    for (int round = 0; round < kRounds; ++round)
    {
        imports.push_back(importRound(files));
        mutagen.push_back(mutagenRound(folder, files.size()));
    }
    fs::remove_all(folder);

    const double importRate = files.size() / median(imports);
    const double mutagenRate = files.size() / median(mutagen);
    std::printf("tag import of %zu files (MP3, M4A, FLAC with artwork), median of %d interleaved rounds:\n",
                files.size(), kRounds);
    std::printf("  ImportFactory::createMediaInfo  %8.0f files/s\n", importRate);
    std::printf("  mutagen (baseline)              %8.0f files/s\n", mutagenRate);
    std::printf("  ratio                           %8.2f x\n", importRate / mutagenRate);
    return 0;
}
