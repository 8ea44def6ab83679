// Live playback through the real server process, "2000" (720p at 2000 kbit/s) and "128" with
// 3 s segments, from a 66 s 1080p file, beside "ffmpeg ... -f hls -hls_time 3" with the
// encoder's settings (constant quality 12 capped at 2000 kbit/s over a 4000 kbit buffer,
// veryfast, 4 threads, key interval 60 and a key frame at each segment, one reference,
// 3 B-frames, look-ahead 10) and 4 decoding threads, as the server's, medians of 5 interleaved
// rounds:
// - the time from INIT_PLAYBACK to the last byte of segment 0, and of segment 20 asked for
//   first, beside ffmpeg -ss <t> until its first segment file is complete;
// - requests per second for a finished segment with wrk (with a User-Agent) beside the same
//   bytes from a plain Poco HTTPS server;
// - the whole stream, every segment of every playlist fetched as soon as it comes: wall time
//   and processor time of the server and Vorkast beside one ffmpeg making the whole HLS stream;
// - three such playbacks at once: the peak memory of the server and Vorkast beside that of three
//   ffmpeg processes doing the same jobs (summed resident, summed proportional, and resident
//   with the pages of a file that several of them map counted once), with where it lies at the
//   peak and in the idle server.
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
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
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

// Where the resident memory of processes lies, from /proc/PID/smaps, in KiB. Anonymous
// mappings are told apart by their shape: a glibc thread arena is a heap of 64 MiB at a multiple
// of 64 MiB, its used part readable and writable and the rest reserved; a thread's stack follows
// its 4 KiB guard page; blocks of a MiB and more are mappings of their own. Neighbouring
// mappings of the same kind merge into one: a block mapped just below a heap joins its used part,
// and such a mapping's resident size is split between the two in proportion to their sizes.
struct Memory
{
    long resident = 0;
    long proportional = 0;
    // Resident, with the pages of a file (a library, a shared-memory segment) that several of
    // the processes map counted once.
    long once = 0;
    long arenas = 0;
    long blocks = 0;
    long stacks = 0;
    long libraries = 0;
    long sharedMemory = 0;
    long otherFiles = 0;
    long other = 0;
    int threads = 0;
    std::set<std::string> libraryFiles;
    // Each process's own figures ("once" is its resident size), with its name.
    std::vector<std::pair<std::string, Memory>> processes;

    int plugins() const
    {
        return static_cast<int>(std::count_if(libraryFiles.begin(), libraryFiles.end(), [](const std::string& path) {
            return path.find("/gstreamer-1.0/") != std::string::npos;
        }));
    }

    void add(const Memory& other)
    {
        resident += other.resident;
        proportional += other.proportional;
        arenas += other.arenas;
        blocks += other.blocks;
        stacks += other.stacks;
        libraries += other.libraries;
        sharedMemory += other.sharedMemory;
        otherFiles += other.otherFiles;
        this->other += other.other;
        threads += other.threads;
        libraryFiles.insert(other.libraryFiles.begin(), other.libraryFiles.end());
    }
};

struct Mapping
{
    unsigned long start = 0;
    unsigned long end = 0;
    bool reserved = false;
    std::string name;
    long rss = 0;
    long pss = 0;
};

std::vector<Mapping> mappingsOf(const std::string& smaps)
{
    std::vector<Mapping> mappings;
    std::istringstream lines(smaps);
    std::string line;
    while (std::getline(lines, line)) {
        Mapping mapping;
        char permissions[8] = {};
        int offset = 0;
        if (line.find(':') > line.find(' ') &&
            std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &mapping.start, &mapping.end, permissions, &offset) >= 3) {
            mapping.reserved = std::string(permissions).rfind("---", 0) == 0;
            if (offset > 0)
                mapping.name = line.substr(static_cast<std::size_t>(offset));
            mappings.push_back(std::move(mapping));
        } else if (!mappings.empty() && line.rfind("Rss:", 0) == 0) {
            mappings.back().rss = std::atol(line.c_str() + 4);
        } else if (!mappings.empty() && line.rfind("Pss:", 0) == 0) {
            mappings.back().pss = std::atol(line.c_str() + 4);
        }
    }
    return mappings;
}

Memory memoryOf(const std::vector<pid_t>& processes)
{
    constexpr unsigned long heapSize = 64ul << 20;
    Memory group;
    // Per file, the most of it that one process has resident.
    std::map<std::string, long> files;
    for (pid_t pid : processes) {
        const std::string folder = "/proc/" + std::to_string(pid);
        const std::vector<Mapping> mappings = mappingsOf(procText(folder + "/smaps"));
        if (mappings.empty())
            continue;
        Memory memory;
        std::smatch threads;
        const std::string status = procText(folder + "/status");
        if (std::regex_search(status, threads, std::regex("Threads:\\s+([0-9]+)")))
            memory.threads = std::stoi(threads[1].str());
        for (std::size_t i = 0; i < mappings.size(); ++i) {
            const Mapping& mapping = mappings[i];
            memory.resident += mapping.rss;
            memory.proportional += mapping.pss;
            const std::string& name = mapping.name;
            if (name.rfind("/dev/shm/", 0) == 0) {
                memory.sharedMemory += mapping.rss;
                files[name] = std::max(files[name], mapping.rss);
            } else if (!name.empty() && name[0] == '/') {
                const bool library = name.find(".so") != std::string::npos;
                (library ? memory.libraries : memory.otherFiles) += mapping.rss;
                if (library)
                    memory.libraryFiles.insert(name);
                files[name] = std::max(files[name], mapping.rss);
            } else if (name == "[heap]") {
                memory.arenas += mapping.rss;
            } else if (!name.empty() || mapping.reserved) {
                memory.other += mapping.rss;
            } else if (i > 0 && mappings[i - 1].reserved && mappings[i - 1].end == mapping.start &&
                       mappings[i - 1].end - mappings[i - 1].start == 4096) {
                memory.stacks += mapping.rss;
            } else {
                // The heap this mapping ends in, when it ends in one: its end is that heap's end,
                // or a reserved rest follows up to it.
                const unsigned long heap = (mapping.end - 1) & ~(heapSize - 1);
                const bool restFollows = i + 1 < mappings.size() && mappings[i + 1].reserved && mappings[i + 1].start == mapping.end &&
                                         mappings[i + 1].end == heap + heapSize;
                const bool inHeap = heap >= mapping.start && (restFollows || mapping.end == heap + heapSize);
                const long heapPart =
                    inHeap ? static_cast<long>(static_cast<double>(mapping.rss) * static_cast<double>(mapping.end - heap) /
                                               static_cast<double>(mapping.end - mapping.start))
                           : 0;
                memory.arenas += heapPart;
                memory.blocks += mapping.rss - heapPart;
            }
        }
        std::string command = procText(folder + "/comm");
        while (!command.empty() && command.back() == '\n')
            command.pop_back();
        memory.once = memory.resident;
        group.add(memory);
        group.once += memory.resident - memory.libraries - memory.sharedMemory - memory.otherFiles;
        group.processes.emplace_back(command, std::move(memory));
    }
    for (const auto& file : files)
        group.once += file.second;
    return group;
}

std::string megabytes(long kb)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kb) / 1024.0);
    return text;
}

// Where the memory of a process lies, in MB.
std::string attributionOf(const Memory& memory)
{
    return "malloc arenas " + megabytes(memory.arenas) + ", blocks of a MiB and more " + megabytes(memory.blocks) + ", thread stacks " +
           megabytes(memory.stacks) + " (" + std::to_string(memory.threads) + " threads), libraries " + megabytes(memory.libraries) + " (" +
           std::to_string(memory.libraryFiles.size()) + " files, " + std::to_string(memory.plugins()) +
           " GStreamer plug-ins), shared memory " + megabytes(memory.sharedMemory) + ", other files " + megabytes(memory.otherFiles) +
           ", other " + megabytes(memory.other);
}

// Where the memory of each process of a group lies, or of the group as a whole.
std::string attribution(const Memory& memory, bool eachProcess)
{
    if (!eachProcess)
        return "resident " + megabytes(memory.resident) + " MB: " + attributionOf(memory);
    std::string text;
    for (const auto& process : memory.processes)
        text += "\n    " + process.first + ", resident " + megabytes(process.second.resident) + " MB: " + attributionOf(process.second);
    return text;
}

// The peaks of the memory of processes, sampled every 50 ms from construction until stop; the
// processes are listed again every 200 ms. The attribution is that of the sample with the
// highest once-counted figure.
class PeakSampler
{
public:
    explicit PeakSampler(std::function<std::vector<pid_t>()> processes)
        : sampler([this, processes] {
              std::unique_lock<std::mutex> lock(mutex);
              std::vector<pid_t> listed;
              int samples = 0;
              do {
                  if (samples++ % 4 == 0)
                      listed = processes();
                  lock.unlock();
                  Memory sample = memoryOf(listed);
                  lock.lock();
                  peakResident = std::max(peakResident, sample.resident);
                  peakProportional = std::max(peakProportional, sample.proportional);
                  if (sample.once > peak.once)
                      peak = std::move(sample);
              } while (!stopping.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopped; }));
          })
    {
    }
    ~PeakSampler() { stop(); }
    // The peak of the once-counted figure with its attribution, and the peaks of the summed
    // resident and proportional sizes.
    Memory stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        stopping.notify_all();
        if (sampler.joinable())
            sampler.join();
        Memory result = peak;
        result.resident = peakResident;
        result.proportional = peakProportional;
        return result;
    }

private:
    std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    Memory peak;
    long peakResident = 0;
    long peakProportional = 0;
    std::thread sampler;
};

struct Whole
{
    double wall = 0;
    double cpu = 0;
    Memory peak;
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
        result.peak = sampler.stop();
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
        result.peak = sampler.stop();
        return result;
    };
    // Closed transcoders go on the executor.
    Poco::Thread::sleep(2000);
    const Memory idle = memoryOf(serverProcesses());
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
    // The median of a peak figure, in MB, and the round whose once-counted peak is the median.
    const auto peakOf = [](const std::vector<Whole>& all, long Memory::*figure) {
        std::vector<double> values;
        for (const Whole& w : all)
            values.push_back(static_cast<double>(w.peak.*figure) / 1024.0);
        return median(values);
    };
    const auto medianRound = [](const std::vector<Whole>& all) {
        std::vector<const Whole*> sorted;
        for (const Whole& w : all)
            sorted.push_back(&w);
        std::sort(sorted.begin(), sorted.end(), [](const Whole* a, const Whole* b) { return a->peak.once < b->peak.once; });
        return *sorted[sorted.size() / 2];
    };
    std::printf("whole stream, every segment as soon as it comes (median of %d): wall %7.2f s   ffmpeg whole HLS stream: %7.2f s"
                "   ratio %.2f\n",
                rounds, wallOf(oursOne), wallOf(theirsOne), wallOf(oursOne) / wallOf(theirsOne));
    std::printf("whole stream, processor time of the server and Vorkast (median of %d): %7.2f s   ffmpeg: %7.2f s   ratio %.2f\n",
                rounds, cpuOf(oursOne), cpuOf(theirsOne), cpuOf(oursOne) / cpuOf(theirsOne));
    // Summed resident sizes count a page that two processes map in each: the shared-memory
    // segments between the server and Vorkast, the libraries that the three ffmpeg processes
    // share. Proportional sizes split such pages, also with processes outside the group (other
    // programs on the machine that use the same libraries). The once-counted figure counts every
    // page of a file that the group maps once, whichever process maps it.
    std::printf("three playbacks at once, peak memory of the server and Vorkast (median of %d): resident %7.1f MB, proportional %7.1f MB,"
                " pages of shared files counted once %7.1f MB   three ffmpeg processes: %7.1f MB, %7.1f MB, %7.1f MB   ratios %.2f, %.2f, %.2f\n",
                rounds, peakOf(oursThree, &Memory::resident), peakOf(oursThree, &Memory::proportional), peakOf(oursThree, &Memory::once),
                peakOf(theirsThree, &Memory::resident), peakOf(theirsThree, &Memory::proportional), peakOf(theirsThree, &Memory::once),
                peakOf(oursThree, &Memory::resident) / peakOf(theirsThree, &Memory::resident),
                peakOf(oursThree, &Memory::proportional) / peakOf(theirsThree, &Memory::proportional),
                peakOf(oursThree, &Memory::once) / peakOf(theirsThree, &Memory::once));
    std::printf("  at the peak of the median round:%s\n  three ffmpeg processes at theirs: %s\n", attribution(medianRound(oursThree).peak, true).c_str(),
                attribution(medianRound(theirsThree).peak, false).c_str());
    std::printf("  idle server and Vorkast before the rounds: resident %.1f MB, counted once %.1f MB:%s\n", static_cast<double>(idle.resident) / 1024.0,
                static_cast<double>(idle.once) / 1024.0, attribution(idle, true).c_str());
    std::printf("three playbacks at once, wall time (median of %d): %7.2f s, processor time %7.2f s   three ffmpeg processes: %7.2f s, "
                "%7.2f s\n",
                rounds, wallOf(oursThree), cpuOf(oursThree), wallOf(theirsThree), cpuOf(theirsThree));
    std::fflush(stdout);

    return 0;
}
