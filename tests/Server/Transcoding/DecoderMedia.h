#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace DecoderTests {

// Media made once per test program: 12 s of 320x240 H.264 at 25 frames per second with a key
// frame every second, and stereo AAC, in Matroska and MP4; a Matroska file whose audio ends
// after 4 s; and H.264 with a subtitle track.
class DecoderMedia
{
public:
    static const DecoderMedia& get()
    {
        static DecoderMedia media;
        return media;
    }

    std::string folder, mkv, mp4, shortAudio, subtitled;

private:
    DecoderMedia()
    {
        char pattern[] = "/tmp/decoder-media-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        mkv = folder + "/av.mkv";
        mp4 = folder + "/av.mp4";
        shortAudio = folder + "/short-audio.mkv";
        subtitled = folder + "/subtitled.mkv";
        const std::string video = "videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
                                  "x264enc key-int-max=25 speed-preset=ultrafast ! h264parse ! queue";
        const auto audio = [](int buffers) {
            return "audiotestsrc num-buffers=" + std::to_string(buffers) +
                   " samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! queue";
        };
        run("gst-launch-1.0 -q " + video + " ! matroskamux name=m ! filesink location=" + mkv + " " + audio(563) + " ! m.");
        run("gst-launch-1.0 -q " + video + " ! mp4mux name=m ! filesink location=" + mp4 + " " + audio(563) + " ! m.");
        run("gst-launch-1.0 -q " + video + " ! matroskamux name=m ! filesink location=" + shortAudio + " " + audio(188) + " ! m.");
        const std::string srt = folder + "/subtitles.srt";
        run("printf '1\\n00:00:00,500 --> 00:00:02,000\\nHello\\n\\n2\\n00:00:02,500 --> 00:00:03,500\\nWorld\\n' > " + srt);
        run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=4 -i " + srt +
            " -c:v libx264 -preset ultrafast -c:s srt " + subtitled);
    }
    ~DecoderMedia() { std::system(("rm -rf '" + folder + "'").c_str()); }
    static void run(const std::string& command)
    {
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
    }
};

} // namespace DecoderTests
