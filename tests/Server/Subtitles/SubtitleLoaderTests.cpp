/*
 * Tests the subtitle loaders from recognising a file to the buffers they produce. Small helpers
 * build cues, list the MIME types all loaders offer for a path, and make references by hand, so
 * that loading can be tried without a search. The tests then cover recognition, the order and
 * single creation of the loaders, encodings, the size limit and the finder's view of a folder. One
 * test compares cue starts with ffprobe and another converts a file with iconv, so both rely on
 * command-line tools.
 */
#include "Server/Subtitles/ASSSubtitleLoader.h"
#include "Server/Subtitles/AssSubtitleParser.h"
#include "Server/Subtitles/MicroDVDSubtitleLoader.h"
#include "Server/Subtitles/SMISubtitleLoader.h"
#include "Server/Subtitles/SrtSubtitleLoader.h"
#include "Server/Subtitles/SrtSubtitleParser.h"
#include "Server/Subtitles/SubtitleFileFinder.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "SubtitleTestSupport.h"
#include "tests/support/CommandOutput.h"

#include <cmath>
#include <set>
#include <sstream>
#include <thread>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::TestSupport::commandOutput;

namespace {

// GstClockTime counts nanoseconds, so this is one millisecond.
constexpr GstClockTime kMs = 1000000;

// Each cue lasts 1.5 seconds and ends with the blank line that separates SubRip cues.
std::string srtCue(int index, GstClockTime startMs, const std::string& text)
{
    const auto time = [](GstClockTime ms) {
        char buffer[32];
        // For example, 3723004 ms gives 01:02:03,004: the division picks the unit and the
        // remainder drops the larger ones.
        std::snprintf(buffer, sizeof(buffer), "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 3600000),
                      static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                      static_cast<unsigned long long>(ms % 1000));
        return std::string(buffer);
    };
    return std::to_string(index) + "\n" + time(startMs) + " --> " + time(startMs + 1500) + "\n" + text + "\n\n";
}

const std::string kMicroDVD = "{25}{75}Hello|World\n{100}{150}{y:i}Second\n{200}{260}Third\n";
// The second text contains a comma, and the third cue starts after more than a minute.
const std::string kAss =
    "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Arial,20\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,One\n"
    "Dialogue: 0,0:00:03.20,0:00:04.00,Default,,0,0,0,,Two, with a comma\n"
    "Dialogue: 0,0:01:05.75,0:01:07.00,Default,,0,0,0,,{\\i1}Three\n";

class SubtitleLoaderTest : public SubtitleFilesTest
{
protected:
    // Asks the loaders in their order, so the result shows both who accepts the file and in what
    // sequence. The checks use EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::vector<std::string> mimeTypesFor(const std::string& path)
    {
        std::vector<std::string> types;
        for (const SubtitleLoader* loader : subtitleLoaders())
        {
            for (const SubtitleReference& reference : loader->referencesForFile(path))
            {
                EXPECT_EQ(SubtitleReference::ExternalFile, reference.getType());
                EXPECT_EQ(path, reference.getPath().str());
                // A loader leaves name and language code empty here even though the file name
                // might hold one; reading it from the name is the finder's part.
                EXPECT_EQ("", reference.getName().str());
                EXPECT_EQ("", reference.getLanguageCode().str());
                types.push_back(reference.getMimeType().str());
            }
        }
        return types;
    }

    // Makes a reference without asking any loader, so tests can pair a path with a wrong MIME type
    // or name a file that does not exist.
    static SubtitleReference external(const std::string& path, const char* mimeType)
    {
        SubtitleReference reference;
        reference.setType(SubtitleReference::ExternalFile);
        reference.setMimeType(mimeType);
        reference.setPath(path);
        return reference;
    }
};

using Types = std::vector<std::string>;

} // namespace

TEST_F(SubtitleLoaderTest, FilesAndTheirReferences)
{
    std::string imageSub(2048, '\0');
    // The length must be given, because the bytes start with a zero and would count as an empty
    // string without it.
    imageSub.replace(0, 4, "\x00\x00\x01\xba", 4);
    // The frame line starts at byte 65537 here and at byte 60001 in earlyLine. The first file must
    // be refused and the second accepted, which fixes how far into a .sub file the probe may look.
    std::string lateLine(65536, 'x');
    lateLine[100] = '\n';
    lateLine += "\n{1}{2}late\n";
    std::string earlyLine(60000, 'x');
    earlyLine += "\n{1}{2}early\n";
    // The directory's name ends in .srt but the file inside has no extension, so only the last
    // part of a path may count.
    std::filesystem::create_directory(folder + "/dir.srt");
    // SubRip and ASS files are known by extension in either case, even when empty or with other
    // content. A .sub file needs frame lines in its text as well, and the right content does not
    // help a file with another extension.
    const struct
    {
        const char* name;
        std::string content;
        Types types;
    } cases[] = {
        {"Movie.SRT", "", {"application/x-srt"}},
        {"movie.srt", "not SubRip at all", {"application/x-srt"}},
        {"movie.srt.bak", "1\n00:00:01,000 --> 00:00:02,000\nx\n", {}},
        {"movie", "1\n00:00:01,000 --> 00:00:02,000\nx\n", {}},
        {"dir.srt/movie", "", {}},
        {"movie.ass", "", {"application/x-ass"}},
        {"Movie.SSA", "", {"application/x-ass"}},
        {"movie.sub", kMicroDVD, {"application/x-micro-dvd-sub"}},
        {"movie.image.sub", imageSub, {}},
        {"text.sub", "just some text\nwithout frames\n", {}},
        {"late.sub", lateLine, {}},
        {"early.sub", earlyLine, {"application/x-micro-dvd-sub"}},
        {"movie.idx", kMicroDVD, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.name, c.content);
        EXPECT_EQ(c.types, mimeTypesFor(path));
    }
    // A file that cannot be opened gives no reference and no exception.
    EXPECT_EQ(Types{}, mimeTypesFor(folder + "/missing.sub"));
}

TEST_F(SubtitleLoaderTest, LoadersInOrderMadeOnce)
{
    // Drops the loaders made by earlier tests, so the two threads below really compete to make
    // them.
    resetSubtitleLoadersForTesting();
    Ombrik::Foundation::List<const SubtitleLoader*> first, second;
    // Each thread writes its own list, and both are joined before the lists are read, so any
    // sharing happens inside subtitleLoaders().
    std::thread a([&] { first = subtitleLoaders(); });
    std::thread b([&] { second = subtitleLoaders(); });
    a.join();
    b.join();
    ASSERT_EQ(4u, first.size());
    // The lists hold pointers, so equality means that both threads got the same objects.
    EXPECT_EQ(first, second);
    // The order is part of the contract: the finder's results follow it.
    auto loader = first.begin();
    EXPECT_NE(nullptr, dynamic_cast<const SrtSubtitleLoader*>(*loader++));
    EXPECT_NE(nullptr, dynamic_cast<const MicroDVDSubtitleLoader*>(*loader++));
    EXPECT_NE(nullptr, dynamic_cast<const ASSSubtitleLoader*>(*loader++));
    EXPECT_NE(nullptr, dynamic_cast<const SMISubtitleLoader*>(*loader++));
}

TEST_F(SubtitleLoaderTest, LoadingInDeclaredAndDetectedEncodings)
{
    // The sentence uses only characters that CP1251 has, so the conversion loses nothing and the
    // text can be compared exactly.
    const std::string russian = "Привет, как дела? Это тестовый субтитр на русском языке, мы проверяем кодировку.";
    std::string utf8;
    // Eight cues give the detector more text to judge by.
    for (int i = 0; i < 8; ++i)
        utf8 += srtCue(i + 1, 2000ull * static_cast<unsigned>(i), russian);
    const std::string source = write("source.txt", utf8);
    const std::string path = folder + "/movie.srt";
    // Starts at -1, so a status that is never filled in counts as a failure.
    int status = -1;
    commandOutput("iconv -f UTF-8 -t CP1251 '" + source + "' > '" + path + "'", &status);
    ASSERT_EQ(0, status);

    // All three spellings must decode the same bytes to the same text.
    for (const char* encoding : {"CP1251", "windows-1251", ""})
    {
        SCOPED_TRACE(encoding);
        AutoPtr<SubtitleData> data = loadSubtitleData(external(path, "application/x-srt"), encoding);
        ASSERT_TRUE(data);
        const auto items = itemsOf(*data);
        ASSERT_EQ(8u, items.size());
        for (const auto& item : items)
            EXPECT_EQ(russian, item.text);
        EXPECT_EQ(1500 * kMs, items.front().duration);
    }

    // Embedded streams, other MIME types and their case are no loader's.
    SubtitleReference embedded = external(path, "application/x-srt");
    // Same path and MIME type as the load that worked, so the type alone makes the difference.
    embedded.setType(SubtitleReference::EmbeddedStream);
    EXPECT_FALSE(loadSubtitleData(embedded, ""));
    EXPECT_FALSE(loadSubtitleData(external(path, "APPLICATION/X-SRT"), ""));
    EXPECT_FALSE(loadSubtitleData(external(path, "application/x-ssa"), ""));
    EXPECT_FALSE(loadSubtitleData(SubtitleReference(), ""));

    // A file that is missing or holds no cue still loads, without buffers.
    AutoPtr<SubtitleData> none = loadSubtitleData(external(folder + "/missing.srt", "application/x-srt"), "");
    ASSERT_TRUE(none);
    EXPECT_EQ(0u, none->bufferCount());

    // MicroDVD stays frame-based; ASS keeps its header.
    AutoPtr<SubtitleData> frames = loadSubtitleData(external(write("m.sub", kMicroDVD), "application/x-micro-dvd-sub"), "");
    ASSERT_TRUE(frames);
    EXPECT_FALSE(frames->isTimeBased());
    // Start and duration stay in frames: {25}{75} becomes start 25 and duration 50. The bar turns
    // into a line feed and {y:i} into an italic run.
    EXPECT_EQ((std::vector<SubtitleItem>{{25, 50, "Hello\nWorld"}, {100, 50, "[i]Second"}, {200, 60, "Third"}}), itemsOf(*frames));
    AutoPtr<SubtitleData> ass = loadSubtitleData(external(write("m.ssa", kAss), "application/x-ass"), "UTF-8");
    ASSERT_TRUE(ass);
    // The codec data must be the header byte for byte, up to but not including [Events].
    EXPECT_EQ(kAss.substr(0, kAss.find("[Events]")), bytesText(ass->getCodecData()));
    EXPECT_EQ(3u, ass->bufferCount());
}

// Only the first 8 MiB of a longer file are read, by the detector too.
TEST_F(SubtitleLoaderTest, EightMiBLimit)
{
    std::string text;
    // For each cue, the offset just after its last byte and its start time, from which the cue
    // nearest the limit is worked out below.
    std::vector<std::pair<std::size_t, GstClockTime>> cueEnds;
    for (int i = 0; text.size() < 10u * 1024 * 1024; ++i)
    {
        text += srtCue(i + 1, 2000ull * static_cast<unsigned>(i), "Line number " + std::to_string(i) + " of a long file");
        cueEnds.emplace_back(text.size(), 2000ull * static_cast<unsigned>(i) * kMs);
    }
    const std::string path = write("big.srt", text);
    AutoPtr<SubtitleData> data = loadSubtitleData(external(path, "application/x-srt"), "");
    ASSERT_TRUE(data);
    std::size_t whole = 0;
    // Counts the cues that end within the limit. The text is longer than the limit, so the loop
    // meets a cue beyond it before the vector ends.
    while (cueEnds[whole].first <= static_cast<std::size_t>(SubtitleLoader::kTextLimit))
        ++whole;
    // The cue cut by the limit may still come with part of its text.
    EXPECT_GE(data->bufferCount(), whole);
    EXPECT_LE(data->bufferCount(), whole + 1);
    const auto buffers = data->getBuffers();
    // The last complete cue must sit at its own index with its own start. A cue lost or added
    // earlier would shift it even if the count still fitted.
    EXPECT_EQ(cueEnds[whole - 1].second, GST_BUFFER_PTS(*std::next(buffers.begin(), static_cast<long>(whole - 1))));
}

// The cues' starts and counts as ffprobe reads the same files.
TEST_F(SubtitleLoaderTest, CueStartsAgreeWithFfprobe)
{
    if (commandOutput("command -v ffprobe").empty())
        GTEST_SKIP() << "ffprobe is needed (package ffmpeg)";
    std::string srt;
    // Every third cue is styled and has two lines, so markup and line feeds are covered along with
    // timing.
    for (int i = 0; i < 20; ++i)
        srt += srtCue(i + 1, 1234ull * static_cast<unsigned>(i) + 500, i % 3 ? "plain " + std::to_string(i) : "<i>styled</i> line\nsecond");
    std::string microDVD;
    // Cues start 37 frames apart and last 20 frames; item 2 is {84}{104}.
    for (int i = 0; i < 20; ++i)
        microDVD += "{" + std::to_string(10 + 37 * i) + "}{" + std::to_string(30 + 37 * i) + "}Item " + std::to_string(i) + "|line\n";
    const struct
    {
        const char* name;
        std::string content;
        bool frames;
    } files[] = {{"probe.srt", srt, false}, {"probe.sub", microDVD, true}, {"probe.ass", kAss, false}};
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.name);
        const std::string path = write(file.name, file.content);
        // MicroDVD cues are compared by frame number, which ffprobe gives as pts; pts_time would
        // be converted to seconds.
        const std::string field = file.frames ? "pts" : "pts_time";
        int status = -1;
        const std::string probed = commandOutput("ffprobe -v error -show_packets -show_entries packet=" + field +
                                                     " -of csv=p=0 '" + path + "'",
                                                 &status);
        ASSERT_EQ(0, status);
        std::vector<GstClockTime> expected;
        std::istringstream lines(probed);
        for (std::string line; std::getline(lines, line);)
        {
            // Rounding to whole milliseconds removes the error of the decimal fraction before the
            // change to nanoseconds; plain truncation could turn 1.734 s into 1733 ms.
            if (file.frames)
                expected.push_back(std::stoull(line));
            else
                expected.push_back(static_cast<GstClockTime>(std::llround(std::stod(line) * 1000)) * kMs);
        }
        const String text = String::fromFile(path, "UTF-8", -1);
        // The parsers are called directly, so a difference from ffprobe cannot come from
        // recognition or encoding detection.
        AutoPtr<SubtitleData> data = file.frames ? parseMicroDVDSubtitles(text, -1)
                                                 : std::string(file.name).ends_with(".ass") ? parseAssSubtitles(text)
                                                                                             : parseSrtSubtitles(text);
        std::vector<GstClockTime> starts;
        for (GstBuffer* buffer : data->getBuffers())
            starts.push_back(GST_BUFFER_PTS(buffer));
        // Comparing whole vectors checks the number of cues as well as their starts.
        EXPECT_EQ(expected, starts) << probed;
    }
}

TEST_F(SubtitleLoaderTest, FolderWalkFindsTheVideosFiles)
{
    // Both spellings exist, but only the files in the lower-case folder may be found.
    std::filesystem::create_directory(folder + "/Subs");
    std::filesystem::create_directory(folder + "/subs");
    const std::string video = write("Movie.mkv", "");
    write("movie.srt", "");
    write("Movie.en.ass", "");
    write("movie.sub", kMicroDVD);
    // The name fits the video, but the content has no frame line, so the file must be left out.
    write("movie.image.sub", std::string(100, '\x01'));
    write("other.srt", "");
    write("subs/Movie.fi.srt", "");
    write("Subs/Movie.de.srt", "");
    // A set, because this test is about which files are found and not their order.
    std::set<std::string> found;
    for (const SubtitleReference& reference : SubtitleFileFinder::instance().findSubtitleFiles(video))
        found.insert(reference.getPath().str().substr(folder.size() + 1) + " " + reference.getMimeType().str());
    EXPECT_EQ((std::set<std::string>{"movie.srt application/x-srt", "Movie.en.ass application/x-ass",
                                     "movie.sub application/x-micro-dvd-sub", "subs/Movie.fi.srt application/x-srt"}),
              found);
    // The path and the MIME type must both match what a search for the video finds; the next line
    // changes just the type and is refused.
    EXPECT_TRUE(isSubtitleFileOf(video, external(folder + "/subs/Movie.fi.srt", "application/x-srt")));
    EXPECT_FALSE(isSubtitleFileOf(video, external(folder + "/subs/Movie.fi.srt", "application/x-ass")));
    EXPECT_FALSE(isSubtitleFileOf(video, external(folder + "/other.srt", "application/x-srt")));
    EXPECT_FALSE(isSubtitleFileOf(video, external("/etc/passwd", "application/x-srt")));
    // This path leads to a file that belongs to the video, but it is not spelled as the search
    // spells it, so it is refused.
    EXPECT_FALSE(isSubtitleFileOf(video, external(folder + "/subs/../movie.srt", "application/x-srt")));
}
