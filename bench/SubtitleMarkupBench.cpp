// The subtitle markup parser in MB/s over 10 MiB of generated SRT-style cue text, cue by cue,
// beside a plain byte copy and g_markup_escape_text of the same cues in the same run.
// Median of interleaved rounds.

#include "Server/Subtitles/SubtitleMarkup.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using Ombrik::Foundation::String;

namespace {

// Adds whole cues until the total is reached, so the result exceeds it by less than one cue. The
// fixed seed gives the same sequence of random numbers on each run, which keeps figures from
// different runs comparable.
std::vector<std::string> makeCues(std::size_t totalBytes)
{
    const char* words[] = {"the", "night", "was", "dark", "and", "päivä", "oli", "kaunis", "日本語", "I", "said", "no"};
    // Opening and closing tags are paired by index, so both arrays must keep the same length.
    const char* opens[] = {"<i>", "<b>", "<u>", "<font color=\"#ffff00\">", "<font color=\"light blue\">"};
    const char* closes[] = {"</i>", "</b>", "</u>", "</u>", "</u>"};
    std::mt19937 random(66);
    std::vector<std::string> cues;
    std::size_t size = 0;
    while (size < totalBytes)
    {
        std::string cue;
        const int lines = 1 + static_cast<int>(random() % 2);
        for (int line = 0; line < lines; ++line)
        {
            if (line)
                cue += '\n';
            // Six outcomes for five tags: 0 to 4 choose a tag, 5 leaves the line plain, so about
            // one line in six has no markup.
            const int styled = static_cast<int>(random() % 6);
            if (styled < 5)
                cue += opens[styled];
            const int count = 3 + static_cast<int>(random() % 7);
            for (int w = 0; w < count; ++w)
            {
                cue += words[random() % std::size(words)];
                // Words are separated by spaces and the last one gets a full stop or a comma.
                cue += w + 1 < count ? " " : (random() % 2 ? "." : ",");
            }
            if (styled < 5)
                cue += closes[styled];
        }
        // The size must be read before the cue is moved away on the next line.
        size += cue.size();
        cues.push_back(std::move(cue));
    }
    return cues;
}

template <class Work>
double seconds(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seven rounds give index 3, the middle value. The argument is a copy, so the caller's order
// stays.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const std::vector<std::string> cues = makeCues(10u << 20);
    // The parser takes String, so the conversion is done here, outside the timed work.
    std::vector<String> texts(cues.begin(), cues.end());
    std::size_t bytes = 0;
    for (const auto& cue : cues)
        bytes += cue.size();
    const double megabytes = static_cast<double>(bytes) / (1 << 20);

    std::vector<double> copy, escape, markup;
    // Each kind of work adds something of its result here and the exit status depends on it, so
    // the compiler cannot drop the work as unused.
    std::size_t sink = 0;
    for (int round = 0; round < 7; ++round)
    {
        copy.push_back(seconds([&] {
            for (const auto& cue : cues)
            {
                std::string copied(cue);
                sink += copied.size();
            }
        }));
        escape.push_back(seconds([&] {
            for (const auto& cue : cues)
            {
                gchar* escaped = g_markup_escape_text(cue.data(), static_cast<gssize>(cue.size()));
                sink += escaped[0];
                // Freed inside the timed work, just as the copied string is destroyed inside its
                // own.
                g_free(escaped);
            }
        }));
        markup.push_back(seconds([&] {
            for (const auto& text : texts)
                sink += Ombrik::Talveen::Subtitles::parseMarkup(text).size();
        }));
    }
    std::printf("subtitle markup over %.1f MiB in %zu cues (median of 7 interleaved rounds)\n", megabytes, cues.size());
    std::printf("  byte copy:            %8.1f MB/s\n", megabytes / median(copy));
    std::printf("  g_markup_escape_text: %8.1f MB/s\n", megabytes / median(escape));
    // The times are divided the other way round to give speeds: an escape median of 0.2 s and a
    // markup median of 0.4 s print as 0.50 x escape.
    std::printf("  parseMarkup:          %8.1f MB/s  (%.2f x escape, %.3f x copy)\n", megabytes / median(markup),
                median(escape) / median(markup), median(copy) / median(markup));
    return sink == 0 ? 1 : 0;
}
