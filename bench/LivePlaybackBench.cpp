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

#include "tests/Server/Core/Korvellink/KorvellinkTestClient.h"
#include "tests/support/Encodings.h"
#include "tests/support/ItemRequests.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Thread.h>

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <regex>
#include <signal.h>
#include <sys/resource.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kAuthenticationUrn = "urn:korvel-link:com.ombrik.v2.authentication";
const std::string kItemLoaderUrn = "urn:korvel-link:com.ombrik.v2.item-loader";
const std::string kPlaybackUrn = "urn:korvel-link:com.ombrik.v2.playback-service";

std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Ombrik::TestSupport::base64Of;
using Ombrik::TestSupport::hexOf;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

class Client
{
public:
    bool connect(int port, const std::string& clientId)
    {
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureStreamSocket secure(context);
        secure.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(10, 0));
        if (client.upgrade(secure, true).rfind("HTTP/1.1 101", 0) != 0)
            return false;
        client.sendHeader();
        client.sendHello(clientId);
        KorvellinkTestClient::Message hello;
        if (!client.receive(hello, 60000))
            return false;
        // The rounds outlast the server's 30 s of silence before it drops a client.
        pinger = std::thread([this] {
            std::unique_lock<std::mutex> lock(sending);
            while (!stopping.wait_for(lock, std::chrono::seconds(5), [this] { return stopped; }))
                client.sendPing();
        });
        return true;
    }
    ~Client()
    {
        {
            std::lock_guard<std::mutex> lock(sending);
            stopped = true;
        }
        stopping.notify_all();
        if (pinger.joinable())
            pinger.join();
    }

    // The bodies answering the request, up to the first that last accepts.
    std::vector<Json::Value> call(const std::string& urn, const Json::Value& body,
                                  const std::function<bool(const Json::Value&)>& last = [](const Json::Value&) { return true; })
    {
        KorvellinkTestClient::Message m;
        m.id = "bench-" + std::to_string(++counter);
        m.serviceUrn = urn;
        m.bodyText = Json::FastWriter().write(body);
        {
            std::lock_guard<std::mutex> lock(sending);
            client.send(m);
        }
        std::vector<Json::Value> found;
        KorvellinkTestClient::Message reply;
        while (client.receive(reply, 120000)) {
            if (reply.inReplyTo != m.id)
                continue;
            Json::Value parsed;
            Json::Reader().parse(reply.bodyText, parsed, false);
            found.push_back(parsed);
            if (last(parsed))
                break;
        }
        return found;
    }

    KorvellinkTestClient client;
    int counter = 0;
    std::mutex sending;
    std::condition_variable stopping;
    bool stopped = false;
    std::thread pinger;
};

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

// Runs ffmpeg making the HLS stream of file from offset with the encoder's settings for "2000"
// at 720p and "128"; in a child process, whose output goes to /dev/null.
[[noreturn]] void execFfmpegHls(const std::string& file, double offset, const std::string& playlist)
{
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string ss = std::to_string(offset);
    ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-ss", ss.c_str(), "-i", file.c_str(), "-c:v", "libx264", "-preset", "veryfast",
             "-threads", "4", "-s", "1280x720", "-g", "60", "-refs", "1", "-bf", "3", "-rc-lookahead", "10", "-crf", "12",
             "-maxrate", "2000k", "-bufsize", "4000k", "-x264-params", "b-pyramid=normal:trellis=0:cabac=1",
             "-force_key_frames", "expr:gte(t,n_forced*3)", "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "3",
             "-hls_list_size", "0", playlist.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// A fresh output folder for an ffmpeg run: the playlist of an earlier round would be found at once.
std::string freshFolder(const std::string& folder)
{
    if (Poco::File(folder).exists())
        Poco::File(folder).remove(true);
    Poco::File(folder).createDirectories();
    return folder;
}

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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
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

// The URLs (paths) of a playlist's lines that are not tags, and those in URI="..." attributes.
std::vector<std::string> playlistUris(const std::string& text)
{
    std::vector<std::string> uris;
    std::istringstream lines(text);
    std::string line;
    const std::regex attribute("URI=\"([^\"]+)\"");
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::smatch match;
        if (line.rfind("#EXT-X-MEDIA:", 0) == 0 && std::regex_search(line, match, attribute))
            uris.push_back(match[1].str());
        else if (!line.empty() && line[0] != '#')
            uris.push_back(line);
    }
    return uris;
}

// Fetches every segment of every media playlist of the master playlist (one thread per
// playlist, each segment as soon as the server has it, the connection kept); the number of
// segments fetched, -1 when one failed.
int fetchWholeStream(const std::string& origin, const std::string& master)
{
    if (master.empty())
        return -1;
    std::vector<std::vector<std::string>> playlists;
    // The server sends its playlists gzip-encoded.
    for (const std::string& media : playlistUris(output("curl -sk --compressed '" + origin + master + "'")))
        playlists.push_back(playlistUris(output("curl -sk --compressed '" + origin + media + "'")));
    std::vector<int> counts(playlists.size(), 0);
    std::vector<std::thread> fetchers;
    for (std::size_t i = 0; i < playlists.size(); ++i)
        fetchers.emplace_back([&, i] {
            std::string command = "curl -sk -w '%{http_code}\\n'";
            for (const std::string& segment : playlists[i])
                command += " -o /dev/null '" + origin + segment + "'";
            std::istringstream codes(output(command));
            std::string code;
            while (codes >> code)
                counts[i] = code == "200" && counts[i] >= 0 ? counts[i] + 1 : -1;
            if (counts[i] != static_cast<int>(playlists[i].size()))
                counts[i] = -1;
        });
    for (std::thread& fetcher : fetchers)
        fetcher.join();
    int total = 0;
    for (int count : counts)
        total = count < 0 || total < 0 ? -1 : total + count;
    return playlists.empty() ? -1 : total;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 && *argv[1] ? argv[1] : MYRTASK_SERVER_UI;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char pattern[] = "/tmp/live-playback-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string home = pattern;
    const std::string videos = home + "/Videos";
    const std::string data = home + "/.local/share/MyrtaskServer/";
    Poco::File(videos).createDirectories();
    Poco::File(data).createDirectories();
    const std::string film = videos + "/film.mp4";
    std::printf("making a 66 s 1080p H.264/AAC file...\n");
    std::fflush(stdout);
    if (std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=duration=66:size=1920x1080:rate=25 -f lavfi -i "
                     "sine=duration=66 -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -shortest '" +
                     film + "'")
                        .c_str()) != 0)
        return 1;

    unsigned char digest[SHA256_DIGEST_LENGTH];
    const std::string password = "bench";
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    const std::string storedHash = hexOf(digest, sizeof digest);
    int port = 0;
    {
        Poco::Net::ServerSocket probe(0);
        port = probe.address().port();
    }
    Poco::FileOutputStream(data + "Sharing.prefs")
        << R"("sharedFolders": [{"id": "bench", "displayName": "Bench", "bookmarkData": )"
        << R"({"__type__": "buffer", "mimeType": "", "value": ")" << base64Of(videos + "/;" + videos + "/")
        << R"("}}], "multiUserMode": false, "singleUserPassword": ")" << storedHash << "\"";
    Poco::FileOutputStream(data + "Application.prefs") << "\"UseCustomInitialPort\": true, \"InitialPort\": " << port
                                                       << ", \"ExternalAccess\": false, \"PortMapping\": false, "
                                                          "\"TrackerConfigurationHost\": \"127.0.0.1:1\"";
    const pid_t server = ::fork();
    if (server == 0) {
        const int log = ::open((home + "/server.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto finish = [&](int code) {
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        Poco::File(home).remove(true);
        return code;
    };
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    for (const Clock::time_point start = Clock::now(); output("curl -sk -o /dev/null -w '%{http_code}' " + origin + "/") != "200";) {
        if (seconds(start) > 60) {
            std::fprintf(stderr, "server did not answer\n%s\n", readFile(home + "/server.txt").c_str());
            return finish(1);
        }
        Poco::Thread::sleep(100);
    }

    // A client of its own id (a new playback of a client ends its earlier ones), logged in.
    const auto connected = [&](Client& client, const std::string& clientId) {
        if (!client.connect(port, clientId))
            return false;
        Json::Value request(Json::objectValue);
        request["type"] = "GET_SERVER_INFO";
        const std::string salt = client.call(kAuthenticationUrn, request).at(0)["passwordSalt"].asString();
        unsigned char key[32];
        PKCS5_PBKDF2_HMAC(storedHash.data(), static_cast<int>(storedHash.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10, EVP_sha256(),
                          sizeof key, key);
        request = Json::Value(Json::objectValue);
        request["type"] = "LOGIN";
        request["userName"] = "";
        request["password"] = hexOf(key, sizeof key);
        return client.call(kAuthenticationUrn, request).at(0)["type"].asString() == "LOGIN_SUCCESS";
    };
    Client client;
    if (!connected(client, "bench-client"))
        return finish(1);

    const auto isFinal = [](const Json::Value& body) { return body["final"].asBool(); };
    const auto child = [&](const std::string& id, const std::string& name) {
        const Json::Value load = Ombrik::TestSupport::loadChildrenRequest(id);
        Json::Value found;
        for (const Json::Value& body : client.call(kItemLoaderUrn, load, isFinal))
            for (const Json::Value& entry : body["children"])
                if (entry["properties"]["Name"].asString() == name)
                    found = entry;
        return found;
    };
    const Json::Value item = child(child("", "Bench")["itemId"].asString(), "film.mp4");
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
            return finish(1);
    }
    const auto serverProcesses = [&] { return withChildren(server); };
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

    return finish(0);
}
