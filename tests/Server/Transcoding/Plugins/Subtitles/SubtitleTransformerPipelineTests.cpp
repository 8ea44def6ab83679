/*
 * Runs the whole path in separate processes: the launcher turns an SRT file into a Matroska file,
 * and ffmpeg writes the subtitle track back as ASS text. The test keeps only the Dialogue lines of
 * that text and compares them with the three cues. All files live in a temporary folder of their
 * own.
 */
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Ombrik::TestSupport::commandOutput;

// SubRip through subparse and the transformer into Matroska: ffmpeg reads one ASS event per
// cue back, at the cue's times, with the italic tag as an override tag and no zero byte in the
// event text.
TEST(SubtitleTransformerPipelineTest, SrtBecomesAnAssTrackThatFfmpegReads)
{
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is needed (package ffmpeg)";
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/subtitle-transformer-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string folder = pattern;
    std::ofstream(folder + "/in.srt") << "1\n00:00:01,000 --> 00:00:02,500\nHello <i>there</i>\n\n"
                                         "2\n00:00:03,000 --> 00:00:04,000\nSecond line\nand more\n\n"
                                         "3\n00:01:05,250 --> 00:01:06,000\n<b>Last</b>\n\n";
    int status = -1;
    commandOutput(std::string(OMBRIK_LAUNCH) + " filesrc location=" + folder + "/in.srt ! subparse ! subtitletransformer ! "
                      "matroskamux ! filesink location=" + folder + "/out.mkv > /dev/null 2>&1",
                  &status);
    ASSERT_EQ(0, status);
    const std::string ass = commandOutput("ffmpeg -v error -i " + folder + "/out.mkv -f ass - 2>&1");
    std::vector<std::string> events;
    std::istringstream lines(ass);
    for (std::string line; std::getline(lines, line);)
    {
        // getline removes only the line feed, so a carriage return before it would spoil the
        // comparison.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("Dialogue:", 0) == 0)
            events.push_back(line);
    }
    // Milliseconds become hundredths, 02,500 to 02.50. The closing tags leave no trace, because no
    // text follows them that would need a reset.
    EXPECT_EQ((std::vector<std::string>{
                  "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0000,0000,0000,,Hello {\\i1}there",
                  "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0000,0000,0000,,Second line\\Nand more",
                  "Dialogue: 0,0:01:05.25,0:01:06.00,Default,,0000,0000,0000,,{\\b700}Last",
              }),
              events)
        << ass;
    // The style line is part of no event; finding it shows that the header travelled through the
    // file too.
    EXPECT_NE(std::string::npos, ass.find("Style:Default,Arial,38,&H00FFFFFF,")) << ass;
    std::filesystem::remove_all(folder);
}
