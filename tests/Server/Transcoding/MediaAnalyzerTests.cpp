/*
 * Analyses small media files, most of them generated with ffmpeg, and checks the record, the
 * preview image and its time against ffprobe, gst-discoverer or fixed values. A test makes an
 * analyzer, starts a pass and waits for its future, then reads a copy of the record. The folder
 * and the GLib main loop are shared by the suite, and each test ends by waiting for its analyzers
 * to be destroyed. Tests that need other GStreamer settings run a MediaAnalyzerChild test in a
 * child process, which reads the files its parent made.
 */
#include "Server/Transcoding/GstMediaAnalyzer.h"

#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Model/Value.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/MediaAnalyzer.h"

#include "AnalyzerLifetimes.h"
#include "ChildRun.h"
#include "FifoWriter.h"
#include "MainLoopThread.h"
#include "StartGStreamer.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <Poco/DateTime.h>
#include <Poco/Timestamp.h>

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Future;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::Value;
using Ombrik::TestSupport::commandOutput;
namespace Keys = Ombrik::Talveen::Model::MediaInfoKeys;

using TranscodingTests::MainLoopThread;
using TranscodingTests::livePipelines;

namespace {

using TranscodingTests::analyzerLifetimes;

// Each analyzer is counted here as created, and TearDown waits for that count to be matched by
// destructions. A test that constructs one directly has to raise the counter itself, as
// BitrateNeedsADurationAndASize does.
AutoPtr<MediaAnalyzer> createAnalyzer(const std::string& path)
{
    ++analyzerLifetimes().created;
    return MediaAnalyzer::create(path.c_str(), false, true, kImageFormatBGRx);
}

// What one pass of an analysis gave.
struct Outcome
{
    // Two steps of success: `done` says that the future was answered at all, `hasValue` that it
    // was also not failed. Without `hasValue` the result keeps its default, but `info` may still
    // be set.
    bool done = false;
    bool hasValue = false;
    MediaAnalyzer::Result result;
    AutoPtr<MediaInfo> info;
};

// Waits as the analysis task does: for the result, then with the audio count finished.
Outcome waitForPass(const AutoPtr<MediaAnalyzer>& analyzer, Future<MediaAnalyzer::Result> future)
{
    Outcome outcome;
    // The waits add up to 40 s at worst: 20 s for the result, 10 s more once the audio count is
    // told to finish, and 10 s after a cancel. A pass that ends in time skips the middle steps,
    // and the last wait then finds the future already answered.
    if (!future.tryWait(20000))
    {
        analyzer->finishAudioBufferCounting();
        if (!future.tryWait(10000))
            analyzer->cancel();
    }
    outcome.done = future.tryWait(10000);
    outcome.hasValue = outcome.done && !future.isFailed();
    if (outcome.hasValue)
        outcome.result = future.result();
    // The record is there also when the pass gave no value; its pipeline still writes it, so
    // the test reads a copy.
    outcome.info = analyzer->copyMediaInfo();
    return outcome;
}

// The analyzer is local, so this function gives up its reference on return, while the outcome
// keeps its own copy of the record. Tests that need a second pass on the same analyzer call
// waitForPass themselves.
Outcome analyzeFile(const std::string& path, double offset = 0.0, int mode = MediaAnalyzer::eBitrateQuick)
{
    AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(path);
    return waitForPass(analyzer, analyzer->analyze(offset, mode));
}

// An absent key is read through a default Value and not reported as missing. A test that must tell
// the two apart asks hasProperty.
std::string text(const Ombrik::Talveen::Model::PropertyContainer& c, const char* key)
{
    return c.getProperty(key, Value()).stringValue().c_str();
}

double number(const Ombrik::Talveen::Model::PropertyContainer& c, const char* key)
{
    return c.getProperty(key, Value()).numberValue();
}

// Quotes a path for the shell. The path must not contain a single quote, which would end the
// quoting early.
std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// The loop, started before the first analyzer exists, serves every test of the suite, since the
// analyzers' bus messages are handled on it. `folder` is where tests look for files and
// `ownFolder` is what this process has to remove; they differ only in a child.
class MediaAnalyzerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        TranscodingTests::startGStreamer();
        Ombrik::TestSupport::ensureRunLoop();
        mainLoop.start();
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/analyzer-test-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        ownFolder = folder = pattern;
    }
    static void TearDownTestSuite()
    {
        mainLoop.stop();
        std::error_code ignored;
        // Removes only the folder this process made. In a child, `folder` names the parent's,
        // which the parent still uses after the child has ended.
        std::filesystem::remove_all(ownFolder, ignored);
    }
    void TearDown() override
    {
        // Destruction happens on an executor thread, some time after the last release. Without
        // this wait an analyzer of one test could still be running in the next, and disturb what
        // that test observes across the whole process.
        EXPECT_TRUE(Ombrik::TestSupport::waitFor([] { return analyzerLifetimes().allGone(); }))
            << analyzerLifetimes().created << " made, " << analyzerLifetimes().destroyed << " destroyed";
    }

    static std::string file(const std::string& name) { return folder + "/" + name; }
    // Makes the file once with ffmpeg (arguments after the inputs' "-y").
    static std::string make(const std::string& name, const std::string& arguments)
    {
        const std::string path = file(name);
        // The check goes by name alone: when the file exists, it is returned as it is, whatever
        // the arguments say.
        if (!std::filesystem::exists(path))
        {
            const std::string command = "ffmpeg -v error -y " + arguments + " " + quoted(path);
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        return path;
    }
    static Json::Value ffprobe(const std::string& path)
    {
        const std::string output =
            commandOutput("ffprobe -v error -show_format -show_streams -of json " + quoted(path));
        Json::Value root;
        std::istringstream in(output);
        Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr);
        return root;
    }

    static inline std::string folder;
    // What this process made (a child test reads its parent's folder).
    static inline std::string ownFolder;
    static inline MainLoopThread mainLoop;
};

// Both inputs run without end, so the arguments that follow them need a -t. An option for one
// input, such as -itsoffset, has to stand directly before its string.
const std::string kLavfiVideo = "-f lavfi -i testsrc2=size=320x240:rate=25 ";
const std::string kLavfiAudio = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";

// Splits "30000/1001" into 30000 and 1001. The separator has to be present: without it both halves
// are the whole text, because npos + 1 wraps to 0, and "25" would give 25 and 25.
std::pair<int, int> fraction(const std::string& value, char separator)
{
    const auto at = value.find(separator);
    return {std::atoi(value.substr(0, at).c_str()), std::atoi(value.substr(at + 1).c_str())};
}

// The analysis against ffprobe's report of the same file.
void expectMatchesFfprobe(const Outcome& outcome, const std::string& path, const Json::Value& probe)
{
    // An ASSERT leaves only this helper, not the test that called it, so the caller has to look at
    // hasValue again before it uses the record.
    ASSERT_TRUE(outcome.hasValue) << path;
    const MediaInfo& info = *outcome.info;
    const double duration = std::atof(probe["format"]["duration"].asCString());
    EXPECT_NEAR(info.getDuration(), duration, 0.05) << path;
    // Both rates are expected to be that of the whole file, container included: 150000 bytes over
    // 3 s give 400000 bit/s, with 4000 allowed either way.
    const double expectedBitrate = std::filesystem::file_size(path) * 8.0 / info.getDuration();
    EXPECT_NEAR(number(info, Keys::AverageBitrate), expectedBitrate, expectedBitrate * 0.01) << path;
    EXPECT_NEAR(number(info, Keys::Bitrate), expectedBitrate, expectedBitrate * 0.01) << path;
    // Streams are paired by their order within a type, the first video of one report with the
    // first video of the other. Other types, such as subtitles, are passed over.
    std::size_t videoIndex = 0, audioIndex = 0;
    const auto videos = info.getStreams(MediaInfo::eVideoStream);
    const auto audios = info.getStreams(MediaInfo::eAudioStream);
    for (const Json::Value& stream : probe["streams"])
    {
        const std::string type = stream["codec_type"].asString();
        if (type == "video")
        {
            ASSERT_LT(videoIndex, videos.size()) << path;
            const auto& video = *videos[videoIndex++];
            EXPECT_EQ(number(video, Keys::Width), stream["width"].asInt()) << path;
            EXPECT_EQ(number(video, Keys::Height), stream["height"].asInt()) << path;
            const auto rate = fraction(stream["r_frame_rate"].asString(), '/');
            const Value framerate = video.getProperty(Keys::Framerate, Value());
            EXPECT_EQ(framerate.type(), Value::eFraction) << path;
            // Compared as quotients, since the two reports need not write the same rate with the
            // same numbers: 25/1 and 50/2 are equal here.
            EXPECT_NEAR(double(framerate.numerator()) / double(framerate.denominator()),
                        double(rate.first) / rate.second, 0.01)
                << path;
            if (stream.isMember("sample_aspect_ratio"))
            {
                const auto sar = fraction(stream["sample_aspect_ratio"].asString(), ':');
                const Value par = video.getProperty(Keys::PixelAspectRatio, Value());
                // Multiplied crosswise to stay in integers. For 32:27 the record's numerator times
                // 27 must equal its denominator times 32, which also holds for an unreduced
                // fraction.
                EXPECT_EQ(par.numerator() * sar.second, par.denominator() * sar.first) << path;
            }
            if (stream["codec_name"].asString() == "h264")
            {
                std::string profile = stream["profile"].asString();
                // ffprobe capitalises the profile, as in "High", while the record holds it in
                // lower case.
                for (char& c : profile)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                EXPECT_EQ(text(video, Keys::Profile), profile) << path;
                const int level = stream["level"].asInt();
                // ffprobe gives the level times ten. 31 becomes "3.1", and 40 becomes "4" without
                // a decimal, as the record writes it.
                EXPECT_EQ(text(video, Keys::Level), std::to_string(level / 10) + (level % 10 ? "." + std::to_string(level % 10) : ""))
                    << path;
            }
            if (stream.isMember("field_order") && stream["field_order"].asString() == "progressive")
            {
                EXPECT_EQ(text(video, Keys::Interlace), "progressive") << path;
            }
        }
        else if (type == "audio")
        {
            ASSERT_LT(audioIndex, audios.size()) << path;
            const auto& audio = *audios[audioIndex++];
            EXPECT_EQ(number(audio, Keys::SampleRate), std::atoi(stream["sample_rate"].asCString())) << path;
            EXPECT_EQ(number(audio, Keys::Channels), stream["channels"].asInt()) << path;
        }
    }
    // The loop fails when the record has too few streams; these two lines catch streams that
    // ffprobe does not know.
    EXPECT_EQ(videoIndex, videos.size()) << path;
    EXPECT_EQ(audioIndex, audios.size()) << path;
}

// The "container format" and first codec tags of gst-discoverer's report.
std::string discovererTag(const std::string& path, const std::string& tag)
{
    const std::string output = commandOutput("gst-discoverer-1.0 -v " + quoted(path) + " 2>/dev/null");
    // The line is found by its six spaces of indentation, the tag and a colon with a space. Those
    // six and two characters are the 8 added below to reach the value, which runs to the end of
    // the line. A tag that is not reported gives an empty string.
    const auto at = output.find("      " + tag + ": ");
    if (at == std::string::npos)
        return {};
    const auto start = at + tag.size() + 8;
    return output.substr(start, output.find('\n', start) - start);
}

} // namespace

TEST_F(MediaAnalyzerTest, FilesMatchFfprobeAndDiscoverer)
{
    struct Case
    {
        // An empty expected name means that the file's description is not compared, not that it
        // has to be empty. `preview` says whether the file has a picture to show.
        std::string name;
        std::string arguments;
        std::string formatShort;
        std::string videoShort;
        std::string audioShort;
        bool preview;
    };
    const std::vector<Case> cases = {
        {"h264-aac.mkv", kLavfiVideo + kLavfiAudio + "-t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2", "MKV",
         "H.264 (High Profile)", "AAC", true},
        {"h264-aac.mp4", kLavfiVideo + kLavfiAudio + "-t 3 -c:v libx264 -profile:v main -pix_fmt yuv420p -c:a aac",
         "MP4", "H.264 (Main Profile)", "AAC", true},
        {"anamorphic.mkv", "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -t 2 -vf setsar=32/27 -c:v libx264 -pix_fmt yuv420p",
         "MKV", "H.264 (High Profile)", "", true},
        {"mpeg2-mp2.mpg", kLavfiVideo + kLavfiAudio + "-t 3 -c:v mpeg2video -c:a mp2 -ac 2", "", "", "MP2", true},
        {"tone.mp3", kLavfiAudio + "-t 3 -c:a libmp3lame -b:a 128k", "", "", "MP3", false},
        {"tone.wav", kLavfiAudio + "-t 3 -c:a pcm_s16le", "", "", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, c.arguments);
        const Outcome outcome = analyzeFile(path);
        expectMatchesFfprobe(outcome, path, ffprobe(path));
        // The failure is already recorded by the helper, whose ASSERT could not end this loop. The
        // remaining cases still run.
        if (!outcome.hasValue)
            continue;
        const MediaInfo& info = *outcome.info;
        // gst-discoverer names the container from the demuxer's tag, which for Matroska is
        // the type's own description.
        const std::string container = discovererTag(path, "container format");
        if (container == "Matroska")
        {
            EXPECT_EQ(text(info, Keys::FormatDescriptionShort), getShortCodecName(container.c_str()).c_str());
        }
        if (!c.formatShort.empty())
        {
            EXPECT_EQ(text(info, Keys::FormatDescriptionShort), c.formatShort);
        }
        if (auto video = info.getVideoStream(); video && !c.videoShort.empty())
        {
            EXPECT_EQ(text(*video, Keys::CodecDescriptionShort), c.videoShort);
        }
        const auto audios = info.getStreams(MediaInfo::eAudioStream);
        if (!audios.isEmpty() && !c.audioShort.empty())
        {
            EXPECT_EQ(text(*audios->front(), Keys::CodecDescriptionShort), c.audioShort);
        }
        for (const auto& stream : info.getStreams())
        {
            EXPECT_FALSE(text(*stream, Keys::CodecDescription).empty()) << stream->getName().c_str();
            EXPECT_FALSE(text(*stream, Keys::Caps).empty()) << stream->getName().c_str();
            EXPECT_FALSE(text(*stream, Keys::MimeType).empty()) << stream->getName().c_str();
        }
        EXPECT_FALSE(text(info, Keys::MimeType).empty());
        if (c.preview)
        {
            // The preview keeps the coded width and corrects the height by the inverse of the
            // pixel aspect ratio. The anamorphic file with 720x480 pixels of 32:27 has to give 720
            // by 480 * 27 / 32 = 405.
            auto video = info.getVideoStream();
            ASSERT_TRUE(video);
            const double height = number(*video, Keys::Height);
            const Value par = video->getProperty(Keys::PixelAspectRatio, Value());
            EXPECT_EQ(outcome.result.image.width(), number(*video, Keys::Width));
            EXPECT_NEAR(outcome.result.image.height(), height * par.denominator() / par.numerator(), 1.0);
            EXPECT_EQ(outcome.result.image.format(), kImageFormatBGRx);
        }
        else
        {
            EXPECT_EQ(outcome.result.image.width(), 0);
            EXPECT_EQ(outcome.result.image.height(), 0);
        }
    }
}

TEST_F(MediaAnalyzerTest, TagsAndLanguages)
{
    // The -map options are needed to keep both audio tracks, since ffmpeg would pick one by
    // itself. The first track has a three-letter code that must come out as "DE"; the second has a
    // code without a known language, which must be passed on unchanged with the name "Unknown".
    const std::string mkv = make("tagged.mkv", kLavfiVideo + kLavfiAudio + kLavfiAudio
                                                   + "-t 2 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a aac "
                                                     "-metadata title='Main Title' -metadata:s:a:0 language=ger "
                                                     "-metadata:s:a:0 title=Commentary -metadata:s:a:1 language=xx");
    const Outcome video = analyzeFile(mkv);
    ASSERT_TRUE(video.hasValue);
    EXPECT_EQ(text(*video.info, Keys::Name), "Main Title");
    const auto audios = video.info->getStreams(MediaInfo::eAudioStream);
    ASSERT_EQ(audios.size(), 2u);
    EXPECT_EQ(text(*audios[0], Keys::LanguageCode), "DE");
    EXPECT_EQ(text(*audios[0], Keys::LanguageName), "German");
    EXPECT_EQ(text(*audios[0], Keys::Name), "Commentary");
    EXPECT_EQ(text(*audios[1], Keys::LanguageCode), "xx");
    EXPECT_EQ(text(*audios[1], Keys::LanguageName), "Unknown");

    const std::string m4a = make("tagged.m4a", kLavfiAudio + "-t 2 -c:a aac -metadata date=2012-05-01T10:00:00+02:00 "
                                                               "-metadata artist=Someone -metadata album=Record "
                                                               "-metadata track=3 -metadata genre=Jazz");
    const Outcome audio = analyzeFile(m4a);
    ASSERT_TRUE(audio.hasValue);
    EXPECT_EQ(text(*audio.info, Keys::Artist), "Someone");
    EXPECT_EQ(text(*audio.info, Keys::Album), "Record");
    EXPECT_EQ(text(*audio.info, Keys::Genre), "Jazz");
    EXPECT_EQ(number(*audio.info, Keys::TrackNumber), 3);
    const Value stamp = audio.info->getProperty(Keys::Timestamp, Value());
    ASSERT_EQ(stamp.type(), Value::eTimestamp);
    // The record holds the moment in UTC: 10:00 at an offset of +02:00 is 08:00.
    EXPECT_EQ(stamp.timestampValue(), Poco::DateTime(2012, 5, 1, 8, 0, 0).timestamp());
}

namespace {

// Gives null when there is no record or the index is past the last stream of the type, so callers
// assert the pointer first. The stream belongs to the outcome's record and must not be used after
// the outcome is gone.
const MediaInfo::Stream* streamOfType(const Outcome& outcome, int type, std::size_t index = 0)
{
    if (!outcome.info)
        return nullptr;
    const auto streams = outcome.info->getStreams(type);
    return index < streams.size() ? streams[index].get() : nullptr;
}

} // namespace

TEST_F(MediaAnalyzerTest, InterestingFiles)
{
    {
        // The stream is a temporary, so the file is written and closed at the end of the
        // statement. It has to exist before the loop below, where ffmpeg reads it for the
        // subtitled case.
        std::ofstream(file("subtitles.srt")) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n";
    }
    struct Case
    {
        std::string name;
        std::string arguments;
        // Each check is a function of its own, so an ASSERT in it ends that case only and the loop
        // goes on with the next file.
        std::function<void(const Outcome&)> check;
    };
    const std::vector<Case> cases = {
        {"audio-only.mp3", kLavfiAudio + "-t 2 -c:a libmp3lame",
         [](const Outcome& o) {
             ASSERT_TRUE(o.hasValue);
             EXPECT_EQ(o.result.image.width(), 0);
             EXPECT_EQ(o.result.image.height(), 0);
             EXPECT_FALSE(o.info->getVideoStream());
             EXPECT_TRUE(streamOfType(o, MediaInfo::eAudioStream));
         }},
        {"elementary.flac", kLavfiAudio + "-t 2 -c:a flac",
         [](const Outcome& o) {
             // An elementary stream has no container around it: the record lists no streams and
             // carries the type, caps and description itself. Only the end of the pass is demanded
             // here, not a value.
             ASSERT_TRUE(o.done);
             EXPECT_TRUE(o.info->getStreams().isEmpty());
             EXPECT_EQ(text(*o.info, Keys::MimeType), "audio/x-flac");
             EXPECT_EQ(text(*o.info, Keys::FormatDescriptionShort), "FLAC");
             EXPECT_FALSE(text(*o.info, Keys::Caps).empty());
         }},
        {"lpcm.vob", kLavfiVideo + kLavfiAudio + "-t 2 -f vob -c:v mpeg2video -c:a pcm_dvd -ac 2 -ar 48000",
         [](const Outcome& o) {
             ASSERT_TRUE(o.hasValue);
             const auto* audio = streamOfType(o, MediaInfo::eAudioStream);
             ASSERT_TRUE(audio);
             EXPECT_EQ(text(*audio, Keys::MimeType), "audio/x-private1-lpcm");
             EXPECT_EQ(number(*audio, Keys::SampleRate), 48000);
             EXPECT_EQ(number(*audio, Keys::Channels), 2);
         }},
        {"lpcm.m2ts", kLavfiVideo + kLavfiAudio + "-t 2 -f mpegts -mpegts_m2ts_mode 1 -c:v libx264 -pix_fmt yuv420p -c:a pcm_bluray -ac 2 -ar 48000",
         [](const Outcome& o) {
             ASSERT_TRUE(o.hasValue);
             const auto* audio = streamOfType(o, MediaInfo::eAudioStream);
             ASSERT_TRUE(audio);
             EXPECT_EQ(text(*audio, Keys::MimeType), "audio/x-private-ts-lpcm");
             EXPECT_EQ(number(*audio, Keys::SampleRate), 48000);
             EXPECT_EQ(number(*audio, Keys::Channels), 2);
         }},
        {"ac3.mkv", kLavfiVideo + kLavfiAudio + "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a ac3 -b:a 192k",
         [](const Outcome& o) {
             const auto* audio = streamOfType(o, MediaInfo::eAudioStream);
             ASSERT_TRUE(audio);
             EXPECT_EQ(text(*audio, Keys::MimeType), "audio/x-ac3");
             EXPECT_EQ(text(*audio, Keys::CodecDescriptionShort), "AC3");
             // The encoder was given 192 kbit/s, and the stream's own rate must be within 1% of
             // it, that is 1920 bit/s, apart from the video beside it.
             EXPECT_NEAR(number(*audio, Keys::Bitrate), 192000, 192000 * 0.01);
         }},
        {"eac3.mkv", kLavfiVideo + kLavfiAudio + "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a eac3 -b:a 224k",
         [](const Outcome& o) {
             const auto* audio = streamOfType(o, MediaInfo::eAudioStream);
             ASSERT_TRUE(audio);
             EXPECT_EQ(text(*audio, Keys::MimeType), "audio/x-eac3");
             EXPECT_EQ(text(*audio, Keys::CodecDescriptionShort), "E-AC3");
             EXPECT_NEAR(number(*audio, Keys::Bitrate), 224000, 224000 * 0.01);
         }},
        {"dts.mkv", kLavfiVideo + kLavfiAudio + "-t 2 -c:v libx264 -pix_fmt yuv420p -strict -2 -c:a dca -ar 48000 -b:a 768k",
         [](const Outcome& o) {
             const auto* audio = streamOfType(o, MediaInfo::eAudioStream);
             ASSERT_TRUE(audio);
             EXPECT_EQ(text(*audio, Keys::MimeType), "audio/x-dts");
             EXPECT_NEAR(number(*audio, Keys::Bitrate), 768000, 768000 * 0.01);
         }},
        {"delayed-audio.ts", kLavfiVideo + "-itsoffset 0.5 " + kLavfiAudio + "-t 3 -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -c:a mp2",
         [](const Outcome& o) {
             const auto* audio = streamOfType(o, MediaInfo::eAudioStream);
             ASSERT_TRUE(audio);
             // -itsoffset shifts only the audio input, so its first data comes half a second after
             // the start.
             EXPECT_NEAR(number(*audio, Keys::DataDelay), 0.5, 0.05);
         }},
        {"two-videos.mkv", kLavfiVideo + "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p",
         [](const Outcome& o) {
             ASSERT_TRUE(o.hasValue);
             const auto* first = streamOfType(o, MediaInfo::eVideoStream, 0);
             const auto* second = streamOfType(o, MediaInfo::eVideoStream, 1);
             ASSERT_TRUE(first && second);
             EXPECT_NE(first->getName(), second->getName());
             // The sum 320 + 160 holds whichever video is listed first, and the preview may
             // likewise come from either.
             EXPECT_EQ(number(*first, Keys::Width) + number(*second, Keys::Width), 480);
             EXPECT_TRUE(o.result.image.width() == 320 || o.result.image.width() == 160);
         }},
        {"subtitled.mkv", kLavfiVideo + "-i " + quoted(file("subtitles.srt")) + " -i " + quoted(file("subtitles.srt"))
                              + " -t 2 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:s ass -metadata:s:s:1 language=fre",
         [](const Outcome& o) {
             ASSERT_TRUE(o.hasValue);
             ASSERT_EQ(o.info->getStreams(MediaInfo::eSubtitleStream).size(), 2u);
             // Both tracks come from the same text file and only the second was given a language,
             // so index 1 is the one to check.
             const auto* french = streamOfType(o, MediaInfo::eSubtitleStream, 1);
             EXPECT_EQ(text(*french, Keys::MimeType), "application/x-ass");
             EXPECT_EQ(text(*french, Keys::LanguageCode), "FR");
             EXPECT_EQ(text(*french, Keys::LanguageName), "French");
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.check(analyzeFile(make(c.name, c.arguments)));
    }
}

// What "H264Processor", which decodebin plugs behind the H.264 parser, reports for the stream:
// the delay of its first frame, missing timestamps, a second IDR and field pictures.
TEST_F(MediaAnalyzerTest, H264StreamsGetThePropertiesOfTheProcessor)
{
    struct Case
    {
        std::string name;
        std::string arguments;
        // True only when a further IDR frame follows the first. At 25 frames per second -g 25
        // gives one each second, while -g 250 is longer than the 75 frames and leaves a single
        // one. With an open GOP the later key frames are not IDR frames, so false is expected
        // there too.
        bool idrPresent;
        double dataDelay;
    };
    const std::vector<Case> cases = {
        {"idr-every-second.mp4", kLavfiVideo + "-t 3 -c:v libx264 -pix_fmt yuv420p -g 25", true, 0.0},
        {"one-idr.mp4", kLavfiVideo + "-t 3 -c:v libx264 -pix_fmt yuv420p -g 250", false, 0.0},
        {"open-gop.mkv", kLavfiVideo + "-t 3 -c:v libx264 -pix_fmt yuv420p -g 25 -x264-params open-gop=1", false, 0.0},
        {"mbaff.mkv", kLavfiVideo + "-t 3 -c:v libx264 -pix_fmt yuv420p -g 25 -flags +ildct+ilme -x264-params tff=1", true, 0.0},
        {"delayed-video.ts", "-itsoffset 0.5 " + kLavfiVideo + kLavfiAudio + "-t 3 -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -bf 0 -g 25 -c:a mp2",
         true, 0.5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Outcome outcome = analyzeFile(make(c.name, c.arguments));
        ASSERT_TRUE(outcome.hasValue);
        const auto* video = streamOfType(outcome, MediaInfo::eVideoStream);
        ASSERT_TRUE(video);
        const Value idr = video->getProperty(Keys::IDRFramePresent, Value());
        // A property that is absent or not a boolean counts as false, so the analyzer may either
        // leave it out or set it to false. The delay, in contrast, has to be present even when it
        // is 0.
        EXPECT_EQ(idr.type() == Value::eBoolean && idr.boolValue(), c.idrPresent);
        ASSERT_TRUE(video->hasProperty(Keys::DataDelay));
        EXPECT_NEAR(number(*video, Keys::DataDelay), c.dataDelay, 0.05);
        EXPECT_FALSE(video->hasProperty(Keys::MissingTimestamps)) << "every frame has its time";
        EXPECT_FALSE(video->hasProperty("PAFF")) << "x264 codes frames, not field pictures";
    }
}

TEST_F(MediaAnalyzerTest, BrokenFilesGiveErrors)
{
    const std::string good = make("good.mkv", kLavfiVideo + kLavfiAudio + "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    std::filesystem::copy_file(good, file("truncated.mkv"), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(file("truncated.mkv"), 3000);
    // The noise comes from fixed arithmetic on the index and not from a random generator, so each
    // run analyses the same bytes.
    std::string noise(64 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(file("random.mkv"), std::ios::binary) << noise;
    std::ofstream(file("text.mp3")) << "This is not a song at all, only some words.\n";
    std::ofstream(file("empty.mp4"));
    for (const std::string name : {"truncated.mkv", "random.mkv", "text.mp3", "empty.mp4"})
    {
        SCOPED_TRACE(name);
        const Outcome outcome = analyzeFile(file(name));
        // A broken file may end in either of two ways: a failed future, or a record that lists
        // parsing errors and has no picture. What it must not do is leave the future unanswered.
        ASSERT_TRUE(outcome.done);
        if (outcome.hasValue)
        {
            EXPECT_FALSE(outcome.info->getParsingErrors().isEmpty());
            EXPECT_EQ(outcome.result.image.width(), 0);
        }
    }
}

TEST_F(MediaAnalyzerTest, SecondPassAtAnOffset)
{
    // A fixed distance of 25 frames, with scene cuts ignored, puts a key frame at each full
    // second, so the seek to 5 s has one exactly there. Without B-frames the first picture is also
    // at time 0.
    const std::string path = make("ten-seconds.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 10 -c:v libx264 -pix_fmt yuv420p "
                                                     "-g 25 -keyint_min 25 -sc_threshold 0 -bf 0");
    AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(path);
    const Outcome first = waitForPass(analyzer, analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick));
    ASSERT_TRUE(first.hasValue);
    EXPECT_NEAR(first.result.time, 0.0, 0.001);
    const Outcome second = waitForPass(analyzer, analyzer->analyze(5.0, MediaAnalyzer::eBitrateAccurate));
    ASSERT_TRUE(second.hasValue);
    // Key frame at 5 s, then the third frame: 5.08 s.
    EXPECT_NEAR(second.result.time, 5.08, 0.01);
    EXPECT_EQ(second.result.image.width(), 320);
    EXPECT_TRUE(second.info->getProperty(Keys::Seekable, Value()).boolValue());
    EXPECT_EQ(second.result.mediaInfo.get(), first.result.mediaInfo.get()) << "every pass fills the same record";
}

namespace {

// Every video decoder that any bin of the process adds while it lives, with the buffers that
// reached its input.
class VideoDecoderWatch
{
public:
    struct Seen
    {
        // The watch holds a reference to the element. The counter is shared with the pad probe, so
        // it stays valid whichever of the two goes first.
        GstElement* element;
        std::shared_ptr<std::atomic<int>> buffers;
    };

    // The hook sees this signal from each bin in the process, so the test needs no access to the
    // analyzer's pipeline. Elements added before the watch was made are not seen. `signal` has to
    // be declared before `hook`, whose initialiser uses it.
    VideoDecoderWatch()
        : signal(g_signal_lookup("deep-element-added", GST_TYPE_BIN)),
          hook(g_signal_add_emission_hook(signal, 0, added, this, nullptr))
    {
    }
    ~VideoDecoderWatch()
    {
        // The hook goes first, so that no further element is recorded while the references are
        // given back.
        g_signal_remove_emission_hook(signal, hook);
        for (const Seen& seen : decoders)
            gst_object_unref(seen.element);
    }

    // Returns a copy, since the list may grow on another thread. The element pointers in it are
    // borrowed and end with the watch.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return decoders;
    }

private:
    // The values are the emitting bin, the bin that got the element and the element, hence index
    // 2. Returning TRUE keeps the hook installed; FALSE would remove it after one call, and
    // decoders added later would be missed.
    static gboolean added(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
    {
        auto* self = static_cast<VideoDecoderWatch*>(data);
        GstElement* element = count >= 3 ? GST_ELEMENT(g_value_get_object(&values[2])) : nullptr;
        GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
        const char* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
        // The class of a factory is a path such as "Codec/Decoder/Video". Asking for both words
        // leaves out parsers and audio decoders.
        if (!klass || !std::strstr(klass, "Decoder") || !std::strstr(klass, "Video"))
            return TRUE;
        std::lock_guard<std::mutex> guard(self->lock);
        // Each bin above the element emits the signal.
        for (const Seen& seen : self->decoders)
            if (seen.element == element)
                return TRUE;
        auto buffers = std::make_shared<std::atomic<int>>(0);
        if (GstPad* sink = gst_element_get_static_pad(element, "sink"))
        {
            // The probe gets a shared pointer of its own on the heap, which the notify function
            // deletes when the probe is removed. The count can still be read from the list after
            // the pad is gone.
            gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, counted, new std::shared_ptr<std::atomic<int>>(buffers),
                              [](gpointer counter) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(counter); });
            gst_object_unref(sink);
        }
        // The added reference keeps the decoder readable after its pipeline has been destroyed,
        // which is when the test asks for its properties.
        self->decoders.push_back({GST_ELEMENT(gst_object_ref(element)), buffers});
        return TRUE;
    }
    static GstPadProbeReturn counted(GstPad*, GstPadProbeInfo*, gpointer counter)
    {
        // Resolves the heap pointer, then the shared pointer, and raises the atomic, since buffers
        // arrive on a streaming thread. PROBE_OK lets the buffer pass, so counting does not change
        // the decoding.
        ++**static_cast<std::shared_ptr<std::atomic<int>>*>(counter);
        return GST_PAD_PROBE_OK;
    }

    const guint signal;
    const gulong hook;
    std::mutex lock;
    std::vector<Seen> decoders;
};

} // namespace

// The preview frame costs the decoding of the frames up to it, on two decoder threads, also
// when the H.264 processor in front of the decoder holds the whole stream back (one IDR frame
// only) and lets it go at the end.
TEST_F(MediaAnalyzerTest, VideoIsDecodedOnlyUpToThePreviewFrame)
{
    struct Case
    {
        std::string name;
        std::string arguments;
        // The most buffers that may reach the decoder before the preview frame is there. Files
        // with B-frames get a higher limit, because frames are stored out of display order and a
        // decoder needs later ones before it can give out a picture.
        int maxBuffers;
    };
    const std::vector<Case> cases = {
        {"one-idr.mp4", "-bf 0", 3},
        {"one-idr-b-frames.mp4", "-bf 3", 6},
        {"one-idr.mkv", "-bf 2", 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path =
            make(c.name, kLavfiVideo + kLavfiAudio + "-t 4 -c:v libx264 -pix_fmt yuv420p -g 250 " + c.arguments + " -c:a aac");
        // Made before the analyzer, so that its hook is in place when the decoder is plugged, and
        // outside the inner block, so that it outlives the outcome.
        VideoDecoderWatch watch;
        {
            const Outcome outcome = analyzeFile(path);
            ASSERT_TRUE(outcome.hasValue);
            // The first frame, after the container's start offset (B-frame delay, audio priming).
            EXPECT_LT(outcome.result.time, 0.1);
            EXPECT_EQ(outcome.result.image.width(), 320);
            EXPECT_EQ(outcome.result.image.height(), 240);
        }
        // The pipeline runs on until the analyzer is gone.
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([] { return analyzerLifetimes().allGone(); }));
        const std::vector<VideoDecoderWatch::Seen> decoders = watch.seen();
        // The file has one video stream, so a second entry would mean that a decoder was plugged
        // twice.
        ASSERT_EQ(decoders.size(), 1u);
        // -1 is not the expected value, so a decoder that lacks this property and leaves the
        // variable alone fails the check.
        int threads = -1;
        g_object_get(decoders[0].element, "max-threads", &threads, nullptr);
        EXPECT_EQ(threads, 2);
        EXPECT_GE(decoders[0].buffers->load(), 1);
        EXPECT_LE(decoders[0].buffers->load(), c.maxBuffers) << "of 100 frames";
    }
}

TEST_F(MediaAnalyzerTest, RefusedSeekMarksTheFileNotSeekable)
{
    const std::string source = make("piped.mkv", kLavfiVideo + "-t 10 -c:v libx264 -pix_fmt yuv420p -g 25");
    // A named pipe reads like the file but cannot seek.
    const std::string pipe = file("piped-fifo.mkv");
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    // The writer stands outside the block below, so it feeds the pipe for as long as the analyzer
    // lives. The name is unlinked only after the analyzer was released.
    const TranscodingTests::FifoWriter writer(pipe, source);
    {
        AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(pipe);
        const Outcome first = waitForPass(analyzer, analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick));
        ASSERT_TRUE(first.hasValue);
        // The pass ends at once, without a result.
        Future<MediaAnalyzer::Result> second = analyzer->analyze(5.0, MediaAnalyzer::eBitrateQuick);
        ASSERT_TRUE(second.tryWait(20000));
        EXPECT_FALSE(second.isFailed());
        AutoPtr<MediaInfo> info = analyzer->copyMediaInfo();
        ASSERT_TRUE(info);
        // The default is true, so the check passes only when the record really holds false; a
        // property that was never set would fail it.
        EXPECT_FALSE(info->getProperty(Keys::Seekable, Value(true)).boolValue());
    }
    ::unlink(pipe.c_str());
}

TEST_F(MediaAnalyzerTest, FirstPassNearTheEndStartsInTheMiddle)
{
    // One key frame each second at 5 frames per second. An offset of 570 s in a file of 600 s is
    // too near the end, so the pass starts at the middle, 300 s. The expected time is that of the
    // third frame from there: 300 + 2 / 5 = 300.4 s.
    const std::string path = make("ten-minutes.mp4", "-f lavfi -i testsrc2=size=64x48:rate=5 -t 600 -c:v libx264 -pix_fmt yuv420p "
                                                     "-g 5 -bf 0 -preset ultrafast");
    const Outcome outcome = analyzeFile(path, 570.0);
    ASSERT_TRUE(outcome.hasValue);
    EXPECT_NEAR(outcome.result.time, 300.4, 0.25);
}

TEST_F(MediaAnalyzerTest, CancelEndsTheAnalysis)
{
    const std::string path = make("cancel.mkv", kLavfiVideo + kLavfiAudio + "-t 4 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    // The cancel races with the pass that was just started, so it is tried three times. Either
    // order is accepted: a cancelled future or a finished one. Only a failure for another reason,
    // or no answer within 10 s, is wrong.
    for (int round = 0; round < 3; ++round)
    {
        AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(path);
        Future<MediaAnalyzer::Result> future = analyzer->analyze(0.0, MediaAnalyzer::eBitrateAccurate);
        analyzer->cancel();
        ASSERT_TRUE(future.tryWait(10000));
        EXPECT_TRUE(future.isCancelled() || !future.isFailed());
    }
}

TEST_F(MediaAnalyzerTest, BitrateNeedsADurationAndASize)
{
    const std::string big = file("big.bin");
    std::ofstream(big, std::ios::binary) << std::string(1 << 20, 'x');
    struct Case
    {
        std::string path;
        // In nanoseconds. 1 MiB has 8388608 bits: over 8 s that is 1048576 bit/s, but over 1 ms it
        // would be about 8.4 billion, beyond a signed 32-bit number, so its maximum 2147483647 is
        // expected.
        std::int64_t duration;
        bool bitrate;
        double expected;
    };
    const std::vector<Case> cases = {
        {big, 0, false, 0},
        {big, 999999, false, 0},                              // below 1 ms
        {big, 1000000, true, 2147483647.0},                   // 1 MiB in 1 ms: clamped
        {big, 8 * GST_SECOND, true, (1 << 20) * 8.0 / 8.0},
        {file("missing.bin"), 8 * GST_SECOND, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.duration) + " " + c.path);
        // This analyzer does not come from createAnalyzer, so it is counted by hand to keep
        // TearDown's balance.
        ++analyzerLifetimes().created;
        AutoPtr<GstMediaAnalyzer> analyzer(new GstMediaAnalyzer(c.path.c_str(), false, true, kImageFormatBGRx));
        // No pass is run: the end time alone must set the duration and, with the size of the file,
        // both bitrates. When either is lacking, the properties must be absent and not 0.
        analyzer->setEndTime(c.duration);
        const AutoPtr<MediaInfo> info = analyzer->getMediaInfo();
        EXPECT_NEAR(info->getDuration(), c.duration / 1e9, 1e-6);
        EXPECT_EQ(info->hasProperty(Keys::Bitrate), c.bitrate);
        EXPECT_EQ(info->hasProperty(Keys::AverageBitrate), c.bitrate);
        if (c.bitrate)
        {
            EXPECT_NEAR(number(*info, Keys::Bitrate), c.expected, c.expected * 0.001);
            EXPECT_NEAR(number(*info, Keys::AverageBitrate), c.expected, c.expected * 0.001);
        }
    }
}

namespace {

const char* const kChildMarker = "OMBRIK_ANALYZER_CHILD";

bool inChild()
{
    return TranscodingTests::inChild(kChildMarker);
}

// `environment` is a list of NAME=value words in which the caller quotes values itself, and
// `filter` is the full name of one child test. The returned output is searched for the summary of
// a passed test.
std::string runChild(const std::string& environment, const std::string& filter)
{
    return TranscodingTests::runChild(kChildMarker, environment, filter);
}

} // namespace

// Without any H.264 decoder, in a fresh registry that ranks them out.
TEST_F(MediaAnalyzerTest, HiddenDecoderMarksMissingPlugin)
{
    make("hidden.mkv", kLavfiVideo + kLavfiAudio + "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    // Nothing decodable: decodebin exposes no pad and reports the missing plug-in as an error.
    make("hidden-video.mkv", kLavfiVideo + "-t 2 -c:v libx264 -pix_fmt yuv420p");
    // The ranks are read when GStreamer starts, so they cannot be changed in this process, where
    // it is already running. The files were made above because the child only reads them.
    const std::string output = runChild("ANALYZER_FOLDER='" + folder + "' GST_PLUGIN_FEATURE_RANK=avdec_h264:NONE,openh264dec:NONE,dshowvideodec_h264_avc:NONE",
                                        "MediaAnalyzerChild.HiddenDecoder");
    // Looks for exactly one passed test. A child that crashed, skipped its test or found none for
    // the filter does not print this line.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Repeated analyses leave no pipeline behind, as GStreamer's leak tracer counts them.
TEST_F(MediaAnalyzerTest, RepeatedAnalysesLeaveNoPipeline)
{
    make("leak.mkv", kLavfiVideo + kLavfiAudio + "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    make("leak.mp3", kLavfiAudio + "-t 2 -c:a libmp3lame");
    std::string noise(64 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(file("leak-noise.bin"), std::ios::binary) << noise;
    // The tracer too has to be named before GStreamer starts. Its filter limits the tracking to
    // pipelines, the one type that the child counts.
    const std::string output = runChild("ANALYZER_FOLDER='" + folder + "' GST_TRACERS='leaks(filters=GstPipeline)'",
                                        "MediaAnalyzerChild.NoPipelineLeft");
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Analyses as the media-information creator runs them, three at a time, of an MKV, an MP4, an
// MP3 and a broken file, with second passes, cancels and last releases on the caller's, a
// streaming and an executor thread; then the same once the main loop has stopped (shut-down).
// It runs OMBRIK_ANALYZER_STRESS_SECONDS per phase (4 by default, so that the test run stays
// short; bench/analyzer-stress.sh runs 120 s under MALLOC_CHECK_=3 with every processor busy).
TEST_F(MediaAnalyzerTest, ConcurrentAnalysesWithCancelsAndReleasesLeaveNoPipeline)
{
    make("stress.mkv", kLavfiVideo + kLavfiAudio + "-t 4 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    make("stress.mp4", kLavfiVideo + kLavfiAudio + "-t 12 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac");
    make("stress.mp3", kLavfiAudio + "-t 3 -c:a libmp3lame");
    std::filesystem::copy_file(file("stress.mkv"), file("stress-broken.mkv"), std::filesystem::copy_options::overwrite_existing);
    // Keeps the first 6000 bytes, so the file begins like a proper one and breaks off in the
    // middle.
    std::filesystem::resize_file(file("stress-broken.mkv"), 6000);
    const char* seconds = std::getenv("OMBRIK_ANALYZER_STRESS_SECONDS");
    // The length is always passed on, with 4 as the default, because the child converts the
    // variable without checking that it is set.
    const std::string output = runChild("ANALYZER_FOLDER='" + folder + "' GST_TRACERS='leaks(filters=GstPipeline)' MALLOC_CHECK_=3 "
                                            + "OMBRIK_ANALYZER_STRESS_SECONDS=" + (seconds ? seconds : "4"),
                                        "MediaAnalyzerChild.ConcurrentAnalyses");
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    // Such as an element disposed while it still runs.
    EXPECT_EQ(output.find("-CRITICAL **"), std::string::npos) << output;
}

// Tests meant for the child process. They inherit the suite's set-up, so the child has a main loop
// and an empty folder of its own, and only `folder` is pointed at the parent's files. TearDown is
// inherited as well and waits for the child's analyzers.
class MediaAnalyzerChild : public MediaAnalyzerTest
{
protected:
    void SetUp() override
    {
        // In a normal run the marker is not set, and skipping in SetUp keeps the test body from
        // running.
        if (!inChild())
            GTEST_SKIP() << "runs inside its MediaAnalyzerTest parent, in a registry of its own";
        folder = std::getenv("ANALYZER_FOLDER");
    }
};

TEST_F(MediaAnalyzerChild, HiddenDecoder)
{
    // One file still has audio that can be decoded, the other has nothing. In both cases the pass
    // must succeed with a record that marks the video stream, and the missing plug-in must not be
    // listed as a parsing error.
    for (const char* name : {"hidden.mkv", "hidden-video.mkv"})
    {
        SCOPED_TRACE(name);
        AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(file(name));
        Future<MediaAnalyzer::Result> future = analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick);
        ASSERT_TRUE(future.tryWait(30000));
        ASSERT_TRUE(future.isDone() && !future.isFailed() && !future.isCancelled()) << "the record is the result";
        EXPECT_EQ(0, future.result().image.width());
        AutoPtr<MediaInfo> info = future.result().mediaInfo;
        ASSERT_TRUE(info->getVideoStream());
        EXPECT_TRUE(info->getVideoStream()->getProperty(Keys::MissingPlugin, Value()).boolValue());
        EXPECT_TRUE(info->hasMissingPlugin());
        EXPECT_TRUE(info->getParsingErrors()->empty());
    }
}


TEST_F(MediaAnalyzerChild, NoPipelineLeft)
{
    // The count covers the whole process, so it has to start at zero for the later checks to mean
    // anything.
    ASSERT_EQ(livePipelines(), 0);
    // The rounds differ in how the analyzer is left: after one pass, after a second pass at 1 s,
    // and with a cancel that comes when the pass is already over.
    for (int round = 0; round < 3; ++round)
    {
        for (const char* name : {"leak.mkv", "leak.mp3"})
        {
            AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(file(name));
            const Outcome first = waitForPass(analyzer, analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick));
            EXPECT_TRUE(first.hasValue) << name;
            if (round == 1)
                waitForPass(analyzer, analyzer->analyze(1.0, MediaAnalyzer::eBitrateQuick));
            if (round == 2)
                analyzer->cancel();
        }
    }
    // Destruction runs on an executor thread.
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([] { return livePipelines() == 0; }, 20000)) << livePipelines();

    // Released after the main loop stopped (shut-down): destroyed all the same, without waiting for it.
    mainLoop.stop();
    {
        // The loop stays stopped for the rest of this test. The suite's own stop at the end then
        // returns at once, since the first one cleared the loop pointer.
        AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(file("leak.mkv"));
        EXPECT_TRUE(waitForPass(analyzer, analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick)).hasValue);
    }
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([] { return livePipelines() == 0; }, 20000)) << livePipelines();
    // A pass that only an error of the pipeline ends (a file of noise) ends all the same, and
    // its analyzer goes with its last release.
    {
        AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(file("leak-noise.bin"));
        Future<MediaAnalyzer::Result> future = analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick);
        EXPECT_TRUE(future.tryWait(20000));
    }
    // The analyzers are awaited first, then the pipelines, so a failure shows which of the two was
    // left behind.
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([] { return GstMediaAnalyzer::instancesAlive() == 0; }, 20000))
        << GstMediaAnalyzer::instancesAlive() << " analyzers left";
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([] { return livePipelines() == 0; }, 20000)) << livePipelines();
}

namespace {

// Drops an analyzer on an executor thread.
struct ExecutorRelease
{
    AutoPtr<MediaAnalyzer> analyzer;
    // Runs once, on an object made with new, and deletes it, so nobody may touch it afterwards.
    // Whether this is the last release depends on the worker, which drops its own reference at
    // about the same time.
    void run()
    {
        analyzer = nullptr;
        delete this;
    }
};

} // namespace

TEST_F(MediaAnalyzerChild, ConcurrentAnalyses)
{
    const char* const names[] = {"stress.mkv", "stress.mp4", "stress.mp3", "stress-broken.mkv"};
    // The parent sets this variable for each run; it has to be there, since its value is converted
    // unchecked.
    const auto phaseLength = std::chrono::seconds(std::atoi(std::getenv("OMBRIK_ANALYZER_STRESS_SECONDS")));
    std::atomic<int> analyses{0};
    auto phase = [&] {
        const auto end = std::chrono::steady_clock::now() + phaseLength;
        std::vector<std::thread> workers;
        for (int worker = 0; worker < 3; ++worker)
        {
            workers.emplace_back([&, worker] {
                // The workers take the rounds 0, 3, 6, then 1, 4, 7, and 2, 5, 8, so no number is
                // used twice. The remainder by 4 picks the file, and the quotient picks one of
                // five endings, so 20 consecutive rounds cover all 20 pairs. Round 13 takes
                // stress.mp4 (13 % 4 = 1) and the release on an executor thread (13 / 4 = 3).
                for (int round = worker; std::chrono::steady_clock::now() < end; round += 3)
                {
                    AutoPtr<MediaAnalyzer> analyzer = createAnalyzer(file(names[round % 4]));
                    Future<MediaAnalyzer::Result> future = analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick);
                    ++analyses;
                    switch (round / 4 % 5)
                    {
                    case 0: // as the creator: wait, finish the count, a second pass
                        if (!future.tryWait(10000))
                            analyzer->finishAudioBufferCounting();
                        // The answer is ignored on purpose: the second pass is started even if the
                        // first has not ended, which puts the change from one pass to the next
                        // under load as well.
                        future.tryWait(1500);
                        future = analyzer->analyze(5.0, MediaAnalyzer::eBitrateAccurate);
                        if (!future.tryWait(5000))
                            analyzer->cancel();
                        (void)analyzer->copyMediaInfo();
                        break;
                    case 1: // cancelled at once
                        analyzer->cancel();
                        break;
                    case 2: // released while it runs: the last release comes with the result. A
                            // broken file may never end its pipeline, so, as the creator does, it
                            // is cancelled instead.
                        if (round % 4 == 3)
                            analyzer->cancel();
                        break;
                    case 3: // released on an executor thread
                        // A short wait without a check, so the release may fall into a running
                        // pass or come after it.
                        future.tryWait(200);
                        Ombrik::Foundation::AsyncExecutor::runDetached(new ExecutorRelease{analyzer}, &ExecutorRelease::run);
                        break;
                    default: // cancelled after the first result
                        future.tryWait(10000);
                        analyzer->cancel();
                        break;
                    }
                }
            });
        }
        // The workers use `end` and other locals by reference, so they must be joined before this
        // function returns. After that no new analyzer can appear, and the counts can only fall.
        for (std::thread& worker : workers)
            worker.join();
        EXPECT_TRUE(Ombrik::TestSupport::waitFor([] { return GstMediaAnalyzer::instancesAlive() == 0; }, 60000))
            << GstMediaAnalyzer::instancesAlive() << " analyzers left";
        EXPECT_TRUE(Ombrik::TestSupport::waitFor([] { return livePipelines() == 0; }, 20000)) << livePipelines();
    };
    ASSERT_EQ(livePipelines(), 0);
    phase();
    // Taken between the phases, so that the total can be split in the last line.
    const int whileRunning = analyses;
    // At shut-down the main loop no longer runs: bus messages are never handled.
    mainLoop.stop();
    // The same load without a main loop: futures may now stay unanswered until a wait runs out,
    // but analyzers and pipelines still have to go.
    phase();
    std::cout << whileRunning << " analyses with the main loop running, " << analyses - whileRunning << " after it stopped\n";
}
