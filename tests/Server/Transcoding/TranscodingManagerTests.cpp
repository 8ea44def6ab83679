#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Network/SleepPreventerImpl.h"
#include "Server/Core/State/LiveTranscodingSessions.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Subtitles/SubtitleFileFinder.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "Server/Transcoding/TranscodingManagerImpl.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"
#include "tests/Server/Core/Network/HttpTestClient.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/WaitFor.h"

#include "AnalyzerLifetimes.h"
#include "MainLoopThread.h"
#include "StartGStreamer.h"
#include "RequestLists.h"
#include "StateTestSupport.h"
#include "TranscodingHome.h"

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <gst/gst.h>
#include <json/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>
#include <string>

namespace Ombrik::Talveen::Transcoding {
namespace {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using Model::Value;
namespace Keys = Model::MediaInfoKeys;

// A new folder from pattern for media made once per test program, removed when the program
// ends; "/tmp" when none can be made.
std::string mediaFolder(char* pattern)
{
    struct Made
    {
        std::vector<std::string> folders;
        ~Made()
        {
            std::error_code ignored;
            for (const std::string& folder : folders)
                std::filesystem::remove_all(folder, ignored);
        }
    };
    static Made made;
    if (!::mkdtemp(pattern))
        return "/tmp";
    made.folders.push_back(pattern);
    return pattern;
}

// 4 s of 320x240 H.264 with stereo AAC in MPEG-TS, made once per test program.
const std::string& generatedMedia()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/live-session-media-XXXXXX";
        const std::string folder = mediaFolder(pattern);
        const std::string file = folder + "/clip.ts";
        const std::string command =
            "gst-launch-1.0 -q videotestsrc num-buffers=100 ! video/x-raw,width=320,height=240,framerate=25/1 ! "
            "x264enc key-int-max=25 speed-preset=ultrafast ! h264parse ! queue ! mpegtsmux name=m ! filesink location=" +
            file + " audiotestsrc num-buffers=188 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! "
                   "aacparse ! queue ! m.";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
        return file;
    }();
    return path;
}

using TranscodingTests::list;

// 66 s of 320x240 H.264 with stereo AAC in Matroska, made once per test program.
const std::string& longMedia()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/live-session-long-XXXXXX";
        const std::string folder = mediaFolder(pattern);
        const std::string file = folder + "/long.mkv";
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=66 "
                                    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=66 "
                                    "-c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 2 " + file;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
        return file;
    }();
    return path;
}

// 30 s of 1920x1080 H.264 (an IDR picture every 10 s) with AAC in MP4, as a camera makes it;
// with the pixel format yuv444p the profile is High 4:4:4. Made once per test program.
const std::string& fullHdMedia(const std::string& pixelFormat = "yuv420p")
{
    static std::map<std::string, std::string> paths;
    std::string& path = paths[pixelFormat];
    if (path.empty())
    {
        char pattern[] = "/tmp/live-session-full-hd-XXXXXX";
        const std::string folder = mediaFolder(pattern);
        path = folder + "/film.mp4";
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=duration=30:size=1920x1080:rate=25 -f lavfi "
                                    "-i sine=duration=30 -c:v libx264 -preset ultrafast -pix_fmt " + pixelFormat +
                                    " -c:a aac -shortest " + path;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
    }
    return path;
}

// 140 s of 320x240 H.264 with a key frame every 2 s, AAC and a subtitle track with cues at
// 126 s and 131 s, in Matroska; made once per test program.
const std::string& simpleMedia()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/live-session-simple-XXXXXX";
        const std::string folder = mediaFolder(pattern);
        const std::string file = folder + "/film.mkv";
        std::ofstream(folder + "/film.srt") << "1\n00:02:06,000 --> 00:02:07,500\nEarlier\n\n"
                                               "2\n00:02:11,000 --> 00:02:12,500\nLater\n";
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=140 "
                                    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=140 -i " + folder +
                                    "/film.srt -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 50 -c:a aac -ac 2 "
                                    "-c:s srt " + file;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
        return file;
    }();
    return path;
}

// 12 s of 320x240 H.264 with AAC and an SRT track in Matroska; a cue runs over the first
// boundary of 3 s segments. Made once per test program.
const std::string& subtitledMedia()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/live-session-subtitled-XXXXXX";
        const std::string folder = mediaFolder(pattern);
        const std::string file = folder + "/film.mkv";
        std::ofstream(folder + "/film.srt") << "1\n00:00:01,000 --> 00:00:02,000\nOne\n\n"
                                               "2\n00:00:02,500 --> 00:00:04,000\nTwo <i>leaning</i>\n\n"
                                               "3\n00:00:07,000 --> 00:00:08,000\nThree\n";
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=12 "
                                    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=12 -i " + folder +
                                    "/film.srt -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 2 "
                                    "-c:s srt " + file;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
        return file;
    }();
    return path;
}

// An item whose container lasts 25 s because of its subtitles while its 540 video frames end
// at 21.6 s and its audio at 20.06 s, in Matroska; made once per test program.
const std::string& tailMedia()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/live-session-tail-XXXXXX";
        const std::string folder = mediaFolder(pattern);
        const std::string file = folder + "/tail.mkv";
        std::ofstream(folder + "/tail.srt") << "1\n00:00:01,000 --> 00:00:03,000\nStart\n\n"
                                               "2\n00:00:24,000 --> 00:00:25,000\nEnd\n";
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=21.6 "
                                    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=20.06 -i " +
                                    folder + "/tail.srt -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 25 "
                                    "-c:a aac -ac 2 -c:s srt " + file;
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "failed: " << command;
        return file;
    }();
    return path;
}

// The times of the first and the last video packet in seconds, as ffprobe reads the file.
std::pair<double, double> probedTimes(const std::string& file)
{
    std::istringstream times(TestSupport::commandOutput("ffprobe -v error -select_streams v -show_entries packet=pts_time "
                                                        "-of csv=p=0 '" + file + "'"));
    std::vector<double> seen;
    for (std::string line; std::getline(times, line);)
        if (!line.empty())
            seen.push_back(std::atof(line.c_str()));
    if (seen.empty())
        return {-1.0, -1.0};
    return {seen.front(), *std::max_element(seen.begin(), seen.end())};
}

void writeFile(const std::string& path, const Foundation::Buffer& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.getBytes()->data()), static_cast<std::streamsize>(bytes.getBytes().size()));
}

// The segment handler over one manager, as the server's handler is over the process-wide one.
// The handler's delivered notices run on the run loop, also after the test that made them has
// ended: once detached (before the fixture's manager goes), every call answers as for no session.
class HandlerSessions : public TranscodingRequestHandler::Sessions
{
public:
    explicit HandlerSessions(TranscodingManagerImpl& manager) : manager(&manager) {}
    void detach()
    {
        std::unique_lock<std::shared_mutex> guard(mutex);
        manager = nullptr;
    }
    TranscodingRequestHandler::TopologyVector getTopologies(const String& id) override
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        return manager ? manager->getTopologies(id) : TranscodingRequestHandler::TopologyVector();
    }
    AutoPtr<EncryptionState> getEncryptionState(const String& id) override
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        return manager ? manager->getEncryptionState(id) : AutoPtr<EncryptionState>();
    }
    double getDuration(const String& id) override
    {
        const auto topologies = getTopologies(id);
        return topologies.isEmpty() ? 0.0 : topologies[0]->getDuration();
    }
    void preventSleep(const String& id) override
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        if (manager)
            manager->preventSleep(id);
    }
    AutoPtr<Segment> getSegment(const String& id, const String& playlist, std::int32_t index, const String& agent) override
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        return manager ? manager->getSegment(id, playlist, index, agent) : AutoPtr<Segment>();
    }
    bool hasError(const String& id) override
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        return manager && manager->hasError(id);
    }
    bool isEncrypted(const String& id, const String& playlist) override
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        return manager && manager->isEncrypted(id, playlist);
    }
    void segmentDelivered(const String& id, const AutoPtr<Segment>& segment) override
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        if (manager)
            manager->segmentDelivered(id, segment);
    }
    bool keepOpen(const String& id) override
    {
        std::shared_lock<std::shared_mutex> guard(mutex);
        return manager && manager->keepOpen(id);
    }

private:
    std::shared_mutex mutex;
    TranscodingManagerImpl* manager;
};

// The published sessions as the state feed hands them out: id to active flag.
std::map<std::string, bool> publishedSessions()
{
    std::map<std::string, bool> result;
    Model::ManagerState& state = Model::ManagerState::instance();
    Poco::Mutex::ScopedLock guard(state.mutex);
    auto found = state.items->find(Network::LiveTranscodingSessions::staticClassName());
    if (found == state.items->end())
        return result;
    EXPECT_TRUE(found->second.localOnly);
    for (const Json::Value& entry : found->second.value["sessions"])
        result[entry["sessionId"].asString()] = entry["active"].asBool();
    return result;
}


// Stands in for the live transcoder: nothing runs.
class FakeTranscoder : public Transcoder
{
public:
    void detachMuxerSegments() override {}
    void setAccurateSeek(bool) override {}
    void setPosition(double) override {}
    void pauseOtherTranscoders(std::int32_t) override {}
    void raiseMuxerTime(std::uint64_t) override {}
    SharedLock& getLock() override { return lock; }

private:
    SharedLock lock{new Poco::Mutex};
};

// What the fake states were asked, shared by the test and its states.
struct StateLog
{
    std::mutex mutex;
    std::vector<std::tuple<std::string, int, bool>> requests;
    int shutDowns = 0;
    // Segments are finished at once unless this is set.
    bool stall = false;
    std::string error;
};

// A state that answers every request with a segment of its own, finished unless the log
// says to stall.
class FakeState : public TranscodingState
{
public:
    FakeState(const Logging::LoggingContext& context, const std::shared_ptr<StateLog>& log)
        : TranscodingState(context, new FakeTranscoder, 3.0), log(log)
    {
    }
    void newData(const PlaylistSet&, Data&) override {}
    void eos(const PlaylistSet&) override {}
    void error(const String&) override {}
    void forwardTime(const PlaylistSet&, std::uint64_t) override {}
    SegmentPtr getSegment(const String& playlist, std::int32_t index, const String&, bool prepare) override
    {
        std::lock_guard<std::mutex> guard(log->mutex);
        log->requests.emplace_back(playlist.str(), index, prepare);
        SegmentPtr segment(new Segment(index, playlist));
        if (!log->stall)
            segment->finish();
        return segment;
    }
    void segmentDelivered(const SegmentPtr&) override {}
    bool hasError() override { return !errorText().empty(); }
    String getErrorMessage() override { return errorText(); }
    void shutDown() override
    {
        std::lock_guard<std::mutex> guard(log->mutex);
        ++log->shutDowns;
    }
    bool isEncrypted() override { return true; }

private:
    std::string errorText()
    {
        std::lock_guard<std::mutex> guard(log->mutex);
        return log->error;
    }
    std::shared_ptr<StateLog> log;
};


// The names of this process's threads that GStreamer tasks named after their pads
// ("element:pad"), by thread id.
std::map<std::string, std::string> streamingThreads()
{
    std::map<std::string, std::string> threads;
    if (DIR* folder = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string id = entry->d_name;
            if (id == "." || id == "..")
                continue;
            std::string name;
            std::getline(std::ifstream("/proc/self/task/" + id + "/comm"), name);
            if (name.find(':') != std::string::npos)
                threads[id] = name;
        }
        ::closedir(folder);
    }
    return threads;
}

using TranscodingTests::AnalyzerLifetimes;
using TranscodingTests::analyzerLifetimes;

class TranscodingManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        home();
        analyzerLifetimes();
        TestSupport::ensureRunLoop();
        TranscodingTests::startGStreamer();
        generatedMedia();
    }

    void SetUp() override
    {
        mainLoop.start();
        store = AutoPtr<Model::MediaInfoStore>(new Model::MediaInfoStore);
        service = std::make_unique<Model::MediaInfoService>(store);
        service->creator().setAnalyzerFactory([](const String& path) {
            ++analyzerLifetimes().created;
            return MediaAnalyzer::create(path, false, true, kImageFormatBGRx);
        });
        manager.setMediaInfoSource([this](const Foundation::FileInfo& file, bool reanalyse) {
            if (fakeMediaInfo)
                return fakeMediaInfo(reanalyse);
            return service->getMediaInfo(file, true, reanalyse);
        });
    }

    void TearDown() override
    {
        manager.closeAll();
        // The live transcoders end their clean-up on executor threads; none may still run at
        // the program's exit, nor a handler's late call reach the manager, a member of this.
        EXPECT_TRUE(Transcoding::BaseGstTranscoder::waitForAllDestroyed(TestSupport::kEventWaitMilliseconds));
        for (const std::shared_ptr<HandlerSessions>& sessions : madeSessions)
            sessions->detach();
        service.reset();
        if (store)
            store->deleteDatabase();
        AnalyzerLifetimes& lifetimes = analyzerLifetimes();
        EXPECT_TRUE(TestSupport::waitFor([&] { return lifetimes.allGone(); }))
            << lifetimes.created << " made, " << lifetimes.destroyed << " destroyed";
        mainLoop.stop();
    }

    InitRequest request(const char* clientId = "client")
    {
        InitRequest result;
        result.filePath = generatedMedia();
        result.clientId = clientId;
        result.videoStreamName = videoStreamName();
        result.audioStreamName = audioStreamName();
        result.videoProfiles = list({"600"});
        result.alternativeAudioProfiles = list({"128"});
        result.userName = "user";
        result.deviceName = "device";
        result.clientAddress = "127.0.0.1";
        return result;
    }

    // The names the analysis gives the streams of the generated file.
    std::string videoStreamName() { return streamName(MediaInfo::eVideoStream); }
    std::string audioStreamName() { return streamName(MediaInfo::eAudioStream); }
    std::string streamName(int type, const std::string& file = generatedMedia())
    {
        const AutoPtr<MediaInfo> info = service->getMediaInfo(String(file), true);
        if (!info || info->getStreams(type).isEmpty())
            return std::string();
        return info->getStreams(type)[0]->getName().str();
    }

    InitResponse init(const InitRequest& r) { return manager.initLiveTranscoding(r, nullptr); }

    // Made before the encoder client starts, so removed only after it has stopped.
    static TranscodingTests::TranscodingHome& home()
    {
        static TranscodingTests::TranscodingHome folder;
        return folder;
    }

    TranscodingTests::MainLoopThread mainLoop;
    AutoPtr<Model::MediaInfoStore> store;
    std::unique_ptr<Model::MediaInfoService> service;
    std::function<AutoPtr<MediaInfo>(bool reanalyse)> fakeMediaInfo;
    TranscodingManagerImpl manager;

    // A segment handler's sessions over the manager, detached when the test ends.
    std::shared_ptr<HandlerSessions> handlerSessions()
    {
        madeSessions.push_back(std::make_shared<HandlerSessions>(manager));
        return madeSessions.back();
    }
    std::vector<std::shared_ptr<HandlerSessions>> madeSessions;
};

TEST_F(TranscodingManagerTest, SetUpAnswersIdsUrlsSegmentLengthsAndKeys)
{
    const std::regex id("session0-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    InitRequest first = request("a");
    first.encrypted = true;
    const InitResponse response = init(first);
    ASSERT_EQ("", response.errorMessage);
    EXPECT_TRUE(std::regex_match(response.playbackId.str(), id)) << response.playbackId.str();
    EXPECT_EQ("/live-transcoding/playlist/" + response.playbackId.str() + "/master.m3u8", response.playbackURL.str());
    EXPECT_EQ(3.0, response.segmentLength);
    ASSERT_EQ(24u, response.encryptionKey.str().size());
    const AutoPtr<EncryptionState> encryption = manager.getEncryptionState(response.playbackId);
    ASSERT_TRUE(encryption);
    EXPECT_EQ(encryption->getKey().getBytes(), Foundation::Buffer::fromBase64(response.encryptionKey).getBytes());
    EXPECT_EQ(encryption->getKeyName(), response.encryptionKeyPath);
    // The simple topology's Matroska pattern; no subtitles.
    EXPECT_EQ("/live-transcoding/segment/" + response.playbackId.str() + "/simple-mx0-pl0/segment${TIME}.mkv",
              response.simplePlayback.regularURLPattern.mainContent.str());
    EXPECT_EQ("", response.simplePlayback.regularURLPattern.subtitles.str());
    EXPECT_FALSE(manager.hasStates(response.playbackId));

    // A failed set-up takes no number.
    fakeMediaInfo = [](bool) { return AutoPtr<MediaInfo>(); };
    EXPECT_EQ("Couldn't load file metadata", init(request("b")).errorMessage);
    fakeMediaInfo = nullptr;

    struct Case
    {
        InitRequest::StringList video;
        InitRequest::StringList mainAudio;
        double segmentLength;
        bool simple;
    };
    int number = 1;
    for (const Case& c : {Case{list({"600", "300"}), list({}), 5.0, true}, Case{list({"passthrough"}), list({}), 5.0, true},
                          Case{list({"600"}), list({"128", "64"}), 5.0, false}}) {
        InitRequest r = request(("c" + std::to_string(number)).c_str());
        r.videoProfiles = c.video;
        r.mainAudioProfiles = c.mainAudio;
        const InitResponse answer = init(r);
        ASSERT_EQ("", answer.errorMessage);
        EXPECT_EQ(0u, answer.playbackId.str().find("session" + std::to_string(number++) + "-"));
        EXPECT_EQ(c.segmentLength, answer.segmentLength);
        EXPECT_EQ(c.simple, !answer.simplePlayback.regularURLPattern.mainContent.isEmpty());
        EXPECT_TRUE(answer.encryptionKey.isEmpty());
        EXPECT_TRUE(answer.encryptionKeyPath.isEmpty());
        EXPECT_FALSE(manager.getEncryptionState(answer.playbackId));
    }
}

TEST_F(TranscodingManagerTest, FailedSetUpsLeaveNoSession)
{
    const auto media = [](double duration, double delay, bool withDuration, bool parsingError, bool missingPlugin) {
        AutoPtr<MediaInfo> info(new MediaInfo);
        if (withDuration)
            info->setProperty(Keys::Duration, Value(duration));
        if (parsingError)
            info->getParsingErrors()->insert("broken");
        AutoPtr<MediaInfo::Stream> video(new MediaInfo::Stream(MediaInfo::eVideoStream, "video0"));
        video->setProperty(Keys::DataDelay, Value(delay));
        if (missingPlugin) {
            video->setProperty("MissingPlugin", Value(true));
            video->setProperty(Keys::CodecDescriptionShort, Value("Secret Codec"));
        }
        info->addStream(video);
        return info;
    };
    struct Case
    {
        const char* name;
        std::function<AutoPtr<MediaInfo>(bool)> source;
        std::string expected;
    };
    const Case cases[] = {
        {"no media information", [](bool) { return AutoPtr<MediaInfo>(); }, "Couldn't load file metadata"},
        {"an outdated analysis", [&](bool again) { return media(10, 0, !again ? false : true, false, false); },
         "Please try to refresh the folder."},
        {"zero duration", [&](bool) { return media(0, 0, true, false, false); }, "File has zero duration"},
        {"no duration", [&](bool) { return media(0, 0, false, false, false); }, "File has zero duration"},
        {"a video data delay as long as the file", [&](bool) { return media(4, 4, true, false, false); },
         "File has zero duration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeMediaInfo = c.source;
        InitRequest r = request();
        r.videoStreamName = "video0";
        const InitResponse response = init(r);
        EXPECT_EQ(c.expected, response.errorMessage.str());
        EXPECT_TRUE(response.playbackId.isEmpty());
    }

    // A stream that cannot be decoded fails with the media information's own text.
    fakeMediaInfo = [&](bool) { return media(10, 0, true, false, true); };
    InitRequest r = request();
    r.videoStreamName = "video0";
    const InitResponse missing = init(r);
    Foundation::Set<String> names;
    names->insert("video0");
    names->insert(r.audioStreamName);
    EXPECT_FALSE(missing.errorMessage.isEmpty());
    EXPECT_EQ(media(10, 0, true, false, true)->getMissingCodecMessage(names), missing.errorMessage);
    EXPECT_TRUE(publishedSessions().empty());

    // The failures took no session number.
    fakeMediaInfo = nullptr;
    EXPECT_EQ(0u, init(request()).playbackId.str().find("session0-"));
}

TEST_F(TranscodingManagerTest, UnknownIdsGetNeutralAnswers)
{
    const String unknown("session9-unknown");
    EXPECT_EQ("", manager.closeLiveTranscoding(unknown));
    manager.prepareSegment(unknown, 7.0);
    EXPECT_FALSE(manager.hasError(unknown));
    EXPECT_FALSE(manager.getEncryptionState(unknown));
    EXPECT_FALSE(manager.isEncrypted(unknown, "mx0-pl0"));
    EXPECT_TRUE(manager.getTopologies(unknown).isEmpty());
    EXPECT_FALSE(manager.getTopology(unknown, "mx0-pl0"));
    EXPECT_FALSE(manager.getSegment(unknown, "mx0-pl0", 0, "agent"));
    manager.segmentDelivered(unknown, nullptr);
    EXPECT_EQ(10, manager.getSegmentDuration(unknown, "mx0-pl0"));
    EXPECT_FALSE(manager.getMediaInfo(unknown));
    EXPECT_TRUE(manager.getInitRequest(unknown).clientId.isEmpty());
    EXPECT_EQ(0.0, manager.getClientVersion(unknown));
    EXPECT_FALSE(manager.keepOpen(unknown));
    EXPECT_FALSE(manager.hasStates(unknown));
    manager.preventSleep(unknown);
    EXPECT_FALSE(manager.getOrSetSessionAttribute(unknown, "name", new Foundation::RefCountedObject));
    EXPECT_TRUE(publishedSessions().empty());
}

TEST_F(TranscodingManagerTest, OlderSessionsOfAClientCloseUnlessKept)
{
    InitRequest r = request("phone");
    r.clientVersion = 2.5;
    const String first = init(r).playbackId;
    const String second = init(r).playbackId;
    // The second set-up of the client closed the first.
    EXPECT_TRUE(manager.getTopologies(first).isEmpty());
    ASSERT_FALSE(manager.getTopologies(second).isEmpty());
    EXPECT_EQ(2.5, manager.getClientVersion(second));
    EXPECT_EQ("phone", manager.getInitRequest(second).clientId);

    // A listed id and a kept session stay; another client's session is not touched.
    const String other = init(request("tablet")).playbackId;
    const String third = init(r).playbackId;
    EXPECT_TRUE(manager.getTopologies(second).isEmpty());
    r.keepPlaybackIds = list({third.c_str()});
    const String fourth = init(r).playbackId;
    EXPECT_FALSE(manager.getTopologies(third).isEmpty());
    EXPECT_TRUE(manager.keepOpen(fourth));
    r.keepPlaybackIds = list({});
    const String fifth = init(r).playbackId;
    EXPECT_TRUE(manager.getTopologies(third).isEmpty());
    EXPECT_FALSE(manager.getTopologies(fourth).isEmpty());
    EXPECT_FALSE(manager.getTopologies(other).isEmpty());
    EXPECT_EQ((std::map<std::string, bool>{{other.str(), false}, {fourth.str(), false}, {fifth.str(), false}}),
              publishedSessions());

    // The same client id under another user's name closes nothing of this user's, and that
    // user cannot close them by id either.
    InitRequest intruder = request("phone");
    intruder.userName = "mallory";
    const String foreign = init(intruder).playbackId;
    EXPECT_FALSE(manager.getTopologies(fifth).isEmpty());
    EXPECT_EQ("", manager.closeLiveTranscodingForUser(fifth, "mallory"));
    EXPECT_FALSE(manager.getTopologies(fifth).isEmpty());
    EXPECT_EQ("", manager.closeLiveTranscodingForUser(foreign, "mallory"));
    EXPECT_TRUE(manager.getTopologies(foreign).isEmpty());

    // Closing a kept session answers its error text and leaves it; closeAll ends it.
    EXPECT_EQ("", manager.closeLiveTranscoding(fourth));
    EXPECT_FALSE(manager.getTopologies(fourth).isEmpty());
    EXPECT_EQ("", manager.closeLiveTranscoding(fifth));
    EXPECT_TRUE(manager.getTopologies(fifth).isEmpty());
    manager.closeAll();
    EXPECT_TRUE(manager.getTopologies(fourth).isEmpty());
    EXPECT_TRUE(manager.getTopologies(other).isEmpty());
    EXPECT_TRUE(publishedSessions().empty());
}

TEST_F(TranscodingManagerTest, WhatOneClientMayHoldIsBounded)
{
    // Each request keeps the earlier ids: four sessions per client id, then nothing is made.
    InitRequest r = request("phone");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < TranscodingManagerImpl::kMaxSessionsPerClient; ++i) {
        const InitResponse response = init(r);
        ASSERT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
        ids.push_back(response.playbackId.str());
        r.keepPlaybackIds->push_back(response.playbackId);
    }
    const InitResponse refused = init(r);
    EXPECT_EQ(refused.errorMessage, "Too many playback sessions for this client");
    EXPECT_TRUE(refused.playbackId.isEmpty());
    EXPECT_EQ(publishedSessions().size(), ids.size());

    // Eight per user, whatever client ids it uses; another user is not held back by them.
    for (std::size_t i = ids.size(); i < TranscodingManagerImpl::kMaxSessionsPerUser; ++i)
        EXPECT_TRUE(init(request(("client" + std::to_string(i)).c_str())).errorMessage.isEmpty()) << i;
    EXPECT_EQ(init(request("one-more")).errorMessage, "Too many playback sessions for this user");
    InitRequest other = request("phone");
    other.userName = "other";
    EXPECT_TRUE(init(other).errorMessage.isEmpty());
    EXPECT_EQ(publishedSessions().size(), TranscodingManagerImpl::kMaxSessionsPerUser + 1);

    // A request may keep at most sixteen ids.
    InitRequest keeping = request("tablet");
    keeping.userName = "third";
    for (std::size_t i = 0; i <= TranscodingManagerImpl::kMaxKeptPlaybackIds; ++i)
        keeping.keepPlaybackIds->push_back("session" + std::to_string(i));
    EXPECT_EQ(init(keeping).errorMessage, "Too many playback ids to keep");
    keeping.keepPlaybackIds->pop_back();
    EXPECT_TRUE(init(keeping).errorMessage.isEmpty());
}

TEST_F(TranscodingManagerTest, APlaybackThatNeedsAnEncoderThatCannotStartIsRefusedNamingIt)
{
    External::Client* const running = External::Client::instance();
    const std::size_t sessions = publishedSessions().size();
    {
        External::Client missing(home().root + "/no-such-Vorkast", {});
        External::Client::setInstance(&missing);
        const InitResponse response = init(request());
        External::Client::setInstance(running);
        EXPECT_EQ(response.errorMessage, "The video encoder (Vorkast) cannot start: its program " + home().root +
                                             "/no-such-Vorkast cannot be run");
        EXPECT_TRUE(response.playbackId.isEmpty());
        EXPECT_EQ(publishedSessions().size(), sessions);
    }
    // Audio alone needs no encoder.
    InitRequest audio = request();
    audio.videoStreamName = "";
    audio.videoProfiles = list({});
    External::Client missing(home().root + "/no-such-Vorkast", {});
    External::Client::setInstance(&missing);
    const InitResponse response = init(audio);
    External::Client::setInstance(running);
    EXPECT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
}

TEST_F(TranscodingManagerTest, SessionLookUpsAttributesAndSleepPrevention)
{
    auto& preventer = dynamic_cast<Core::SleepPreventerImpl&>(Core::SleepPreventer::instance());
    const int usages = preventer.usageCount();
    const String id = init(request()).playbackId;
    const TranscodingManager::TopologyVector topologies = manager.getTopologies(id);
    // Regular, I-frame and simple; the stereo source gives no AC-3 variant.
    ASSERT_EQ(3u, topologies.size());
    EXPECT_EQ(LiveTopology::eRegular, topologies[0]->getType());
    EXPECT_EQ(LiveTopology::eIFrame, topologies[1]->getType());
    EXPECT_EQ("simple", topologies[2]->getName());
    EXPECT_EQ(topologies[1], manager.getTopology(id, "iframe-mx0-pl0"));
    EXPECT_EQ(3, manager.getSegmentDuration(id, "mx0-pl0"));
    EXPECT_THROW(manager.getSegmentDuration(id, "nothing"), Poco::NullPointerException);
    EXPECT_THROW(manager.segmentDelivered(id, nullptr), Poco::NullPointerException);
    EXPECT_TRUE(manager.getMediaInfo(id));

    AutoPtr<Foundation::RefCountedObject> one(new Foundation::RefCountedObject);
    AutoPtr<Foundation::RefCountedObject> two(new Foundation::RefCountedObject);
    EXPECT_EQ(one, manager.getOrSetSessionAttribute(id, "name", one));
    EXPECT_EQ(one, manager.getOrSetSessionAttribute(id, "name", two));

    manager.preventSleep(id);
    manager.preventSleep(id);
    EXPECT_EQ(usages + 1, preventer.usageCount());
    EXPECT_EQ("", manager.closeLiveTranscoding(id));
    EXPECT_EQ(usages, preventer.usageCount());
}

std::size_t newThreads(const std::map<std::string, std::string>& before)
{
    std::size_t count = 0;
    for (const auto& entry : streamingThreads())
        count += before.count(entry.first) == 0 ? 1 : 0;
    return count;
}

// The streaming threads that came since before: none may be left two seconds after a close
// (longer in a sanitizer build).
void expectStreamingThreadsEnded(const std::map<std::string, std::string>& before)
{
    TestSupport::waitFor([&] { return newThreads(before) == 0; }, TestSupport::scaledMilliseconds(2000));
    for (const auto& [id, name] : streamingThreads())
        EXPECT_EQ(1u, before.count(id)) << "thread " << id << " (" << name << ") still runs";
}

TEST_F(TranscodingManagerTest, RealSegmentsUntilTheSessionCloses)
{
    const String id = init(request()).playbackId;
    ASSERT_FALSE(id.isEmpty());
    const auto before = streamingThreads();
    const std::size_t transcoders = GstLiveTranscoder::liveTranscoderCount();
    // Two first requests for playlists of the regular topology make one transcoder.
    AutoPtr<Segment> video, audio;
    std::thread other([&] { audio = manager.getSegment(id, "mx1-pl0-alt", 0, "agent"); });
    video = manager.getSegment(id, "mx0-pl0", 0, "agent");
    other.join();
    ASSERT_TRUE(video);
    ASSERT_TRUE(audio);
    EXPECT_EQ(transcoders + 1, GstLiveTranscoder::liveTranscoderCount());
    EXPECT_TRUE(manager.hasStates(id));
    ASSERT_TRUE(TestSupport::waitFor([&] { return video->isFinished() && audio->isFinished(); }));
    EXPECT_FALSE(manager.hasError(id));
    EXPECT_GT(newThreads(before), 0u);

    // The segment is MPEG-TS with the transcoded picture.
    const Foundation::Buffer bytes = video->waitUntilFinished(false);
    ASSERT_GT(bytes.getBytes().size(), 0u);
    const std::string file = home().root + "/segment0.ts";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.getBytes()->data()), static_cast<std::streamsize>(bytes.getBytes().size()));
    const std::string probe = TestSupport::commandOutput(
        "ffprobe -v error -show_entries format=format_name:stream=codec_name,width,height -of csv=p=0 '" + file + "'");
    EXPECT_NE(std::string::npos, probe.find("h264,320,240")) << probe;
    EXPECT_NE(std::string::npos, probe.find("mpegts")) << probe;

    EXPECT_EQ("", manager.closeLiveTranscoding(id));
    expectStreamingThreadsEnded(before);
}

// Requests that move the transcoder back and forth cancel one another's segments: each one
// that is answered 200 and completes is a whole segment, the others fail or are told to retry.
TEST_F(TranscodingManagerTest, ASegmentStormAnswersOnlyWholeSegments)
{
    InitRequest r = request();
    r.filePath = longMedia();
    r.videoStreamName = streamName(MediaInfo::eVideoStream, longMedia());
    r.audioStreamName = streamName(MediaInfo::eAudioStream, longMedia());
    const InitResponse response = init(r);
    ASSERT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
    Network::Testing::TestServer server(
        new TranscodingRequestHandler::Factory(handlerSessions()), nullptr, 16);
    char pattern[] = "/tmp/segment-storm-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;

    struct Answer
    {
        std::int32_t index = 0;
        int exitCode = -1;
        std::string status;
    };
    std::vector<Answer> answers(12);
    std::vector<std::thread> clients;
    const std::int32_t indexes[] = {0, 10, 20, 5};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        answers[i].index = indexes[i % 4];
        clients.emplace_back([&, i] {
            const std::string url = server.url("127.0.0.1", "/live-transcoding/segment/" + response.playbackId.str() +
                                                                 "/mx0-pl0/segment" + std::to_string(answers[i].index) + ".ts");
            answers[i].status = Network::Testing::runCurl("-s -m 120 -o '" + folder + "/" + std::to_string(i) +
                                                              ".ts' -w '%{http_code}' '" + url + "'",
                                                          &answers[i].exitCode);
        });
    }
    for (std::thread& client : clients)
        client.join();

    int whole = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Answer& a = answers[i];
        SCOPED_TRACE("request " + std::to_string(i) + " for segment " + std::to_string(a.index) + ": " + a.status +
                     ", curl " + std::to_string(a.exitCode));
        if (a.exitCode == 0 && a.status == "200") {
            ++whole;
            const std::string decoded = TestSupport::commandOutput("ffmpeg -v error -i '" + folder + "/" +
                                                                   std::to_string(i) + ".ts' -f null - 2>&1");
            EXPECT_EQ(decoded.substr(0, 300), "");
        } else if (a.exitCode == 0) {
            EXPECT_EQ(a.status, "503");
        }
    }
    EXPECT_GT(whole, 0);
    std::filesystem::remove_all(folder);
}

// What a player of one variant sees: each variant playlist of the master playlist, the
// audio-only one too, decodes whole in ffmpeg, from the item's start to its end.
TEST_F(TranscodingManagerTest, EachVariantPlaylistDecodesWhole)
{
    InitRequest r = request();
    r.mainAudioProfiles = list({"128"});
    const InitResponse response = init(r);
    ASSERT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
    Network::Testing::TestServer server(
        new TranscodingRequestHandler::Factory(handlerSessions()), nullptr, 16);
    const std::string origin = server.url("127.0.0.1", "");
    const std::string master = Network::Testing::runCurl("-s --compressed '" + origin + response.playbackURL.str() + "'");
    std::vector<std::string> variants;
    const std::regex variant("#EXT-X-STREAM-INF:([^\\n]*)\\n([^\\n]+)");
    for (std::sregex_iterator it(master.begin(), master.end(), variant), end; it != end; ++it)
        variants.push_back((*it)[2].str());
    ASSERT_GE(variants.size(), 2u) << master;
    for (const std::string& playlist : variants) {
        SCOPED_TRACE(playlist);
        const std::string url = origin + playlist;
        const std::string decoded =
            TestSupport::commandOutput("timeout 60 ffmpeg -v error -i '" + url + "' -f null - 2>&1; echo exit=$?");
        EXPECT_EQ(decoded, "exit=0\n");
        // The first and the last packet of each stream lie at the item's ends (4 s; MPEG-TS
        // time starts at one hour, packed audio's at its timestamp tag).
        std::istringstream times(TestSupport::commandOutput("timeout 60 ffprobe -v error -show_entries "
                                                            "packet=pts_time -of csv=p=0 '" + url + "'"));
        std::vector<double> values;
        for (std::string line; std::getline(times, line);)
            if (!line.empty() && line != "N/A")
                values.push_back(std::stod(line));
        ASSERT_FALSE(values.empty());
        const auto [first, last] = std::minmax_element(values.begin(), values.end());
        EXPECT_GT(*last - *first, 3.7);
    }
}

// A player that prepared the segment at 30 s, then starts from the beginning: each request
// gets its whole segment, not an empty one after a second as long as prepare mode lasted.
TEST_F(TranscodingManagerTest, OrdinaryRequestsAfterAPreparedSegmentGetWholeSegments)
{
    InitRequest r = request();
    r.filePath = longMedia();
    r.videoStreamName = streamName(MediaInfo::eVideoStream, longMedia());
    r.audioStreamName = streamName(MediaInfo::eAudioStream, longMedia());
    const InitResponse response = init(r);
    ASSERT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
    ASSERT_TRUE(manager.prepareSegment(response.playbackId, 30.0));
    Network::Testing::TestServer server(
        new TranscodingRequestHandler::Factory(handlerSessions()), nullptr, 16);
    char pattern[] = "/tmp/prepared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    for (const std::int32_t index : {0, 0, 0, 1, 2}) {
        SCOPED_TRACE(index);
        const std::string url = server.url("127.0.0.1", "/live-transcoding/segment/" + response.playbackId.str() +
                                                             "/mx0-pl0/segment" + std::to_string(index) + ".ts");
        int exitCode = -1;
        const std::string answer = Network::Testing::runCurl(
            "-s -m 60 -o '" + folder + "/segment.ts' -w '%{http_code} %{size_download}' '" + url + "'", &exitCode);
        EXPECT_EQ(exitCode, 0);
        ASSERT_EQ(answer.substr(0, 4), "200 ") << answer;
        EXPECT_GT(std::stol(answer.substr(4)), 10000) << answer;
        EXPECT_EQ(TestSupport::commandOutput("ffmpeg -v error -i '" + folder + "/segment.ts' -f null - 2>&1"), "");
    }
    std::filesystem::remove_all(folder);
}

// A player reading the master playlist in order fetches segment n + 1 while n is made; past
// the end of the audio that fetch must not move the transcoder and cut n short: every frame
// of the video is decoded.
TEST_F(TranscodingManagerTest, SequentialPlaybackOfTheMasterPlaylistDecodesEveryFrame)
{
    InitRequest r = request();
    r.filePath = tailMedia();
    r.videoStreamName = streamName(MediaInfo::eVideoStream, tailMedia());
    r.audioStreamName = streamName(MediaInfo::eAudioStream, tailMedia());
    const InitResponse response = init(r);
    ASSERT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
    Network::Testing::TestServer server(
        new TranscodingRequestHandler::Factory(handlerSessions()), nullptr, 16);
    // The decoded pictures' times: one every 40 ms from the first to the last of the source's
    // (21.56 s), MPEG-TS time starting at one hour.
    std::istringstream lines(TestSupport::commandOutput(
        "timeout 90 ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
        server.url("127.0.0.1", response.playbackURL.str()) + "'"));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            times.push_back(std::stod(line) - 3600);
    ASSERT_GE(times.size(), 540u);
    EXPECT_NEAR(times.front(), 0, 0.001);
    EXPECT_GE(times.back(), 21.559);
    for (std::size_t i = 1; i < times.size(); ++i)
        ASSERT_NEAR(times[i] - times[i - 1], 0.04, 0.001) << "picture " << i << " at " << times[i];
}

TEST_F(TranscodingManagerTest, ClosingEndsAProducerThatWaitsForItsReaders)
{
    // Long enough that the producer stops at the segments it may hold ahead.
    const std::string clip = home().root + "/long.ts";
    ASSERT_EQ(0, std::system(("gst-launch-1.0 -q videotestsrc num-buffers=330 ! video/x-raw,width=160,height=120,framerate=5/1 ! "
                              "x264enc key-int-max=5 speed-preset=ultrafast ! h264parse ! mpegtsmux ! filesink location=" +
                              clip)
                                 .c_str()));
    TranscodingTests::RecordingSink* const stateLog = &TranscodingTests::recordingSink("transcoding.stateRegular");
    stateLog->take();
    InitRequest r = request();
    r.filePath = clip;
    r.audioStreamName = "";
    r.alternativeAudioProfiles = list({});
    r.videoProfiles = list({"300"});
    const String id = init(r).playbackId;
    ASSERT_FALSE(id.isEmpty());
    const auto before = streamingThreads();
    ASSERT_TRUE(manager.getSegment(id, "mx0-pl0", 0, "agent"));
    bool waiting = false;
    EXPECT_TRUE(TestSupport::waitFor([&] {
        for (const auto& [priority, text] : stateLog->take())
            waiting = waiting || text.find("Have too many segments buffered for playlist mx0-pl0 (20), waiting") != std::string::npos;
        return waiting;
    }));
    EXPECT_GT(newThreads(before), 0u);
    EXPECT_EQ("", manager.closeLiveTranscoding(id));
    expectStreamingThreadsEnded(before);
}

// What a player of the I-frame playlist sees over HTTP: the playlist of the master playlist
// lists the item's segments, and the header segment followed by any of them is one key frame.
// H.264 of a profile that players decode, whose analysis found IDR pictures, passes its own key
// frames through at the source's size; High 4:4:4 is re-encoded at a fifth of the size. Either
// way a slot gets the key frame before it, at most one per 10 s. Random requests in
// parallel are answered in time by the one transcoder of the topology, and indexes past the
// item are refused without moving it.
TEST_F(TranscodingManagerTest, IFramePlaylistsServeOneKeyFramePerSegment)
{
    struct Case
    {
        const char* pixelFormat;
        const char* profile; // as the analysis reads it
        const char* picture; // key_frame,width,height
    };
    const Case cases[] = {{"yuv420p", "constrained-baseline", "1,1920,1080"}, {"yuv444p", "high-4:4:4", "1,384,216"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelFormat);
        const std::string& media = fullHdMedia(c.pixelFormat);
        const AutoPtr<MediaInfo> info = service->getMediaInfo(String(media), true);
        ASSERT_TRUE(info && info->getVideoStream());
        const Value idr = info->getVideoStream()->getProperty(Keys::IDRFramePresent, Value());
        EXPECT_TRUE(idr.type() == Value::eBoolean && idr.boolValue());
        EXPECT_EQ(info->getVideoStream()->getProperty(Keys::Profile, Value()).stringValue().str(), c.profile);
        InitRequest r = request();
        r.filePath = media;
        r.videoStreamName = streamName(MediaInfo::eVideoStream, media);
        r.audioStreamName = streamName(MediaInfo::eAudioStream, media);
        r.encrypted = true;
        const InitResponse response = init(r);
        ASSERT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
        ASSERT_FALSE(response.encryptionKey.isEmpty());
        Network::Testing::TestServer server(
            new TranscodingRequestHandler::Factory(handlerSessions()), nullptr, 24);
        const std::string origin = server.url("127.0.0.1", "");
        const std::size_t transcoders = GstLiveTranscoder::liveTranscoderCount();
        TranscodingTests::RecordingSink* const stateLog = &TranscodingTests::recordingSink("transcoding.stateIFrame");
        stateLog->take();

        const std::string master = Network::Testing::runCurl("-s --compressed '" + origin + response.playbackURL.str() + "'");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(master, match, std::regex("#EXT-X-I-FRAME-STREAM-INF:[^\\n]*URI=\"([^\"]+)\""))) << master;
        const std::string playlist = Network::Testing::runCurl("-s --compressed '" + origin + match[1].str() + "'");
        // Plain in an encrypted session.
        EXPECT_EQ(std::string::npos, playlist.find("#EXT-X-KEY")) << playlist;
        ASSERT_TRUE(std::regex_search(playlist, match, std::regex("#EXT-X-MAP:URI=\"([^\"]+)\""))) << playlist;
        const std::string header = match[1].str();
        EXPECT_NE(std::string::npos, header.find("/segment999999999.ts")) << header;
        std::vector<std::string> segments;
        const std::regex line("\n(/live-transcoding/segment/[^\\n]+)");
        for (std::sregex_iterator it(playlist.begin(), playlist.end(), line), end; it != end; ++it)
            segments.push_back((*it)[1].str());
        ASSERT_EQ(segments.size(), 10u) << playlist;

        char pattern[] = "/tmp/iframe-segments-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string folder = pattern;
        const auto fetch = [&](const std::string& path, const std::string& file, int* exitCode) {
            return Network::Testing::runCurl("-s -m 10 -o '" + folder + "/" + file + "' -w '%{http_code}' '" + origin + path + "'",
                                             exitCode);
        };
        // A player takes the header first, then the segments.
        int exitCode = -1;
        ASSERT_EQ(fetch(header, "header.ts", &exitCode), "200");
        const std::string headerBytes = TestSupport::commandOutput("cat '" + folder + "/header.ts'");
        ASSERT_EQ(headerBytes.size(), 376u);
        EXPECT_EQ(headerBytes[0], 0x47);
        EXPECT_EQ(headerBytes[188], 0x47);
        // The key frames of slots 0, 4 and 9, at 0, 10 and 20 s of the item.
        const std::size_t slots[] = {0, 4, segments.size() - 1};
        double firstTime = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(segments[slots[k]]);
            ASSERT_EQ(fetch(segments[slots[k]], "segment.ts", &exitCode), "200");
            ASSERT_EQ(0, std::system(("cat '" + folder + "/header.ts' '" + folder + "/segment.ts' > '" + folder + "/frame.ts'").c_str()));
            const std::string frames = TestSupport::commandOutput(
                "ffprobe -v error -count_frames -show_frames -select_streams v "
                "-show_entries frame=key_frame,width,height,pts_time -of csv=p=0 '" + folder + "/frame.ts'");
            // Side data (the encoder's SEI) follows a frame's own line.
            std::vector<std::string> pictures;
            std::vector<double> times;
            const std::regex picture("(^|\n)([01]),([0-9.]+),([0-9]+,[0-9]+)");
            for (std::sregex_iterator it(frames.begin(), frames.end(), picture), end; it != end; ++it) {
                pictures.push_back((*it)[2].str() + "," + (*it)[4].str());
                times.push_back(std::stod((*it)[3].str()));
            }
            EXPECT_EQ(pictures, (std::vector<std::string>{c.picture})) << frames;
            ASSERT_EQ(times.size(), 1u) << frames;
            if (k == 0)
                firstTime = times[0];
            EXPECT_NEAR(times[0] - firstTime, 10.0 * k, 0.05) << frames;
        }

        // Twenty players jump at once.
        struct Answer
        {
            std::size_t segment = 0;
            int exitCode = -1;
            std::string status;
        };
        std::vector<Answer> answers(20);
        std::vector<std::thread> clients;
        std::mt19937 random(57);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            answers[i].segment = std::uniform_int_distribution<std::size_t>(0, segments.size() - 1)(random);
            clients.emplace_back([&, i] {
                answers[i].status = fetch(segments[answers[i].segment], std::to_string(i) + ".ts", &answers[i].exitCode);
            });
        }
        for (std::thread& client : clients)
            client.join();
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(segments[answers[i].segment]);
            EXPECT_EQ(answers[i].exitCode, 0);
            EXPECT_EQ(answers[i].status, "200");
        }
        EXPECT_LE(GstLiveTranscoder::liveTranscoderCount(), transcoders + manager.getTopologies(response.playbackId).size());

        // Past the last listed segment there is nothing to seek to.
        stateLog->take();
        const std::string lastPath = segments.back();
        const std::string prefix = lastPath.substr(0, lastPath.rfind("segment"));
        for (const char* index : {"10", "2147483647", "-3"}) {
            SCOPED_TRACE(index);
            EXPECT_EQ(fetch(prefix + "segment" + index + ".ts", "refused.ts", &exitCode), "404");
        }
        for (const auto& [priority, text] : stateLog->take())
            EXPECT_EQ(std::string::npos, text.find("Creating new segment")) << text;

        std::filesystem::remove_all(folder);
        EXPECT_EQ("", manager.closeLiveTranscoding(response.playbackId));
    }
}

// Soft subtitles as a player takes them over HTTP: the master playlist names the subtitle
// rendition, whose playlist lists one WebVTT segment per 3 s segment of the video; each one
// reads in ffmpeg, and its cues, converted from the SRT track by the subtitle transformer, are
// those that run in its window, at their own times on the timeline of the TS segments.
TEST_F(TranscodingManagerTest, SoftSubtitlesAreServedAsWebVttSegmentsOfTheirWindows)
{
    InitRequest r = request();
    r.filePath = subtitledMedia();
    r.videoStreamName = streamName(MediaInfo::eVideoStream, subtitledMedia());
    r.audioStreamName = streamName(MediaInfo::eAudioStream, subtitledMedia());
    r.mainAudioProfiles = list({"128"});
    r.alternativeAudioProfiles = list({});
    Subtitles::SubtitleReference subtitles;
    subtitles.setType(Subtitles::SubtitleReference::EmbeddedStream);
    subtitles.setStreamName(String(streamName(MediaInfo::eSubtitleStream, subtitledMedia())));
    ASSERT_FALSE(subtitles.getStreamName().isEmpty());
    r.subtitleReference = subtitles;
    r.allowSoftSubtitles = true;
    const InitResponse response = init(r);
    ASSERT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
    EXPECT_EQ(response.segmentLength, 3.0);
    Network::Testing::TestServer server(
        new TranscodingRequestHandler::Factory(handlerSessions()), nullptr, 8);
    const std::string origin = server.url("127.0.0.1", "");

    const std::string master = Network::Testing::runCurl("-s --compressed '" + origin + response.playbackURL.str() + "'");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(master, match, std::regex("#EXT-X-MEDIA:TYPE=SUBTITLES,[^\\n]*URI=\"([^\"]+)\""))) << master;
    EXPECT_TRUE(std::regex_search(master, std::regex("#EXT-X-STREAM-INF:[^\\n]*SUBTITLES=\""))) << master;
    const std::string playlist = Network::Testing::runCurl("-s --compressed '" + origin + match[1].str() + "'");
    std::vector<std::string> segments;
    const std::regex line("\n(/live-transcoding/segment/[^\\n]+\\.vtt)");
    for (std::sregex_iterator it(playlist.begin(), playlist.end(), line), end; it != end; ++it)
        segments.push_back((*it)[1].str());
    ASSERT_EQ(segments.size(), 4u) << playlist;

    char pattern[] = "/tmp/webvtt-segments-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // The cues as ffmpeg reads them from a file: start and end in milliseconds, and text.
    using Cue = std::tuple<long, long, std::string>;
    const auto cuesOf = [](const std::string& command) {
        const std::string srt = TestSupport::commandOutput(command);
        const std::regex block("(\\d+):(\\d+):(\\d+),(\\d+) --> (\\d+):(\\d+):(\\d+),(\\d+)\\n([^\\n]+)\\n");
        std::set<Cue> found;
        for (std::sregex_iterator it(srt.begin(), srt.end(), block), end; it != end; ++it) {
            const auto& m = *it;
            const auto ms = [&](int at) {
                return ((std::stol(m[at].str()) * 60 + std::stol(m[at + 1].str())) * 60 + std::stol(m[at + 2].str())) * 1000 +
                       std::stol(m[at + 3].str());
            };
            found.insert({ms(1), ms(5), m[9].str()});
        }
        return found;
    };
    // The source's cues at the times the demuxer gives them.
    std::set<Cue> expected;
    for (const Cue& cue : cuesOf("ffmpeg -v error -copyts -i '" + subtitledMedia() + "' -map 0:s -f srt -"))
        expected.insert(cue);
    ASSERT_EQ(expected.size(), 3u);
    std::set<Cue> served;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(segments[i]);
        const std::string file = folder + "/segment" + std::to_string(i) + ".vtt";
        int exitCode = -1;
        EXPECT_EQ("200", Network::Testing::runCurl("-s -m 30 -o '" + file + "' -w '%{http_code}' '" + origin + segments[i] + "'",
                                                   &exitCode));
        const std::string text = TestSupport::commandOutput("cat '" + file + "'");
        EXPECT_EQ(text.rfind("WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:324000000\n\n", 0), 0u) << text;
        EXPECT_EQ("status 0\n", TestSupport::commandOutput("ffmpeg -v error -i '" + file + "' -f webvtt -y /dev/null 2>&1; echo status $?"))
            << text;
        for (const Cue& cue : cuesOf("ffmpeg -v error -copyts -i '" + file + "' -f srt -")) {
            // In the segment's window.
            EXPECT_LT(std::get<0>(cue), 3000 * long(i + 1)) << text;
            EXPECT_GT(std::get<1>(cue), 3000 * long(i)) << text;
            if (std::get<2>(cue) != "\u00a0")
                served.insert(cue);
        }
    }
    EXPECT_EQ(served, expected);
    std::filesystem::remove_all(folder);
    EXPECT_EQ("", manager.closeLiveTranscoding(response.playbackId));
}

// An SRT beside the video, burned into a live session through the decoder's external-subtitle
// path and the render segment: the frame during the cue at 126 s differs in the subtitle area
// from the same frame of a session without subtitles, the frame at 129 s (no cue) does not.
TEST_F(TranscodingManagerTest, AnExternalSrtIsBurnedIntoTheFramesOfItsTime)
{
    const auto references = Subtitles::SubtitleFileFinder::instance().findSubtitleFiles(String(simpleMedia()));
    ASSERT_FALSE(references->empty());
    char pattern[] = "/tmp/burned-live-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // The lower third of the frames at 126.7 s and at 129 s, grey, of the segment from 125 s.
    const auto lowerThirds = [&](bool burned) {
        InitRequest r = request();
        r.filePath = simpleMedia();
        r.videoStreamName = streamName(MediaInfo::eVideoStream, simpleMedia());
        r.audioStreamName = streamName(MediaInfo::eAudioStream, simpleMedia());
        r.mainAudioProfiles = list({});
        if (burned)
            r.subtitleReference = *references->begin();
        const InitResponse response = init(r);
        EXPECT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
        const std::string mainPattern = response.simplePlayback.regularURLPattern.mainContent.str();
        std::smatch match;
        const std::regex named("/segment/[^/]+/([^/]+)/segment\\$\\{TIME\\}\\.mkv$");
        EXPECT_TRUE(std::regex_search(mainPattern, match, named)) << mainPattern;
        std::vector<std::string> frames;
        const AutoPtr<Segment> stream = manager.getSegment(response.playbackId, String(match[1].str()), 125, "agent");
        EXPECT_TRUE(stream);
        if (stream)
        {
            int status = -1;
            TranscodingTests::readAll(stream, 60, &status);
            const std::string mkv = folder + (burned ? "/burned.mkv" : "/plain.mkv");
            writeFile(mkv, stream->waitUntilFinished(false));
            const double start = probedTimes(mkv).first;
            for (double at : {126.7, 129.0})
                frames.push_back(TestSupport::commandOutput("ffmpeg -v error -ss " + std::to_string(at - start) + " -i " + mkv +
                                                            " -frames:v 1 -vf crop=iw:ih/3:0:2*ih/3 -f rawvideo -pix_fmt gray - 2>/dev/null"));
        }
        EXPECT_EQ("", manager.closeLiveTranscoding(response.playbackId));
        return frames;
    };
    const std::vector<std::string> burned = lowerThirds(true);
    const std::vector<std::string> plain = lowerThirds(false);
    ASSERT_EQ(2u, burned.size());
    ASSERT_EQ(2u, plain.size());
    const auto differing = [](const std::string& a, const std::string& b) {
        EXPECT_EQ(320u * 80u, a.size());
        EXPECT_EQ(a.size(), b.size());
        long count = 0;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            count += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])) > 80;
        return count;
    };
    EXPECT_GT(differing(burned[0], plain[0]), 100);
    EXPECT_LT(differing(burned[1], plain[1]), 20);
    std::filesystem::remove_all(folder);
}

// Simple playback as a player sees it: the segment of the "${TIME}" pattern at 125 is one
// Matroska stream from the key frame before 125 s to the end, which readers follow as it grows
// and which ffprobe and mkvmerge read; subtitles go to the segment of the same index; a new
// main request restarts the pipeline under a reader that streams the old one.
TEST_F(TranscodingManagerTest, SimplePlaybackStreamsFromTheRequestedSecondToTheEnd)
{
    InitRequest r = request();
    r.filePath = simpleMedia();
    r.videoStreamName = streamName(MediaInfo::eVideoStream, simpleMedia());
    r.audioStreamName = streamName(MediaInfo::eAudioStream, simpleMedia());
    r.mainAudioProfiles = list({});
    Subtitles::SubtitleReference subtitles;
    subtitles.setType(Subtitles::SubtitleReference::EmbeddedStream);
    subtitles.setStreamName(String(streamName(MediaInfo::eSubtitleStream, simpleMedia())));
    ASSERT_FALSE(subtitles.getStreamName().isEmpty());
    r.subtitleReference = subtitles;
    r.allowSoftSubtitles = true;
    r.encrypted = true;
    const InitResponse response = init(r);
    ASSERT_TRUE(response.errorMessage.isEmpty()) << response.errorMessage.str();
    const std::string mainPattern = response.simplePlayback.regularURLPattern.mainContent.str();
    const std::string subtitlePattern = response.simplePlayback.regularURLPattern.subtitles.str();
    const std::regex named("/segment/[^/]+/([^/]+)/segment\\$\\{TIME\\}\\.(mkv|vtt)$");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(mainPattern, match, named)) << mainPattern;
    const String mainPlaylist(match[1].str());
    ASSERT_TRUE(std::regex_search(subtitlePattern, match, named)) << subtitlePattern;
    const String subtitlePlaylist(match[1].str());
    char pattern[] = "/tmp/simple-playback-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;

    // Plain in an encrypted session.
    Network::Testing::TestServer server(
        new TranscodingRequestHandler::Factory(handlerSessions()), nullptr, 8);
    const std::string origin = server.url("127.0.0.1", "");
    const std::string playlist = Network::Testing::runCurl(
        "-s --compressed '" + origin + "/live-transcoding/playlist/" + response.playbackId.str() + "/" + mainPlaylist.str() +
        ".m3u8'");
    EXPECT_NE(std::string::npos, playlist.find("#EXTM3U")) << playlist;
    EXPECT_EQ(std::string::npos, playlist.find("#EXT-X-KEY")) << playlist;
    EXPECT_FALSE(manager.isEncrypted(response.playbackId, mainPlaylist));

    // Two readers of one segment, and what it holds while it grows.
    const AutoPtr<Segment> stream = manager.getSegment(response.playbackId, mainPlaylist, 125, "agent");
    ASSERT_TRUE(stream);
    std::string first, second;
    int firstStatus = -1, secondStatus = -1;
    std::thread other([&] { second = TranscodingTests::readAll(stream, 60, &secondStatus); });
    std::set<std::size_t> growing;
    std::thread watcher([&] {
        while (!stream->isFinished()) {
            const std::size_t size = stream->waitUntilFinished(false).getSize();
            if (size > 0 && !stream->isFinished())
                growing.insert(size);
            Poco::Thread::sleep(20);
        }
    });
    first = TranscodingTests::readAll(stream, 60, &firstStatus);
    other.join();
    watcher.join();
    EXPECT_EQ(firstStatus, 1);
    EXPECT_EQ(secondStatus, 1);
    EXPECT_FALSE(stream->isCancelled());
    EXPECT_EQ(first, second);
    EXPECT_GE(growing.size(), 2u) << "sizes seen before the end";
    const std::string mkv = folder + "/segment125.mkv";
    writeFile(mkv, stream->waitUntilFinished(false));
    // From the key frame before 125 s (one every 2 s) to the end.
    const auto [start, last] = probedTimes(mkv);
    EXPECT_GE(start, 123.0 - 0.1);
    EXPECT_LE(start, 125.0 + 0.1);
    EXPECT_NEAR(last, 140.0, 1.0);
    Json::Value tracks;
    ASSERT_TRUE(Json::Reader().parse(TestSupport::commandOutput("mkvmerge -J '" + mkv + "'"), tracks));
    EXPECT_TRUE(tracks["container"]["recognized"].asBool()) << tracks.toStyledString();
    EXPECT_TRUE(tracks["container"]["supported"].asBool());
    std::set<std::string> kinds;
    for (const Json::Value& track : tracks["tracks"])
        kinds.insert(track["type"].asString());
    EXPECT_EQ(kinds, (std::set<std::string>{"audio", "video"})) << tracks.toStyledString();

    // The subtitles of that run are the segment of the same index; another index got none.
    const AutoPtr<Segment> cues = manager.getSegment(response.playbackId, subtitlePlaylist, 125, "agent");
    ASSERT_TRUE(cues);
    ASSERT_TRUE(TestSupport::waitFor([&] { return cues->isFinished(); }));
    const Foundation::Buffer cueBytes = cues->waitUntilFinished(false);
    const std::string text(cueBytes.getBytes().begin(), cueBytes.getBytes().end());
    EXPECT_EQ(text.rfind("WEBVTT", 0), 0u) << text;
    EXPECT_NE(std::string::npos, text.find("Earlier")) << text;
    EXPECT_NE(std::string::npos, text.find("Later")) << text;
    EXPECT_EQ(manager.getSegment(response.playbackId, subtitlePlaylist, 125, "agent"), cues);
    EXPECT_EQ(manager.getSegment(response.playbackId, subtitlePlaylist, 126, "agent")->waitUntilFinished(false).getSize(),
              0u);

    // A player streams from 20 s over HTTP; a new main request restarts the pipeline at 130 s
    // while the first one is still delivered.
    std::string restartUrl = mainPattern;
    restartUrl.replace(restartUrl.find("${TIME}"), 7, "20");
    const std::string early = folder + "/segment20.mkv";
    int earlyExit = -1;
    std::thread player([&] {
        Network::Testing::runCurl("-s -m 120 -o '" + early + "' '" + origin + restartUrl + "'", &earlyExit);
    });
    EXPECT_TRUE(TestSupport::waitFor([&] { return std::filesystem::exists(early) && std::filesystem::file_size(early) > 0; }));
    const AutoPtr<Segment> restarted = manager.getSegment(response.playbackId, mainPlaylist, 130, "agent");
    player.join();
    // The old stream was cancelled under its reader: a failed fetch, not a short whole one.
    EXPECT_NE(earlyExit, 0);
    // What came of it is plain Matroska in this encrypted session.
    std::string magic(4, '\0');
    std::ifstream(early, std::ios::binary).read(magic.data(), 4);
    EXPECT_EQ(magic, std::string("\x1A\x45\xDF\xA3", 4));
    int status = -1;
    TranscodingTests::readAll(restarted, 60, &status);
    EXPECT_EQ(status, 1);
    const std::string late = folder + "/segment130.mkv";
    writeFile(late, restarted->waitUntilFinished(false));
    const auto [lateStart, lateLast] = probedTimes(late);
    EXPECT_GE(lateStart, 128.0 - 0.1);
    EXPECT_LE(lateStart, 130.0 + 0.1);
    EXPECT_NEAR(lateLast, 140.0, 1.0);
    EXPECT_FALSE(manager.hasError(response.playbackId));

    std::filesystem::remove_all(folder);
    EXPECT_EQ("", manager.closeLiveTranscoding(response.playbackId));
}

// Sessions whose states are fakes: what the manager asks of them and when.
class TranscodingManagerWithFakeStatesTest : public TranscodingManagerTest
{
protected:
    void SetUp() override
    {
        TranscodingManagerTest::SetUp();
        TranscodingSession::setStateFactory([this](const Logging::LoggingContext& context, const InitRequest&,
                                                   const AutoPtr<LiveTopology>& topology, const BaseGstTranscoder::Options&) {
            {
                std::lock_guard<std::mutex> guard(log->mutex);
                made.emplace_back(topology->getName().str(), context.tag().str());
            }
            // Widens the window in which a second first request could make another state.
            Poco::Thread::sleep(50);
            return TranscodingSession::StatePtr(new FakeState(context, log));
        });
    }
    void TearDown() override
    {
        TranscodingManagerTest::TearDown();
        TranscodingSession::setStateFactory(nullptr);
    }

    std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
    // (topology name, logging tag) of every state made.
    std::vector<std::pair<std::string, std::string>> made;
};

TEST_F(TranscodingManagerWithFakeStatesTest, FirstRequestsOfATopologyMakeOneStateAndMarkTheSessionActive)
{
    const String id = init(request()).playbackId;
    EXPECT_FALSE(manager.hasStates(id));
    std::vector<std::thread> requests;
    for (int i = 0; i < 2; ++i)
        requests.emplace_back([&, i] { EXPECT_TRUE(manager.getSegment(id, i == 0 ? "mx0-pl0" : "mx1-pl0-alt", 0, "agent")); });
    for (std::thread& thread : requests)
        thread.join();
    EXPECT_TRUE(manager.hasStates(id));
    EXPECT_EQ((std::map<std::string, bool>{{id.str(), true}}), publishedSessions());
    // The I-frame topology gets a state of its own with its own logging tag.
    EXPECT_TRUE(manager.isEncrypted(id, "iframe-mx0-pl0"));
    EXPECT_FALSE(manager.isEncrypted(id, "nothing"));
    ASSERT_EQ(2u, made.size());
    EXPECT_EQ((std::pair<std::string, std::string>{"", "live"}), made[0]);
    EXPECT_EQ((std::pair<std::string, std::string>{"iframe", "iframe"}), made[1]);

    // Closing answers the first error text, and the last reference shuts every state down.
    log->error = "Pipeline broke";
    EXPECT_TRUE(manager.hasError(id));
    EXPECT_EQ("Pipeline broke", manager.closeLiveTranscoding(id));
    EXPECT_EQ(2, log->shutDowns);
}

TEST_F(TranscodingManagerWithFakeStatesTest, PrepareSegmentAsksForTheSegmentsAroundTheTimeInEveryPlaylist)
{
    InitRequest r = request();
    r.alternativeAudioProfiles = list({"128", "64"});
    const String id = init(r).playbackId;
    struct Case
    {
        double seconds;
        std::vector<int> indices;
    };
    for (const Case& c : {Case{0.0, {0}}, Case{2.9, {0}}, Case{3.5, {0, 1}}}) {
        log->requests.clear();
        EXPECT_TRUE(manager.prepareSegment(id, c.seconds));
        std::vector<std::tuple<std::string, int, bool>> expected;
        for (int index : c.indices)
            for (const char* playlist : {"mx0-pl0", "mx1-pl0-alt", "mx2-pl0-alt"})
                expected.emplace_back(playlist, index, true);
        EXPECT_EQ(expected, log->requests) << c.seconds;
    }
}

TEST(TranscodingSessionOptionsTest, ClientOffsetsAreClampedBeforeTheyAreCast)
{
    const double limit = TranscodingSession::kMaxOffsetSeconds;
    const struct
    {
        double seconds;
        double expected;
    } cases[] = {{1.5, 1.5}, {-2.0, -2.0}, {1e300, limit}, {-1e12, -limit}, {std::nan(""), 0.0},
                 {std::numeric_limits<double>::infinity(), 0.0}};
    for (const auto& c : cases) {
        InitRequest request;
        request.audioOffset = c.seconds;
        request.subtitleOffset = -c.seconds;
        const BaseGstTranscoder::Options options = TranscodingSession::makeOptions(request, nullptr);
        EXPECT_EQ(options.audioOffset, static_cast<std::int64_t>(c.expected * 1e9)) << c.seconds;
        EXPECT_EQ(options.subtitleOffset, static_cast<std::int64_t>(-c.expected * 1e9)) << c.seconds;
    }
}

TEST_F(TranscodingManagerWithFakeStatesTest, PrepareSegmentRefusesTimesOutsideTheItem)
{
    // The generated clip lasts 4 s.
    const String id = init(request()).playbackId;
    for (double seconds : {-30.0, -0.001, 4.5, 1e12, std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(manager.prepareSegment(id, seconds)) << seconds;
        EXPECT_FALSE(manager.prepareSegment("session9-unknown", -30.0));
    }
    EXPECT_TRUE(log->requests.empty());
    EXPECT_FALSE(manager.hasStates(id)) << "no transcoder was made";
}

TEST_F(TranscodingManagerWithFakeStatesTest, ASessionWithoutRequestsReleasesItsTranscoders)
{
    manager.setIdleReleaseForTesting(300, 50);
    const String id = init(request()).playbackId;
    const String other = init(request("tablet")).playbackId;
    ASSERT_TRUE(manager.getSegment(id, "mx0-pl0", 0, "agent"));
    ASSERT_TRUE(manager.getSegment(other, "mx0-pl0", 0, "agent"));
    // One client keeps fetching, the other goes quiet: only the quiet one's state goes.
    EXPECT_TRUE(TestSupport::waitFor([&] {
        manager.getSegment(other, "mx0-pl0", 1, "agent");
        return !manager.hasStates(id);
    }));
    EXPECT_TRUE(manager.hasStates(other));
    EXPECT_EQ(1, log->shutDowns);
    // The session itself stays; its next request makes a state again.
    ASSERT_FALSE(manager.getTopologies(id).isEmpty());
    ASSERT_TRUE(manager.getSegment(id, "mx0-pl0", 4, "agent"));
    EXPECT_TRUE(manager.hasStates(id));
    EXPECT_EQ(3u, made.size());
}

TEST_F(TranscodingManagerWithFakeStatesTest, PrepareSegmentGivesUpOnAStalledSegment)
{
    manager.setDelaysForTesting(300, 0);
    const String id = init(request()).playbackId;
    log->stall = true;
    const Poco::Timestamp started;
    manager.prepareSegment(id, 0.0);
    EXPECT_GE(started.elapsed(), 300000);
    // It stopped at the first segment that did not finish.
    EXPECT_EQ(1u, log->requests.size());
}

} // namespace
} // namespace Ombrik::Talveen::Transcoding
