#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using Ombrik::TestSupport::commandOutput;

namespace {

// The grey samples of the frame at the time, read back by ffmpeg; empty when it fails.
std::string greyFrameAt(const std::string& file, const char* time)
{
    return commandOutput("ffmpeg -v error -ss " + std::string(time) + " -i " + file + " -frames:v 1 -f rawvideo -pix_fmt gray - 2>/dev/null");
}

long brightSamples(const std::string& grey)
{
    return std::count_if(grey.begin(), grey.end(), [](char c) { return static_cast<unsigned char>(c) > 64; });
}

} // namespace

// From outside: a black 320 x 240 picture at 25 frames per second for 4 s and an SRT with one
// cue from 1 s to 2 s, burned in by "assrenderer" and written as YUV4MPEG; ffmpeg finds drawn
// pixels in the frame at 1.5 s and none at 3 s.
TEST(RenderPipelineTest, BurnsAnSrtCueIntoTheFramesOfItsTime)
{
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is needed (package ffmpeg)";
    char pattern[] = "/tmp/render-pipeline-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string folder = pattern;
    std::ofstream(folder + "/in.srt") << "1\n00:00:01,000 --> 00:00:02,000\nBurned in\n\n";
    int status = -1;
    const std::string output = commandOutput(
        std::string(OMBRIK_LAUNCH) + " videotestsrc pattern=black num-buffers=100 ! "
            "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! r.video_sink "
            "filesrc location=" + folder + "/in.srt ! subparse ! subtitletransformer ! r.subtitle_sink "
            "assrenderer name=r ! y4menc ! filesink location=" + folder + "/out.y4m 2>&1",
        &status);
    ASSERT_EQ(0, status) << output;
    const std::string during = greyFrameAt(folder + "/out.y4m", "1.5");
    const std::string after = greyFrameAt(folder + "/out.y4m", "3");
    ASSERT_EQ(320u * 240u, during.size());
    ASSERT_EQ(320u * 240u, after.size());
    EXPECT_GT(brightSamples(during), 200);
    EXPECT_EQ(0, brightSamples(after));
    std::filesystem::remove_all(folder);
}
