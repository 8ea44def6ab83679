// Loading an 8 MiB SRT file (about 100,000 cues) through loadSubtitleData, encoding detected
// as a request without one has it, beside "ffmpeg -i big.srt -f null -" on the same file; and
// detecting the charset of a set of samples made with iconv beside the uchardet command over
// the same files. Median of interleaved rounds, ratios printed.

#include "Server/Subtitles/CharsetDetectorImpl.h"
#include "Server/Subtitles/SubtitleLoader.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Subtitles;

namespace {

// Runs the work once and returns its wall time. The steady clock never jumps when the system time
// is set, and a child process counts in full because run() waits for it.
template <class Work>
double seconds(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's rounds in order. Five values give index 2,
// the middle one; an even count gives the upper of the two middle values. The list must not be
// empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// SRT time with a comma before the milliseconds: 3661001 ms becomes 01:01:01,001. Hours are not
// wrapped.
std::string timeText(unsigned long long ms)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%02llu:%02llu:%02llu,%03llu", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return buffer;
}

// The command goes through the shell, so quotes and redirections work in it. Zero means success.
int run(const std::string& command)
{
    return std::system(command.c_str());
}

} // namespace

int main()
{
    gst_init(nullptr, nullptr);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ombrik-subtitle-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;

    const char* lines[] = {"<i>Where are you going?</i>", "I told you, <b>never</b> again.", "- Päivää!\n- Hyvää yötä.",
                           "<font color=\"#ffff00\">[door slams]</font>", "We have to leave before dawn."};
    std::string srt;
    int cues = 0;
    // The size is tested before a cue is added. A cue here takes well under 200 bytes, so that
    // margin keeps the finished text below 8 MiB.
    while (srt.size() < 8u * 1024 * 1024 - 200)
    {
        // One cue starts every second and lasts 800 ms: index 5 runs from 00:00:05,000 to
        // 00:00:05,800.
        const unsigned long long start = 1000ull * static_cast<unsigned>(cues);
        srt += std::to_string(cues + 1) + "\n" + timeText(start) + " --> " + timeText(start + 800) + "\n" +
               lines[cues % 5] + "\n\n";
        ++cues;
    }
    const std::string big = folder + "/big.srt";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(big, std::ios::binary) << srt;

    SubtitleReference reference;
    reference.setType(SubtitleReference::ExternalFile);
    reference.setMimeType("application/x-srt");
    reference.setPath(big);

    std::vector<double> ours, ffmpeg;
    std::size_t loaded = 0;
    for (int round = 0; round < 5; ++round)
    {
        // The count is printed beside the number of cues written, so cues lost in loading show up
        // in the output.
        ours.push_back(seconds([&] { loaded = loadSubtitleData(reference, "")->bufferCount(); }));
        ffmpeg.push_back(seconds([&] { run("ffmpeg -v error -nostdin -i '" + big + "' -f null - > /dev/null 2>&1"); }));
    }
    std::printf("8 MiB SRT, %d cues (%zu loaded), median of 5 interleaved rounds\n", cues, loaded);
    std::printf("  loadSubtitleData:          %7.3f s\n", median(ours));
    std::printf("  ffmpeg -i big.srt -f null: %7.3f s\n", median(ffmpeg));
    // Both are times, so a ratio below 1 means loadSubtitleData was the faster.
    std::printf("  ratio ours/ffmpeg:         %7.2f\n", median(ours) / median(ffmpeg));

    // The encoding is both iconv's target and the file name. Each line must use only characters
    // its target has, since iconv fails on others: the euro sign is in the CP1252 line but not in
    // the ISO-8859-1 one.
    const struct
    {
        const char* encoding;
        const char* line;
    } samples[] = {
        {"CP1251", "Привет, как дела? Это тестовый субтитр на русском языке."},
        {"CP1252", "Voilà, c'est déjà l'été! « Ça va très bien », merci… 5 €."},
        {"ISO-8859-1", "Voilà, c'est déjà l'été! Où êtes-vous? Naïve façade."},
        {"ISO-8859-7", "Καλημέρα σας, τι κάνετε; Αυτό είναι ένα δοκιμαστικό κείμενο."},
        {"CP1250", "Příliš žluťoučký kůň úpěl ďábelské ódy, řekl dědeček."},
        {"SHIFT_JIS", "こんにちは、元気ですか？これは日本語のテスト字幕です。"},
        {"GB18030", "你好，你今天怎么样？这是一个中文字幕测试。"},
        {"BIG5", "你好，你今天怎麼樣？這是一個中文字幕測試。"},
        {"EUC-KR", "안녕하세요, 오늘 어떻게 지내세요? 이것은 한국어 자막 테스트입니다."},
        {"UTF-16", "Voilà, c'est déjà l'été! Où êtes-vous?"},
        {"UTF-8", "Voilà, c'est déjà l'été! Привет, как дела? こんにちは"},
    };
    std::vector<std::string> paths;
    std::string all;
    for (const auto& sample : samples)
    {
        std::string text;
        // The 256 KiB are counted in UTF-8; the converted file differs in size, as CP1251 needs
        // one byte for a Cyrillic letter where UTF-8 needs two.
        for (int i = 0; text.size() < 256 * 1024; ++i)
            text += std::to_string(i + 1) + "\n" + timeText(1000ull * i) + " --> " + timeText(1000ull * i + 900) + "\n" +
                    sample.line + "\n\n";
        const std::string source = folder + "/sample.txt";
        std::ofstream(source, std::ios::binary) << text;
        const std::string path = folder + "/" + sample.encoding + ".srt";
        // The source file is overwritten for each sample, so it has to be converted within the
        // same pass.
        if (run(std::string("iconv -f UTF-8 -t ") + sample.encoding + " '" + source + "' > '" + path + "'") != 0)
            return 1;
        paths.push_back(path);
        all += " '" + path + "'";
    }
    std::vector<double> detector, command;
    for (int round = 0; round < 5; ++round)
    {
        detector.push_back(seconds([&] {
            for (const std::string& path : paths)
                CharsetDetectorImpl::detect(path, SubtitleLoader::kTextLimit);
        }));
        // One process reads all eleven files, so its start-up is paid once a round, not once a
        // file.
        command.push_back(seconds([&] { run("uchardet" + all + " > /dev/null"); }));
    }
    std::printf("charset detection of %zu samples of 256 KiB, median of 5 interleaved rounds\n", paths.size());
    std::printf("  CharsetDetectorImpl::detect: %7.3f s\n", median(detector));
    std::printf("  uchardet command:            %7.3f s\n", median(command));
    std::printf("  ratio ours/uchardet:         %7.2f\n", median(detector) / median(command));
    std::filesystem::remove_all(folder);
    return 0;
}
