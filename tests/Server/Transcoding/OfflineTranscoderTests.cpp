/*
 * Checks the offline conversion from three sides. The topology and option tests call plain
 * functions with media built in memory, and compare the result with a short text or with exact
 * numbers. The conversion tests run the converter as a separate program on sources that are made
 * on demand, then judge its exit status, its output and the written file with ffprobe and ffmpeg.
 * The last tests drive a transcoder inside this process, which needs GStreamer started and a main
 * loop thread running before it is created. Each conversion test writes into its own folder, while
 * the sources are shared by the whole program.
 */
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/GstOfflineTranscoder.h"
#include "Server/Transcoding/Image.h"
#include "Server/Transcoding/LoggingGroup.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "Server/Transcoding/OfflineMuxerSegment.h"
#include "Server/Transcoding/OfflineTopology.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include "MainLoopThread.h"
#include "StartGStreamer.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WaitFor.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace Ombrik::Talveen::Transcoding {
namespace {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using Model::Value;
using Request = Model::ConversionService::ConversionRequest;
namespace Keys = Model::MediaInfoKeys;

// Topology and options

AutoPtr<MediaInfo> makeMedia(const std::string& subtitleMime = "", bool secondVideo = false, double dataDelay = 0)
{
    // Streams are added in the order video, audio, subtitle. The topology tests rely on the names
    // given here: a request finds its streams by them.
    AutoPtr<MediaInfo> info(new MediaInfo);
    info->setProperty(Keys::Duration, Value(60.0));
    // The height follows from the width at 16:9, so 1920 gives 1080 and 640 gives 360. The same
    // delay goes to each video stream that is added.
    const auto addVideo = [&](const char* name, int width) {
        AutoPtr<MediaInfo::Stream> video(new MediaInfo::Stream(MediaInfo::eVideoStream, name));
        video->setProperty(Keys::MimeType, Value("video/x-h264"));
        video->setProperty(Keys::AverageBitrate, Value(3000000));
        video->setProperty(Keys::Width, Value(width));
        video->setProperty(Keys::Height, Value(width * 9 / 16));
        video->setProperty(Keys::DataDelay, Value(dataDelay));
        info->addStream(video);
    };
    addVideo("video_0", 1920);
    if (secondVideo)
        addVideo("video_1", 640);
    AutoPtr<MediaInfo::Stream> audio(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio_0"));
    audio->setProperty(Keys::MimeType, Value("audio/mpeg"));
    audio->setProperty(Keys::Channels, Value(2));
    audio->setProperty(Keys::AverageBitrate, Value(192000));
    info->addStream(audio);
    // An empty type means media without subtitles; there is then no "subtitle_0" for a reference
    // to find.
    if (!subtitleMime.empty())
    {
        AutoPtr<MediaInfo::Stream> subtitle(new MediaInfo::Stream(MediaInfo::eSubtitleStream, "subtitle_0"));
        subtitle->setProperty(Keys::MimeType, Value(subtitleMime.c_str()));
        info->addStream(subtitle);
    }
    return info;
}

// Asks for both streams to be encoded. The profile names are in thousands of bits per second:
// "2000" shows up as 2000000 in the branch texts and "128" as 128000. Tests change single fields
// of this request, so a new default here alters many expectations.
Request baseRequest()
{
    Request request;
    request.videoStreamName = "video_0";
    request.audioStreamName = "audio_0";
    request.videoProfile = "2000";
    request.audioProfile = "128";
    request.subtitleScaleAdjustment = 1.0f;
    return request;
}

// Refers to a subtitle stream inside the source by name, in contrast to the file path used by the
// external case below.
Subtitles::SubtitleReference embedded(const char* stream)
{
    Subtitles::SubtitleReference reference;
    reference.setType(Subtitles::SubtitleReference::EmbeddedStream);
    reference.setStreamName(stream);
    return reference;
}

std::string branchText(const AutoPtr<Topology::Branch>& branch)
{
    // A render branch is recognised by its own type and has to be tested before the profile is
    // looked at. It is named after the video stream it draws into, which shows that it was
    // attached to the right target.
    if (auto* render = dynamic_cast<Topology::SubtitleRenderBranch*>(branch.get()))
        return "render>" + std::string(render->getTargetBranch()->getStream()->getName().c_str());
    // The kind of branch is read from the dynamic type of its profile. The copy profiles carry no
    // numbers in the text, because nothing is encoded for them.
    const Profile* profile = branch->getProfile().get();
    if (dynamic_cast<const VideoPassthroughProfile*>(profile))
        return "video-copy";
    if (dynamic_cast<const AudioPassthroughProfile*>(profile))
        return "audio-copy";
    if (dynamic_cast<const SubtitlePassthroughProfile*>(profile))
        return std::string("text:") + profile->getCodec().c_str();
    if (dynamic_cast<const VideoTranscodingProfile*>(profile))
        return "h264:" + std::to_string(profile->getBitrate());
    // Whatever matched none of the types above is written as encoded audio, for instance
    // "audio:mp4a.40.2:128000". A new kind of profile needs its own test above this line to be
    // told apart.
    return std::string("audio:") + profile->getCodec().c_str() + ":" + std::to_string(profile->getBitrate());
}

// "stream(branch,branch) stream(…) | muxer branches", streams in order.
std::string describe(const AutoPtr<Topology>& topology)
{
    // One string per topology lets a single comparison cover the streams, their branches and the
    // order of both. For the base request it becomes "video_0(h264:2000000)
    // audio_0(audio:mp4a.40.2:128000) | h264:2000000 audio:mp4a.40.2:128000".
    std::ostringstream text;
    for (const AutoPtr<Topology::Stream>& stream : topology->getStreams())
    {
        text << stream->getName().c_str() << "(";
        bool first = true;
        for (const AutoPtr<Topology::Branch>& branch : stream->getBranches())
        {
            text << (first ? "" : ",") << branchText(branch);
            first = false;
        }
        text << ") ";
    }
    text << "|";
    for (const AutoPtr<Topology::Muxer>& muxer : topology->getMuxers())
        for (const AutoPtr<Topology::Branch>& branch : muxer->getBranches())
            text << " " << branchText(branch);
    return text.str();
}

// Each row changes the base request and states the whole topology expected from it. The part after
// the bar matters as much as the streams: a render branch appears under its subtitle stream but
// not in the muxer, since its output goes into the video branch.
TEST(OfflineTopologyTest, StreamsBranchesAndTheMuxerFollowTheRequest)
{
    struct Case
    {
        const char* name;
        std::function<void(Request&)> change;
        std::string subtitleMime;
        bool secondVideo;
        std::string expected;
    };
    // Allowing soft subtitles is a permission, not a demand. The rows below show the result
    // depends on the subtitle type and on whether the video is kept: text becomes a stream of its
    // own, while PGS is drawn in or, with copied video, left out.
    const auto soft = [](Request& r) {
        r.subtitleReference = embedded("subtitle_0");
        r.allowSoftSubtitles = true;
    };
    const Case cases[] = {
        {"encoded", [](Request&) {}, "", false, "video_0(h264:2000000) audio_0(audio:mp4a.40.2:128000) | h264:2000000 audio:mp4a.40.2:128000"},
        {"copied", [](Request& r) { r.keepVideo = r.keepAudio = true; }, "", false,
         "video_0(video-copy) audio_0(audio-copy) | video-copy audio-copy"},
        {"kept video with soft text subtitles: the text branch comes first",
         [&](Request& r) { soft(r); r.keepVideo = true; }, "text/x-raw", false,
         "subtitle_0(text:utf8) video_0(video-copy) audio_0(audio:mp4a.40.2:128000) | text:utf8 video-copy audio:mp4a.40.2:128000"},
        {"kept video with PGS subtitles: no subtitle stream", [&](Request& r) { soft(r); r.keepVideo = true; },
         "subpicture/x-pgs", false, "video_0(video-copy) audio_0(audio:mp4a.40.2:128000) | video-copy audio:mp4a.40.2:128000"},
        {"encoded video, soft subtitles allowed, PGS: drawn in", soft, "subpicture/x-pgs", false,
         "subtitle_0(render>video_0) video_0(h264:2000000) audio_0(audio:mp4a.40.2:128000) | h264:2000000 audio:mp4a.40.2:128000"},
        {"encoded video, text subtitles not allowed soft: drawn in",
         [](Request& r) { r.subtitleReference = embedded("subtitle_0"); }, "text/x-raw", false,
         "subtitle_0(render>video_0) video_0(h264:2000000) audio_0(audio:mp4a.40.2:128000) | h264:2000000 audio:mp4a.40.2:128000"},
        {"an external file no loader reads: no subtitle stream",
         [](Request& r) {
             // The path must not exist, so that no loader can read it. The conversion is then
             // expected to go on without subtitles instead of being refused.
             Subtitles::SubtitleReference reference;
             reference.setType(Subtitles::SubtitleReference::ExternalFile);
             reference.setPath("/nonexistent/movie.srt");
             r.subtitleReference = reference;
         },
         "", false, "video_0(h264:2000000) audio_0(audio:mp4a.40.2:128000) | h264:2000000 audio:mp4a.40.2:128000"},
        {"the second video stream asked for: named after the first", [](Request& r) { r.videoStreamName = "video_1"; }, "",
         true, "video_0(h264:2000000) audio_0(audio:mp4a.40.2:128000) | h264:2000000 audio:mp4a.40.2:128000"},
        {"unknown streams: one muxer without branches",
         [](Request& r) {
             r.videoStreamName = "video_9";
             r.audioStreamName = "audio_9";
         },
         "", false, "|"},
    };
    // The request and the media are built anew for each row, so a change made by one row can't
    // reach the next.
    for (const Case& c : cases)
    {
        Request request = baseRequest();
        c.change(request);
        EXPECT_EQ(c.expected, describe(createOfflineTopology(request, makeMedia(c.subtitleMime, c.secondVideo)))) << c.name;
    }
}

// The limits of one million seconds either way are themselves accepted. The rows pin the exact
// nanoseconds too: 1.5 becomes 1500000000 and -2.25 becomes -2250000000.
TEST(OfflineTopologyTest, ClientOffsetsOutsideFiniteSecondsWithinAMillionAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double seconds;
        bool accepted;
        std::int64_t nanoseconds;
    };
    // The refused values fail for different reasons. -1e7 seconds would still fit into 64-bit
    // nanoseconds and is refused by the limit alone, whereas 1e300 overflows even a double once
    // multiplied by 1e9. NaN compares false with everything, so a check written as "too small or
    // too large" would let it through.
    const Case cases[] = {{0, true, 0},          {1.5, true, 1500000000},         {-2.25, true, -2250000000},
                          {1e6, true, 1000000000000000}, {-1e6, true, -1000000000000000}, {1e6 + 1, false, 0},
                          {-1e7, false, 0},      {1e300, false, 0},               {nan, false, 0},
                          {inf, false, 0},       {-inf, false, 0}};
    for (const Case& c : cases)
    {
        // Runs each value through the audio offset and then the subtitle offset, as both must obey
        // the same limits. The other offset keeps its default, so a refusal can be put down to the
        // field under test.
        for (int field = 0; field < 2; ++field)
        {
            Request request = baseRequest();
            (field == 0 ? request.audioOffset : request.subtitleOffset) = c.seconds;
            SCOPED_TRACE(std::to_string(c.seconds) + (field == 0 ? " audio" : " subtitle"));
            if (!c.accepted)
            {
                // A refusal is an exception, not a clamped value, which leaves no options to
                // compare for this row.
                EXPECT_THROW(offlineTranscoderOptions(request, makeMedia()), Poco::InvalidArgumentException);
                continue;
            }
            const BaseGstTranscoder::Options options = offlineTranscoderOptions(request, makeMedia());
            EXPECT_EQ(c.nanoseconds, field == 0 ? options.audioOffset : options.subtitleOffset);
        }
    }
}

// Values that the client sends are expected to arrive unchanged. The time offset is different: it
// comes from the data delay of the media.
TEST(OfflineTopologyTest, OptionsCarryTheRequestAndShiftALateVideoStart)
{
    Request request = baseRequest();
    request.audioGain = 2.5;
    request.subtitleScaleAdjustment = 1.5f;
    request.subtitleColor = "#ffff00";
    request.pixelAspectRatioOverrideNumerator = 4;
    request.pixelAspectRatioOverrideDenominator = 3;
    // A video delay of 0.6 s gives a shift of -500000000 ns, half a second and not the full delay.
    // The 0.1 s used further down gives no shift at all.
    BaseGstTranscoder::Options options = offlineTranscoderOptions(request, makeMedia("", false, 0.6));
    EXPECT_EQ(-500000000, options.timeOffset);
    EXPECT_EQ(2.5, options.audioGain);
    EXPECT_EQ(1.5f, options.subtitleScaleAdjustment);
    EXPECT_EQ("#ffff00", options.subtitleColor);
    EXPECT_EQ(4, options.pixelAspectRatioOverrideNumerator);
    EXPECT_EQ(3, options.pixelAspectRatioOverrideDenominator);
    // Without a forced setting the mode is 1; forcing it below turns it into 2.
    EXPECT_EQ(1, options.deinterlaceMode);
    request.forceDeinterlacing = true;
    options = offlineTranscoderOptions(request, makeMedia("", false, 0.1));
    EXPECT_EQ(0, options.timeOffset);
    EXPECT_EQ(2, options.deinterlaceMode);
}

// Shows how much may be missing at the end before a source counts as broken. The short rows allow
// 2 s, the long ones about 5 % of the duration: of 100 s, 96 s are enough and 90 s are not.
TEST(OfflineTopologyTest, ADataEndLongBeforeTheDurationIsAnEarlyEnd)
{
    constexpr std::int64_t s = 1000000000;
    struct Case
    {
        std::int64_t position, duration, startOffset;
        bool early;
    };
    // The first position is one frame of 25 per second before the end, 7.96 s of 8 s. In the row
    // with the late start, 3 s are written and 3 s were shifted away, so 2 s of the 8 s are
    // missing, which is still accepted. An unknown duration, 0 or -1, never counts as early here,
    // even with nothing written.
    const Case cases[] = {
        {8 * s - s / 25, 8 * s, 0, false}, // the last frame
        {6 * s, 8 * s, 0, false},          // within 2 s
        {5 * s, 8 * s, 0, true},
        {-1, 8 * s, 0, true},              // nothing written
        {90 * s, 100 * s, 0, true},        // beyond 5 %
        {96 * s, 100 * s, 0, false},
        {3 * s, 8 * s, -3 * s, false},     // the video started late
        {0, 0, 0, false},                  // no duration known
        {-1, -1, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.early, GstOfflineTranscoder::endsEarly(c.position, c.duration, c.startOffset))
            << c.position << " of " << c.duration;
}

// The owner of a logging group is a running number stored in a pointer, not the address of an
// object, and so must not be dereferenced. Converting it back to an integer shows that two calls
// in a row differ by exactly one.
TEST(OfflineTopologyTest, EachTranscoderGetsTheNextOfflineLoggingGroup)
{
    const Logging::LoggingContext first = GstOfflineTranscoder::nextLoggingGroup();
    const Logging::LoggingContext second = GstOfflineTranscoder::nextLoggingGroup();
    EXPECT_EQ("offline", first.tag());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.owner()) + 1, reinterpret_cast<std::uintptr_t>(second.owner()));
    // Creating a transcoder succeeds with paths that don't exist, and it reports neither progress
    // nor an end before it is started.
    AutoPtr<GstOfflineTranscoder> transcoder =
        GstOfflineTranscoder::create(baseRequest(), makeMedia(), "/nonexistent.mkv", "/nonexistent.mp4");
    EXPECT_EQ(0.0, transcoder->getProgress());
    EXPECT_FALSE(transcoder->isFinished());
}

// Conversions

std::string shell(const std::string& command, int* status = nullptr)
{
    // The command is wrapped in single quotes and so must not contain one itself; callers use
    // double quotes inside. Error output is mixed into the result, which puts a tool's complaint
    // into the failure message of the test.
    return Ombrik::TestSupport::commandOutput("bash -c '" + command + "' 2>&1", status);
}

// Sources made with ffmpeg or GStreamer the first time a test of the program asks for them.
class ConversionMedia
{
public:
    // One instance serves the whole program, so a source costs its encoding time once, however
    // many tests use it.
    static ConversionMedia& get()
    {
        static ConversionMedia media;
        return media;
    }

    std::string path(const std::string& name)
    {
        // The lock covers both the check for the file and its making, so two threads can't build
        // the same source at once. An existing file is returned without running its recipe.
        const std::string file = folder + "/" + name;
        std::lock_guard<std::mutex> guard(mutex);
        if (!std::filesystem::exists(file))
        {
            // A missing or failing recipe is recorded as a failure but doesn't end the test here;
            // the path is returned all the same, and the caller fails later when it uses the file.
            const auto recipe = recipes().find(name);
            if (recipe == recipes().end())
                ADD_FAILURE() << "no recipe for " << name;
            else if (std::system(recipe->second(*this, file).c_str()) != 0)
                ADD_FAILURE() << "failed to make " << name;
        }
        return file;
    }

private:
    using Recipe = std::function<std::string(ConversionMedia&, const std::string& file)>;

    // Maps a file name to a function that returns the shell command for it. The command is put
    // together when the file is first needed, because some recipes have to make another file
    // beforehand.
    static const std::map<std::string, Recipe>& recipes()
    {
        // Three seconds of 720p.
        static const std::string inputs = "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -f lavfi -i "
                                          "sine=frequency=440:sample_rate=48000 -t 3 -ac 2 -g 25 ";
        // The codec options are captured by value, as the returned function outlives this call.
        // The input options are static and need no capture.
        const auto encoded = [](const std::string& codecs) {
            return [codecs](ConversionMedia&, const std::string& file) { return inputs + codecs + " " + file; };
        };
        // Half of a file: the data stops in the middle.
        const auto half = [](const char* whole) {
            // The whole file is made first, if it isn't there yet, and the shell then copies the
            // first half of its bytes. A file of 1001 bytes gives 500, since shell arithmetic
            // drops the remainder.
            return [whole](ConversionMedia& media, const std::string& file) {
                const std::string source = media.pathUnlocked(whole);
                return "head -c $(( $(stat -c %s " + source + ") / 2 )) " + source + " > " + file;
            };
        };
        static const std::map<std::string, Recipe> all = {
            {"h264-aac.mp4", encoded("-c:v libx264 -preset ultrafast -c:a aac")},
            {"h264-ac3.mkv", encoded("-c:v libx264 -preset ultrafast -c:a ac3")},
            {"mpeg4-ac3.mkv", encoded("-c:v mpeg4 -c:a ac3")},
            {"mpeg4-aac.mp4", encoded("-c:v mpeg4 -c:a aac")},
            // Without edit lists, which make a demuxer drop packets at the ends.
            {"plain.mp4",
             [](ConversionMedia&, const std::string& file) {
                 // Both tracks last about three seconds: 75 frames at 25 per second, and 141 audio
                 // buffers of 1024 samples, which is 144384 samples or 3.008 s at 48000 per
                 // second.
                 return "gst-launch-1.0 -q videotestsrc num-buffers=75 ! video/x-raw,width=1280,height=720,framerate=25/1 ! "
                        "x264enc speed-preset=ultrafast key-int-max=25 ! h264parse ! mp4mux name=m ! filesink location=" +
                        file + " audiotestsrc num-buffers=141 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! m.";
             }},
            // Twenty seconds, the index first.
            {"long.mp4",
             [](ConversionMedia&, const std::string& file) {
                 // With the index in front, the first half of the file still describes the full
                 // twenty seconds. If the index came last, the cut would remove it and the half
                 // file couldn't be opened at all.
                 return "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=sample_rate=48000 "
                        "-t 20 -ac 2 -g 25 -c:v libx264 -preset ultrafast -c:a aac -movflags +faststart " + file;
             }},
            {"long.mkv",
             [](ConversionMedia& media, const std::string& file) {
                 // Copies the packets of the MP4 into Matroska without encoding again, so both
                 // long sources hold the same pictures and sound.
                 return "ffmpeg -v error -y -i " + media.pathUnlocked("long.mp4") + " -c copy " + file;
             }},
            {"half-long.mp4", half("long.mp4")},
            {"half-long.mkv", half("long.mkv")},
        };
        return all;
    }

    ConversionMedia()
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/conversion-media-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~ConversionMedia() { std::system(("rm -rf '" + folder + "'").c_str()); }

    // For recipes made of other media, with the lock already held.
    std::string pathUnlocked(const std::string& name)
    {
        // path() takes the mutex itself, and a std::mutex can't be locked twice by one thread. It
        // is released for the nested call and taken again afterwards, because the lock guard of
        // the outer path() will unlock it on return. Calling this without holding the lock is not
        // allowed.
        mutex.unlock();
        std::string file = path(name);
        mutex.lock();
        return file;
    }

    std::string folder;
    // Guards the check and the making of files in the folder. It is held while a recipe runs,
    // except during the nested call for a source made from another one.
    std::mutex mutex;
};

// Result of one run of the converter: its exit status, -1 until the run has set it, and what it
// printed to standard output.
struct Conversion
{
    int status = -1;
    std::string output;
    // Trailing newlines are passed over first. For "progress 50\ndone\n" the end is the "e" at 15
    // and the newline before the line is at 11, so four characters from 12 on give "done". Output
    // that is empty or made of newlines gives an empty string.
    std::string lastLine() const
    {
        const std::size_t end = output.find_last_not_of('\n');
        if (end == std::string::npos)
            return "";
        const std::size_t start = output.rfind('\n', end);
        return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    }
};

// Error output is thrown away, so what the tests read are the progress, done and error lines of
// standard output. The time limit keeps a stuck conversion from blocking the whole test run.
Conversion convert(const std::string& source, const std::string& target, const std::string& options = "")
{
    Conversion result;
    result.output = Ombrik::TestSupport::commandOutput("timeout 120 " + std::string(OMBRIK_CONVERT) + " '" + source + "' '" +
                                                           target + "' " + options + " 2>/dev/null",
                                                       &result.status);
    return result;
}

// atof reads the number at the start of the text and gives 0 when there is none. A missing file or
// a value of "N/A" therefore ends up as 0, which the callers' comparisons with a real duration
// reject.
double probeNumber(const std::string& file, const std::string& entries, const std::string& select = "")
{
    const std::string text = shell("ffprobe -v error " + select + " -show_entries " + entries + " -of csv=p=0 " + file);
    return std::atof(text.c_str());
}

// Size and flags of each packet that is presented (those marked to be discarded are not).
std::vector<std::string> packets(const std::string& file, const char* stream)
{
    std::istringstream text(
        shell(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries packet=size,flags -of csv=p=0 " + file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
    {
        // Turns "1234,K__" into "1234,K_": the size and at most two flags stay. A D among the
        // flags drops the packet. An empty line has no comma, and the position past "not found"
        // wraps to 0, so it is harmless here and skipped by the next check.
        const std::string flags = line.substr(line.find(',') + 1);
        if (!line.empty() && flags.find('D') == std::string::npos)
            lines.push_back(line.substr(0, line.find(',') + 1 + std::min<std::size_t>(flags.size(), 2)));
    }
    return lines;
}

// Gives each test its own output folder and the shared sources, and skips the test where the
// ffmpeg tools are missing.
class OfflineConversionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One path is printed for each tool found, so the count must start with 2 for both to be
        // there.
        if (shell("command -v ffmpeg ffprobe | wc -l").find('2') != 0)
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
        char pattern[] = "/tmp/conversion-out-XXXXXX";
        out = ::mkdtemp(pattern) ? pattern : "/tmp";
    }
    void TearDown() override
    {
        // The folder name is still empty when SetUp skipped the test, as TearDown runs even then.
        // The shared temporary folder must never be removed, hence the second check.
        if (!out.empty() && out != "/tmp")
            std::filesystem::remove_all(out);
    }
    ConversionMedia& media = ConversionMedia::get();
    std::string out;
};

// The sources cross two containers with two video and two audio codecs, and each must end in the
// same output format. The picture size stays at that of the source.
TEST_F(OfflineConversionTest, MP4AndMatroskaSourcesBecomeH264AndAACIn720pWithTheirDuration)
{
    for (const char* name : {"h264-aac.mp4", "h264-ac3.mkv", "mpeg4-ac3.mkv", "mpeg4-aac.mp4"})
    {
        SCOPED_TRACE(name);
        const std::string target = out + "/" + name + ".mp4";
        const Conversion conversion = convert(media.path(name), target, "2000 128");
        ASSERT_EQ(0, conversion.status) << conversion.output;
        EXPECT_EQ("done", conversion.lastLine());
        EXPECT_NE(std::string::npos, conversion.output.find("progress ")) << conversion.output;
        EXPECT_EQ("h264,1280,720\n", shell("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height "
                                           "-of csv=p=0 " + target));
        EXPECT_EQ("aac,48000,2\n", shell("ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels "
                                         "-of csv=p=0 " + target));
        // A tenth of a second is allowed, as encoding audio in whole frames shifts the end a
        // little.
        EXPECT_NEAR(probeNumber(media.path(name), "format=duration"), probeNumber(target, "format=duration"), 0.1);
        int status = -1;
        // Decodes the whole file and throws the result away. -xerror ends the run at the first
        // error, so a zero status means that every packet could be decoded and not just that the
        // headers are readable.
        const std::string errors = shell("ffmpeg -v error -xerror -i " + target + " -f null -", &status);
        EXPECT_EQ(0, status) << errors;
    }
}

TEST_F(OfflineConversionTest, KeptStreamsAreCopied)
{
    // This source has no edit lists, so no packets are marked for discarding at its ends and both
    // files can be compared packet by packet.
    const std::string source = media.path("plain.mp4");
    const std::string target = out + "/kept.mp4";
    const Conversion conversion = convert(source, target, "--keep-video --keep-audio");
    ASSERT_EQ(0, conversion.status) << conversion.output;
    const std::vector<std::string> sourceAudio = packets(source, "a"), targetAudio = packets(target, "a");
    EXPECT_EQ(sourceAudio.size(), targetAudio.size());
    // The loop stops at the shorter list because the size check above doesn't end the test. For
    // the video the sizes are asserted instead, and its loop can use one length for both.
    for (std::size_t i = 0; i < std::min(sourceAudio.size(), targetAudio.size()); ++i)
        EXPECT_EQ(sourceAudio[i], targetAudio[i]) << "packet " << i;
    const std::vector<std::string> before = packets(source, "v"), after = packets(target, "v");
    ASSERT_EQ(before.size(), after.size());
    // Key frames carry their parameter sets in band as well.
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i].find('K') == std::string::npos)
            EXPECT_EQ(before[i], after[i]) << "packet " << i;
    EXPECT_EQ("h264,1280,720\n", shell("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height "
                                       "-of csv=p=0 " + target));
}

// An SRT beside the source, with soft subtitles not allowed, is drawn into the picture through
// the decoder's external-subtitle path and the render segment: the frame during the cue
// differs from the same conversion without it in the subtitle area, the frame after it does not.
TEST_F(OfflineConversionTest, AnExternalSrtRefusedAsSoftSubtitlesIsBurnedIn)
{
    // The source is copied so that the SRT can lie beside it under the same base name without
    // touching the shared folder.
    std::filesystem::copy_file(media.path("plain.mp4"), out + "/film.mp4");
    std::ofstream(out + "/film.srt") << "1\n00:00:00,500 --> 00:00:02,000\nBURNED IN TEXT\n\n";
    const Conversion burned = convert(out + "/film.mp4", out + "/burned.mp4", "--external-subtitles");
    ASSERT_EQ(0, burned.status) << burned.output;
    // The SRT is still there for this run. Leaving out the option is the single difference between
    // the two conversions, so differing pixels can be put down to the subtitles.
    const Conversion plain = convert(out + "/film.mp4", out + "/plain.mp4");
    ASSERT_EQ(0, plain.status) << plain.output;
    // Samples of the picture's lower third that differ clearly between the two files.
    const auto differing = [&](const char* time) {
        // Cuts out the rows from 480 to 720 and writes one grey byte per pixel. A frame is then
        // 1280 times 240, or 307200 bytes, and any error text mixed into the output would show up
        // as a wrong size.
        const std::string grab = " -frames:v 1 -vf crop=iw:ih/3:0:2*ih/3 -f rawvideo -pix_fmt gray -";
        const std::string a = shell(std::string("ffmpeg -v error -ss ") + time + " -i " + out + "/burned.mp4" + grab);
        const std::string b = shell(std::string("ffmpeg -v error -ss ") + time + " -i " + out + "/plain.mp4" + grab);
        EXPECT_EQ(1280u * 240u, a.size());
        EXPECT_EQ(a.size(), b.size());
        // The bytes are compared as unsigned, since a plain char may be signed and would turn 200
        // into -56. A difference has to exceed 80 of 255 to count, which leaves out the small
        // deviations between two encodings.
        long count = 0;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            count += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])) > 80;
        return count;
    };
    // 1.2 s lies within the cue, which runs from 0.5 to 2.0 s, and 2.6 s lies after it.
    EXPECT_GT(differing("1.2"), 1000);
    EXPECT_LT(differing("2.6"), 100);
}

TEST_F(OfflineConversionTest, AFullFolderFailsTheConversionAndLeavesNoFile)
{
    // Mounting needs a private mount namespace. Where none can be made, the test is skipped
    // instead of failing for a reason outside the converter.
    if (shell("unshare -m true; echo $?") != "0\n")
        GTEST_SKIP() << "no mount namespace can be made here (needs root)";
    const std::string folder = out + "/small";
    std::filesystem::create_directories(folder);
    // The 64 KB file system exists only inside the namespace and vanishes with it, so the listing
    // has to be taken by the same inner shell. The escaped dollar sign keeps the outer shell from
    // filling in its own status; the inner one reports that of the converter.
    const std::string listing = shell("unshare -m sh -c \"mount -t tmpfs -o size=64k none " + folder + " && timeout 120 " +
                                      OMBRIK_CONVERT + " " + media.path("h264-aac.mp4") + " " + folder +
                                      "/out.mp4 2>/dev/null; echo status=\\$?; ls " + folder + "\"");
    EXPECT_NE(std::string::npos, listing.find("error: ")) << listing;
    EXPECT_NE(std::string::npos, listing.find("status=1\n")) << listing;
    // The text holds the converter's output as well as the folder listing, so the error line must
    // not name the target either.
    EXPECT_EQ(std::string::npos, listing.find("out.mp4")) << listing;
}

TEST_F(OfflineConversionTest, ASourceThatStopsHalfWayFailsAndLeavesNoFile)
{
    for (const char* name : {"half-long.mp4", "half-long.mkv"})
    {
        SCOPED_TRACE(name);
        const std::string target = out + "/" + name + ".mp4";
        const Conversion conversion = convert(media.path(name), target);
        EXPECT_EQ(1, conversion.status) << conversion.output;
        // Searching backwards from position 0 can match at the start alone, so this checks that
        // the last line begins with the text. The position that follows it is left open, as it
        // depends on where the cut fell.
        EXPECT_EQ(0u, conversion.lastLine().rfind("error: The source ended at ", 0)) << conversion.output;
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// The transcoder in this process

class OfflineTranscoderTest : public OfflineConversionTest
{
protected:
    // A skip inside the base SetUp returns from that function but not from this one. Without the
    // check GStreamer and the loop would be started for a test that won't run.
    void SetUp() override
    {
        OfflineConversionTest::SetUp();
        if (IsSkipped())
            return;
        TranscodingTests::startGStreamer();
        loop.start();
    }
    // The loop ends before the output folder is removed. This also runs after a skipped SetUp,
    // when the loop was never started, and after a test that has stopped the loop itself, so
    // stop() has to bear both.
    void TearDown() override
    {
        loop.stop();
        OfflineConversionTest::TearDown();
    }

    // Runs the real analyzer on a file and returns the media info, or null when it didn't finish
    // or was cancelled. The streams then carry the names the transcoder will meet.
    static AutoPtr<MediaInfo> analyse(const std::string& path)
    {
        AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(String(path), false, true, kImageFormatBGRx);
        Foundation::Future<MediaAnalyzer::Result> future = analyzer->analyze(0.0, MediaAnalyzer::eBitrateQuick);
        // After the first wait the counting of audio buffers is ended by hand, and a second,
        // shorter wait gives the analyzer time to deliver its result.
        future.tryWait(30000);
        analyzer->finishAudioBufferCounting();
        future.tryWait(1500);
        // The result is read only from a future that is done and not cancelled. The info is cloned
        // before it is returned, after the analyzer has been cancelled.
        AutoPtr<MediaInfo> info = future.isDone() && !future.isCancelled() ? future.result().mediaInfo : nullptr;
        analyzer->cancel();
        return info ? info->clone() : nullptr;
    }

    AutoPtr<GstOfflineTranscoder> transcoderFor(const std::string& source, const std::string& target, bool keep)
    {
        AutoPtr<MediaInfo> info = analyse(source);
        if (!info)
            return nullptr;
        Request request = baseRequest();
        // The stream names are taken from the analysis, because names that don't match leave the
        // topology without branches. The source must have at least one video and one audio stream,
        // as the first of each is used unchecked.
        request.videoStreamName = info->getStreams(MediaInfo::eVideoStream)[0]->getName();
        request.audioStreamName = info->getStreams(MediaInfo::eAudioStream)[0]->getName();
        request.keepVideo = request.keepAudio = keep;
        return GstOfflineTranscoder::create(request, info, String(source), String(target));
    }

    // Gives null as long as no muxer segment has been built, which happens some time after
    // start(). Callers wait for it before using the result.
    static AutoPtr<OfflineMuxerSegment> muxerOf(GstOfflineTranscoder& transcoder)
    {
        BaseGstTranscoder::MuxerSegmentList muxers = transcoder.muxerSegmentsSnapshot();
        return muxers->empty() ? nullptr : muxers->front().cast<OfflineMuxerSegment>();
    }

    TranscodingTests::MainLoopThread loop;
};

TEST_F(OfflineTranscoderTest, PauseHoldsTheFileAndResumeAndStopCompleteAShorterOne)
{
    const std::string target = out + "/stopped.mp4";
    // Twenty seconds of video that have to be encoded leave enough time to pause and stop in the
    // middle; a copied stream could be finished before the first pause.
    AutoPtr<GstOfflineTranscoder> transcoder = transcoderFor(media.path("long.mp4"), target, false);
    ASSERT_TRUE(transcoder);
    transcoder->start();
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return muxerOf(*transcoder) && transcoder->getProgress() > 0; }));
    EXPECT_EQ("offline", getLoggingGroup(GST_OBJECT(transcoder->getPipeline())).tag());

    // A second pause adds no probe: one resume frees the data again.
    transcoder->pause();
    transcoder->pause();
    AutoPtr<OfflineMuxerSegment> muxer = muxerOf(*transcoder);
    EXPECT_TRUE(muxer->isOutputPaused());
    // The first wait lets data already on its way arrive, and the second shows that nothing
    // follows. Comparing right after the pause could fail through a buffer that had passed
    // already.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double held = transcoder->getProgress();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(held, transcoder->getProgress());
    EXPECT_FALSE(transcoder->isFinished());
    transcoder->resume();
    EXPECT_FALSE(muxer->isOutputPaused());
    // Resuming what already runs must change nothing.
    transcoder->resume();
    EXPECT_FALSE(muxer->isOutputPaused());
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return transcoder->getProgress() > held; }));

    // Stopped while paused: the end of the stream still reaches the file.
    transcoder->pause();
    // The output is held back at this moment, so the end of the stream can reach the file only if
    // stopping also lifts the pause.
    transcoder->stop();
    EXPECT_TRUE(transcoder->isStopRequested());
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return transcoder->isFinished(); }, 30000));
    EXPECT_FALSE(transcoder->hasError());
    EXPECT_FALSE(muxer->isOutputPaused());
    // The test's own references have to go before the weak pointer can show anything. The weak
    // pointer is made while the transcoder is still held, and the wait allows for a release that
    // completes on another thread.
    muxer = nullptr;
    Foundation::WeakPtr<GstOfflineTranscoder> gone(transcoder);
    transcoder = nullptr;
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return !gone.lock(); }, 10000));

    int status = -1;
    const std::string errors = shell("ffmpeg -v error -xerror -i " + target + " -f null -", &status);
    EXPECT_EQ(0, status) << errors;
    // Audio runs ahead of the video encoder; the video shows where the stop cut the file.
    const double written = probeNumber(target, "stream=duration", "-select_streams v");
    EXPECT_GT(written, 0.0);
    // Well below the twenty seconds of the source, which proves that the file was cut by the stop
    // and didn't simply run to its end.
    EXPECT_LT(written, 15.0);
}

TEST_F(OfflineTranscoderTest, ATranscoderReleasedAfterTheLoopReturnedIsStillDestroyed)
{
    // Copies both streams, as this test is about the end of the object's life and not about
    // encoding.
    AutoPtr<GstOfflineTranscoder> transcoder = transcoderFor(media.path("h264-aac.mp4"), out + "/copy.mp4", true);
    ASSERT_TRUE(transcoder);
    transcoder->start();
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return transcoder->isFinished(); }, 30000));
    EXPECT_FALSE(transcoder->hasError());
    // From here on nothing runs on the main loop. If the last release handed its cleanup to that
    // loop, the object would stay alive and the wait below would time out.
    loop.stop();
    Foundation::WeakPtr<GstOfflineTranscoder> gone(transcoder);
    transcoder = nullptr;
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return !gone.lock(); }, 10000));
    EXPECT_TRUE(std::filesystem::exists(out + "/copy.mp4"));
}

} // namespace
} // namespace Ombrik::Talveen::Transcoding
