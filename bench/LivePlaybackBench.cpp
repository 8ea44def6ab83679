// Live playback through the real server process, "2000" (720p at 2000 kbit/s) and "128" with
// 3 s segments, from a 66 s 1080p file, beside "ffmpeg ... -f hls -hls_time 3" with the
// encoder's settings (constant quality 12 capped at 2000 kbit/s over a 4000 kbit buffer,
// veryfast, 4 threads, key interval 60 and a key frame at each segment, one reference,
// 3 B-frames, look-ahead 10), medians of 5 interleaved rounds:
// - the time from INIT_PLAYBACK to the last byte of segment 0, and of segment 20 asked for
//   first, beside ffmpeg -ss <t> until its first segment file is complete;
// - requests per second for a finished segment with wrk (with a User-Agent) beside the same
//   bytes from a plain Poco HTTPS server;
// - the whole stream, every segment of every playlist fetched as soon as it comes: wall time
//   and processor time of the server and Vorkast beside one ffmpeg making the whole HLS stream;
// - three such playbacks at once: the peak of the summed resident memory of the server and
//   Vorkast beside that of three ffmpeg processes doing the same jobs.
// Arguments: [server program] [rounds (default 5)].

#include "bench/LiveSessionServer.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Thread.h>

#include <json/value.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Ombrik::Bench;

class BytesHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit BytesHandler(const std::string& bytes) : bytes(bytes) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        response.setContentType("video/MP2T");
        response.sendBuffer(bytes.data(), bytes.size());
    }
    const std::string& bytes;
};

class BytesFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit BytesFactory(const std::string& bytes) : bytes(bytes) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new BytesHandler(bytes);
    }
    const std::string& bytes;
};

// Seconds until ffmpeg's HLS output at offset has its first segment complete (listed in the
// playlist), then ffmpeg is stopped. Key frames every 3 s, so that its segments are 3 s long.
double ffmpegFirstSegment(const std::string& file, double offset, const std::string& folder)
{
    const std::string playlist = freshFolder(folder + "/ff" + std::to_string(static_cast<int>(offset))) + "/out.m3u8";
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
        execFfmpegHls(file, offset, playlist);
    double elapsed = -1;
    while (seconds(start) < 120) {
        if (readFile(playlist).find("out0.ts") != std::string::npos) {
            elapsed = seconds(start);
            break;
        }
        Poco::Thread::sleep(5);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return elapsed;
}

double wrkRequestsPerSecond(const std::string& url)
{
    const std::string text = output("wrk -t 2 -c 8 -d 5s -H 'User-Agent: AppleCoreMedia/1.0.0 (iPad; U; CPU OS 8_1)' '" + url + "' 2>&1");
    std::smatch match;
    if (std::regex_search(text, match, std::regex("Requests/sec:\\s+([0-9.]+)")))
        return std::stod(match[1].str());
    std::fprintf(stderr, "%s\n", text.c_str());
    return -1;
}

// A file of /proc; empty when the process is gone (a stream would throw on the failed read).
std::string procText(const std::string& path)
{
    std::string text;
    const int file = ::open(path.c_str(), O_RDONLY);
    if (file < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(file);
    return text;
}

// The process and the programs it started (Vorkast), from /proc.
std::vector<pid_t> withChildren(pid_t parent)
{
    std::vector<pid_t> found{parent};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = procText("/proc/" + name + "/stat");
        const std::size_t end = stat.rfind(')');
        int parentOfEntry = 0;
        if (end != std::string::npos && std::sscanf(stat.c_str() + end + 2, "%*c %d", &parentOfEntry) == 1 &&
            parentOfEntry == parent)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// User and system seconds of running processes.
double processorSeconds(const std::vector<pid_t>& processes)
{
    double total = 0;
    for (pid_t pid : processes) {
        const std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(')');
        unsigned long long user = 0, system = 0;
        if (end != std::string::npos &&
            std::sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) == 2)
            total += static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

double processorSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Summed resident memory of processes in KiB.
long residentKb(const std::vector<pid_t>& processes)
{
    long total = 0;
    for (pid_t pid : processes) {
        long size = 0, resident = 0;
        if (std::sscanf(procText("/proc/" + std::to_string(pid) + "/statm").c_str(), "%ld %ld", &size, &resident) == 2)
            total += resident * (::sysconf(_SC_PAGESIZE) / 1024);
    }
    return total;
}

// The peak of the summed resident memory of processes, sampled every 20 ms from construction
// until stop; the processes are listed again every 200 ms.
class PeakSampler
{
public:
    explicit PeakSampler(std::function<std::vector<pid_t>()> processes)
        : sampler([this, processes] {
              std::unique_lock<std::mutex> lock(mutex);
              std::vector<pid_t> listed;
              int samples = 0;
              do {
                  if (samples++ % 10 == 0)
                      listed = processes();
                  peak = std::max(peak, residentKb(listed));
              } while (!stopping.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopped; }));
          })
    {
    }
    ~PeakSampler() { stop(); }
    long stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        stopping.notify_all();
        if (sampler.joinable())
            sampler.join();
        return peak;
    }

private:
    std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    long peak = 0;
    std::thread sampler;
};

struct Whole
{
    double wall = 0;
    double cpu = 0;
    long peakKb = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 && *argv[1] ? argv[1] : MYRTASK_SERVER_UI;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    BenchServer bench(program, "live-playback-bench");
    const std::string home = bench.home();
    const std::string videos = bench.videos();
    const std::string film = videos + "/film.mp4";
    std::printf("making a 66 s 1080p H.264/AAC file...\n");
    std::fflush(stdout);
    if (std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=duration=66:size=1920x1080:rate=25 -f lavfi -i "
                     "sine=duration=66 -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -shortest '" +
                     film + "'")
                        .c_str()) != 0)
        return 1;

    if (!bench.start())
        return 1;
    const std::string origin = bench.origin();

    const auto connected = [&](Client& client, const std::string& clientId) { return bench.logIn(client, clientId); };
    Client client;
    if (!connected(client, "bench-client"))
        return 1;

    const Json::Value item = bench.sharedFile(client, "film.mp4");
    std::string videoStream, audioStream;
    for (const Json::Value& stream : item["mediaInfo"]["streams"]) {
        if (stream["type"].asInt() == 1 && videoStream.empty())
            videoStream = stream["name"].asString();
        if (stream["type"].asInt() == 2 && audioStream.empty())
            audioStream = stream["name"].asString();
    }

    // The answer to INIT_PLAYBACK of the film at "2000" and "128".
    const auto initPlayback = [&](Client& on) {
        Json::Value init(Json::objectValue);
        init["type"] = "INIT_PLAYBACK";
        init["request"]["itemId"] = item["itemId"];
        init["request"]["videoStreamName"] = videoStream;
        init["request"]["audioStreamName"] = audioStream;
        init["request"]["videoProfiles"].append("2000");
        init["request"]["mainAudioProfiles"].append("128");
        return on.call(kPlaybackUrn, init).at(0);
    };
    const auto closePlayback = [&](Client& on, const Json::Value& reply) {
        Json::Value close(Json::objectValue);
        close["type"] = "CLOSE_PLAYBACK";
        close["playbackId"] = reply["response"]["playbackId"];
        on.call(kPlaybackUrn, close);
    };

    // Seconds from INIT_PLAYBACK to the last byte of the segment, asked for first; the
    // segment's URL in url, the playback in lastReply.
    Json::Value lastReply;
    const auto timeToSegment = [&](int index, std::string& url) {
        const Clock::time_point start = Clock::now();
        const Json::Value reply = initPlayback(client);
        const std::string master = reply["response"]["playbackURL"].asString();
        if (master.empty()) {
            std::fprintf(stderr, "%s\n", reply.toStyledString().c_str());
            return -1.0;
        }
        url = origin + std::regex_replace(master.substr(0, master.rfind('/')), std::regex("/playlist/"), "/segment/") +
              "/mx0-pl0/segment" + std::to_string(index) + ".ts";
        const std::string size = output("curl -sk -o /dev/null -w '%{size_download}' '" + url + "'");
        const double elapsed = seconds(start);
        lastReply = reply;
        std::printf("  segment %2d: %s bytes\n", index, size.c_str());
        return elapsed;
    };

    std::string url0, url20;
    std::vector<double> ours0, ours20, theirs0, theirs60;
    for (int round = 0; round < rounds; ++round) {
        ours0.push_back(timeToSegment(0, url0));
        theirs0.push_back(ffmpegFirstSegment(film, 0, home));
        ours20.push_back(timeToSegment(20, url20));
        theirs60.push_back(ffmpegFirstSegment(film, 60, home));
    }
    const double live0 = median(ours0), live20 = median(ours20), ff0 = median(theirs0), ff60 = median(theirs60);
    std::printf("INIT_PLAYBACK to last byte of segment 0 (median of %d):        %7.3f s   ffmpeg -ss 0 to first HLS segment:  %7.3f s   ratio %.2f\n",
                rounds, live0, ff0, live0 / ff0);
    std::printf("INIT_PLAYBACK to last byte of segment 20 first (median of %d): %7.3f s   ffmpeg -ss 60 to first HLS segment: %7.3f s   ratio %.2f\n",
                rounds, live20, ff60, live20 / ff60);

    // A finished segment, again and again, beside the same bytes from a plain Poco server.
    const std::string bytes = output("curl -sk '" + url20 + "'");
    const double ours = wrkRequestsPerSecond(url20);
    output("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" + home + "/key.pem' -out '" + home +
           "/cert.pem' 2>/dev/null");
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, home + "/key.pem",
                                                             home + "/cert.pem", "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
    Poco::Net::HTTPServer plain(new BytesFactory(bytes), socket, new Poco::Net::HTTPServerParams);
    plain.start();
    const double baseline = wrkRequestsPerSecond("https://127.0.0.1:" + std::to_string(socket.address().port()) + "/segment");
    plain.stopAll(true);
    std::printf("finished segment (%zu bytes) over TLS, wrk -c 8:  %9.1f req/s   plain Poco HTTPS server: %9.1f req/s   ratio %.2f\n",
                bytes.size(), ours, baseline, ours / baseline);
    std::fflush(stdout);
    closePlayback(client, lastReply);

    // The whole stream of n playbacks at once, each from a client of its own, beside n ffmpeg
    // processes making the same HLS streams.
    std::vector<std::unique_ptr<Client>> players;
    for (int i = 0; i < 3; ++i) {
        players.push_back(std::make_unique<Client>());
        if (!connected(*players.back(), "bench-player-" + std::to_string(i)))
            return 1;
    }
    const auto serverProcesses = [&] { return withChildren(bench.processId()); };
    const auto oursWhole = [&](int n) {
        Whole result;
        PeakSampler sampler(serverProcesses);
        const double cpu = processorSeconds(serverProcesses());
        const Clock::time_point start = Clock::now();
        std::vector<Json::Value> replies(n);
        std::vector<int> fetched(n, -1);
        std::vector<std::thread> sessions;
        for (int i = 0; i < n; ++i)
            sessions.emplace_back([&, i] {
                replies[i] = initPlayback(*players[i]);
                fetched[i] = fetchWholeStream(origin, replies[i]["response"]["playbackURL"].asString());
            });
        for (std::thread& session : sessions)
            session.join();
        result.wall = seconds(start);
        result.cpu = processorSeconds(serverProcesses()) - cpu;
        result.peakKb = sampler.stop();
        for (int i = 0; i < n; ++i) {
            if (fetched[i] <= 0) {
                std::fprintf(stderr, "playback %d fetched no whole stream\n%s\n", i, replies[i].toStyledString().c_str());
                result.wall = -1;
            }
            closePlayback(*players[i], replies[i]);
        }
        if (n == 1)
            std::printf("  whole stream: %d segments\n", fetched[0]);
        return result;
    };
    const auto ffmpegWhole = [&](int n) {
        Whole result;
        std::vector<pid_t> jobs;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < n; ++i) {
            const std::string playlist = freshFolder(home + "/whole" + std::to_string(i)) + "/out.m3u8";
            const pid_t pid = ::fork();
            if (pid == 0)
                execFfmpegHls(film, 0, playlist);
            jobs.push_back(pid);
        }
        PeakSampler sampler([&] { return jobs; });
        for (pid_t job : jobs) {
            int status = 0;
            rusage usage{};
            ::wait4(job, &status, 0, &usage);
            result.cpu += processorSeconds(usage);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                result.wall = -1;
        }
        if (result.wall == 0)
            result.wall = seconds(start);
        result.peakKb = sampler.stop();
        return result;
    };
    // Closed transcoders go on the executor.
    Poco::Thread::sleep(2000);
    const long idleKb = residentKb(serverProcesses());
    std::vector<Whole> oursOne, theirsOne, oursThree, theirsThree;
    for (int round = 0; round < rounds; ++round) {
        oursOne.push_back(oursWhole(1));
        theirsOne.push_back(ffmpegWhole(1));
        oursThree.push_back(oursWhole(3));
        theirsThree.push_back(ffmpegWhole(3));
    }
    const auto wallOf = [](const std::vector<Whole>& all) {
        std::vector<double> values;
        for (const Whole& w : all)
            values.push_back(w.wall);
        return median(values);
    };
    const auto cpuOf = [](const std::vector<Whole>& all) {
        std::vector<double> values;
        for (const Whole& w : all)
            values.push_back(w.cpu);
        return median(values);
    };
    const auto peakOf = [](const std::vector<Whole>& all) {
        std::vector<double> values;
        for (const Whole& w : all)
            values.push_back(static_cast<double>(w.peakKb) / 1024.0);
        return median(values);
    };
    std::printf("whole stream, every segment as soon as it comes (median of %d): wall %7.2f s   ffmpeg whole HLS stream: %7.2f s"
                "   ratio %.2f\n",
                rounds, wallOf(oursOne), wallOf(theirsOne), wallOf(oursOne) / wallOf(theirsOne));
    std::printf("whole stream, processor time of the server and Vorkast (median of %d): %7.2f s   ffmpeg: %7.2f s   ratio %.2f\n",
                rounds, cpuOf(oursOne), cpuOf(theirsOne), cpuOf(oursOne) / cpuOf(theirsOne));
    std::printf("three playbacks at once, peak resident memory of the server and Vorkast (median of %d): %7.1f MB (idle %.1f MB)"
                "   three ffmpeg processes: %7.1f MB   ratio %.2f\n",
                rounds, peakOf(oursThree), static_cast<double>(idleKb) / 1024.0, peakOf(theirsThree), peakOf(oursThree) / peakOf(theirsThree));
    std::printf("three playbacks at once, wall time (median of %d): %7.2f s, processor time %7.2f s   three ffmpeg processes: %7.2f s, "
                "%7.2f s\n",
                rounds, wallOf(oursThree), cpuOf(oursThree), wallOf(theirsThree), cpuOf(theirsThree));
    std::fflush(stdout);

    return 0;
}
