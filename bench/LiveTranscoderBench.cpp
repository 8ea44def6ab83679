// The live transcoder on a 1080p H.264 Matroska source, transcoding to 720p "2000" with "128"
// AAC (TS video and packed audio, as a regular topology does):
// - realtime factor and processor time (this process and Vorkast's) of a whole clip, beside the
//   same job as one gst-launch-1.0 pipeline with x264enc in-process and as one ffmpeg run with
//   the encoder's settings;
// - time to the first muxed byte from making a new transcoder and its setPosition (0) and
//   setPosition (300), and after a reposition to 300 s of a running one, beside ffmpeg -ss of
//   the same position from its start to its first output byte.
// Interleaved rounds, medians. Arguments: [clip seconds (default 60)] [rounds (default 5)].

#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kLatePosition = 300.0;
constexpr double kSourceSeconds = 320.0;

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double processorSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time of this process, and of its waited-for children.
double ownProcessorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return processorSeconds(usage);
}

double childrenProcessorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return processorSeconds(usage);
}

// Processor time of the running Vorkast program, which encodes the live transcoder's video.
double vorkastProcessorSeconds()
{
    auto* client = Ombrik::Talveen::External::Client::instance();
    const pid_t pid = client ? client->processId() : -1;
    if (pid <= 0)
        return 0;
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat)
        return 0;
    char text[1024] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th, stime the 15th.
    const char* rest = std::strrchr(text, ')');
    if (!rest || length == 0)
        return 0;
    unsigned long long user = 0, system = 0;
    if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return 0;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// When output arrives and when every playlist has ended.
class Timing : public Transcoder::Delegate
{
public:
    void newData(const PlaylistSet& playlists, Data& data) override
    {
        Data::Bytes bytes;
        data.getData(false)(&bytes);
        std::lock_guard<std::mutex> guard(mutex);
        if (!minimumTime || data.getStreamTime() >= *minimumTime)
        {
            for (const auto& name : playlists)
                if (!first.count(name.c_str()))
                    first[name.c_str()] = Clock::now();
        }
        total += bytes->size();
        for (const auto& name : playlists)
            seen.insert(name.c_str());
        changed.notify_all();
    }
    void eos(const PlaylistSet& playlists) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& name : playlists)
            ended.insert(name.c_str());
        changed.notify_all();
    }
    void error(const Ombrik::Foundation::String& message) override
    {
        std::fprintf(stderr, "transcoder error: %s\n", message.c_str());
        std::lock_guard<std::mutex> guard(mutex);
        failed = true;
        changed.notify_all();
    }
    void forwardTime(const PlaylistSet&, std::uint64_t) override {}

    // Data from this stream time on counts as the first after a reposition.
    void expectFrom(std::uint64_t time)
    {
        std::lock_guard<std::mutex> guard(mutex);
        minimumTime = std::make_unique<std::uint64_t>(time);
        first.clear();
    }
    // The first data of the playlist.
    bool waitFirst(const std::string& playlist, Clock::time_point& when)
    {
        std::unique_lock<std::mutex> guard(mutex);
        const bool ok =
            changed.wait_for(guard, std::chrono::seconds(120), [&] { return first.count(playlist) != 0 || failed; });
        if (!ok || failed)
            return false;
        when = first[playlist];
        return true;
    }
    bool waitEnded(std::size_t playlists)
    {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(600), [&] { return ended.size() >= playlists || failed; }) && !failed;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Clock::time_point> first;
    std::unique_ptr<std::uint64_t> minimumTime;
    std::set<std::string> seen, ended;
    std::size_t total = 0;
    bool failed = false;
};

AutoPtr<LiveTopology> topology()
{
    AutoPtr<LiveTopology> live(new LiveTopology(LiveTopology::eRegular, 3.0, kSourceSeconds, ""));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_0"));
    live->addStream(video);
    live->addStream(audio);
    AutoPtr<Topology::Branch> v(new Topology::Branch(VideoTranscodingProfile::forNameAndStream("2000", nullptr)));
    AutoPtr<Topology::Branch> a(new Topology::Branch(AudioTranscodingProfile::forName("128")));
    video->addBranch(v);
    audio->addBranch(a);
    Topology::BranchVector main, alternative;
    main->push_back(v);
    alternative->push_back(a);
    live->createPlaylists(main, Topology::BranchVector(), alternative, nullptr);
    return live;
}

// The main (TS) playlist and the packed-audio alternative of the topology.
const char* const kTsPlaylist = "mx0-pl0";
const char* const kAudioPlaylist = "mx1-pl0-alt";

struct Live
{
    explicit Live(const std::string& path)
        : transcoder(new GstLiveTranscoder(Ombrik::Talveen::Logging::LoggingContext("live"), "bench", topology(), path.c_str(),
                                           BaseGstTranscoder::Options())),
          timing(new Timing)
    {
        transcoder->setDelegate(Ombrik::Foundation::WeakPtr<Transcoder::Delegate>(timing.get()));
    }
    ~Live()
    {
        // Destroyed on the executor; wait until it is gone so that runs do not overlap.
        transcoder = nullptr;
        for (int i = 0; i < 3000 && GstLiveTranscoder::liveTranscoderCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    AutoPtr<GstLiveTranscoder> transcoder;
    AutoPtr<Timing> timing;
};

// The encoder's settings for "2000" at 720p: constant quality 12 capped at 2000 kbit/s over a
// 4000 kbit buffer, veryfast, 4 threads, key frames at most 60 frames apart and at every 3 s
// segment, one reference, 3 B-frames in a normal pyramid, look-ahead 10, no trellis.
const std::string kVideoSettings = "-c:v libx264 -preset veryfast -threads 4 -g 60 -refs 1 -bf 3 -rc-lookahead 10 -crf 12 "
                                   "-maxrate 2000k -bufsize 4000k -x264-params b-pyramid=normal:trellis=0:cabac=1 "
                                   "-force_key_frames 'expr:gte(t,n_forced*3)'";
const std::string kX264enc = "x264enc threads=4 speed-preset=veryfast key-int-max=60 ref=1 bframes=3 rc-lookahead=10 cabac=true "
                             "trellis=false option-string=b-pyramid=normal pass=qual quantizer=12 bitrate=2000 "
                             "vbv-buf-capacity=2000";
const std::string kEncode = "-map 0:v:0 -map 0:a:0 -vf scale=1280:720 " + kVideoSettings + " -c:a aac -b:a 128k -f mpegts";

double timeCommand(const std::string& command)
{
    const auto start = Clock::now();
    run(command);
    return seconds(Clock::now() - start);
}

// Seconds from starting ffmpeg -ss to the first byte on its standard output.
double ffmpegFirstByte(const std::string& source, double position)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return -1;
    const std::string command = "exec ffmpeg -v quiet -ss " + std::to_string(position) + " -i '" + source + "' -t 3 " + kEncode +
                                " -flush_packets 1 pipe:1";
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::dup2(pipeEnds[1], 1);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    char byte = 0;
    const ssize_t got = ::read(pipeEnds[0], &byte, 1);
    const double elapsed = seconds(Clock::now() - start);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return got == 1 ? elapsed : -1;
}

struct FirstBytes
{
    double ts = -1;
    double audio = -1;
};

FirstBytes firstBytes(Live& live, Clock::time_point start)
{
    FirstBytes result;
    Clock::time_point first;
    if (live.timing->waitFirst(kTsPlaylist, first))
        result.ts = seconds(first - start);
    if (live.timing->waitFirst(kAudioPlaylist, first))
        result.audio = seconds(first - start);
    return result;
}

FirstBytes liveFirstByte(const std::string& source, double position)
{
    // From before the transcoder is made, as ffmpeg's clock runs from before its start.
    const auto start = Clock::now();
    Live live(source);
    live.transcoder->setPosition(position);
    return firstBytes(live, start);
}

FirstBytes liveRepositionFirstByte(const std::string& source, double position)
{
    Live live(source);
    live.transcoder->setPosition(0);
    Clock::time_point first;
    if (!live.timing->waitFirst(kTsPlaylist, first))
        return {};
    live.transcoder->detachMuxerSegments();
    live.timing->expectFrom(static_cast<std::uint64_t>((position - 1) * 1e9));
    const auto start = Clock::now();
    live.transcoder->setPosition(position);
    return firstBytes(live, start);
}

} // namespace

int main(int argc, char** argv)
{
    const double clipSeconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    char pattern[] = "/tmp/live-transcoder-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);

    const std::string source = folder + "/source.mkv";
    const std::string clip = folder + "/clip.mkv";
    std::printf("making %.0f s of 1080p25 H.264 with AAC...\n", kSourceSeconds);
    std::fflush(stdout);
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(kSourceSeconds) +
        " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kSourceSeconds) +
        " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac -ac 2 -b:a 128k '" + source + "'");
    run("ffmpeg -v error -y -i '" + source + "' -t " + std::to_string(clipSeconds) + " -c copy '" + clip + "'");

    // The server's allocator settings (see TCPServer and the program's main): blocks of a MiB
    // and more mapped on their own and returned when freed, and eight arenas, as in the process
    // that runs live transcoders.
    mallopt(M_ARENA_MAX, 8);
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    gst_init(&argc, &argv);
    registerStaticPluginTable();
    Ombrik::Foundation::RunLoop::initialize();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread loopThread([loop] { g_main_loop_run(loop); });

    // Realtime factor of the whole clip.
    std::vector<double> ours, launch, ffmpeg, oursCpu, launchCpu, ffmpegCpu;
    for (int round = 0; round < rounds; ++round)
    {
        {
            const auto start = Clock::now();
            const double cpu = ownProcessorSeconds() + vorkastProcessorSeconds();
            Live live(clip);
            live.transcoder->setPosition(0);
            if (!live.timing->waitEnded(2))
            {
                std::fprintf(stderr, "live transcode did not end\n");
                break;
            }
            ours.push_back(clipSeconds / seconds(Clock::now() - start));
            oursCpu.push_back(ownProcessorSeconds() + vorkastProcessorSeconds() - cpu);
        }
        double cpu = childrenProcessorSeconds();
        launch.push_back(
            clipSeconds /
            timeCommand("gst-launch-1.0 -q filesrc location='" + clip +
                        "' ! matroskademux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! videoconvert ! videoscale ! "
                        "video/x-raw,width=1280,height=720 ! " + kX264enc +
                        " ! h264parse ! mpegtsmux ! fakesink sync=false async=false d.audio_0 ! queue ! aacparse ! "
                        "avdec_aac ! audioconvert ! audioresample ! avenc_aac bitrate=128000 ! aacparse ! fakesink sync=false async=false"));
        launchCpu.push_back(childrenProcessorSeconds() - cpu);
        cpu = childrenProcessorSeconds();
        ffmpeg.push_back(clipSeconds / timeCommand("ffmpeg -v error -y -i '" + clip + "' " + kEncode + " /dev/null"));
        ffmpegCpu.push_back(childrenProcessorSeconds() - cpu);
    }
    const double r = median(ours), g = median(launch), f = median(ffmpeg);
    std::printf("realtime factor over %.0f s (median of %d): live transcoder %.2fx, gst-launch-1.0 x264enc %.2fx (ratio %.2f), "
                "ffmpeg %.2fx (ratio %.2f; wall time ours/ffmpeg %.2f)\n",
                clipSeconds, rounds, r, g, g > 0 ? r / g : 0, f, f > 0 ? r / f : 0, r > 0 ? f / r : 0);
    const double rc = median(oursCpu), gc = median(launchCpu), fc = median(ffmpegCpu);
    std::printf("processor time over %.0f s (median of %d): live transcoder with Vorkast %.1f s, gst-launch-1.0 x264enc %.1f s "
                "(ratio %.2f), ffmpeg %.1f s (ratio ours/ffmpeg %.2f)\n",
                clipSeconds, rounds, rc, gc, gc > 0 ? rc / gc : 0, fc, fc > 0 ? rc / fc : 0);
    std::fflush(stdout);

    // Time to the first muxed byte: of the TS (video) output, and of the packed audio.
    const auto report = [&](const char* what, double position, bool reposition) {
        std::vector<double> ts, audio, reference;
        for (int round = 0; round < rounds; ++round)
        {
            const FirstBytes live = reposition ? liveRepositionFirstByte(source, position) : liveFirstByte(source, position);
            ts.push_back(live.ts);
            audio.push_back(live.audio);
            reference.push_back(ffmpegFirstByte(source, position));
        }
        const double t = median(ts), a = median(audio), e = median(reference);
        std::printf("first muxed byte %s %.0f s: TS %.3f s, packed audio %.3f s; ffmpeg -ss %.0f to its first TS byte %.3f s "
                    "(ratio TS/ffmpeg %.2f)\n",
                    what, position, t, a, position, e, e > 0 ? t / e : 0);
        std::fflush(stdout);
    };
    report("after setPosition of a new transcoder at", 0.0, false);
    report("after setPosition of a new transcoder at", kLatePosition, false);
    report("after repositioning a running transcoder to", kLatePosition, true);

    g_idle_add(
        [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    loopThread.join();
    g_main_loop_unref(loop);
    Ombrik::Foundation::RunLoop::shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
