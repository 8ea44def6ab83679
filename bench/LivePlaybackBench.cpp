// Live playback through the real server process, "2000" (720p at 2000 kbit/s) with 3 s
// segments, from a 1080p file: the time from INIT_PLAYBACK to the last byte of segment 0, and
// of segment 20 asked for first, beside "ffmpeg -ss <t> -i <file> ... -f hls -hls_time 3" with
// the encoder's settings (bitrate, 4 threads, key interval 60 and a key frame at each segment,
// one reference, 3 B-frames, look-ahead 10) until its first segment file is complete; medians
// of 5 interleaved rounds. Then requests per second for a finished segment with wrk (with a User-Agent)
// beside the same bytes from a plain Poco HTTPS server, in the same run.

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
#include <fstream>
#include <functional>
#include <regex>
#include <signal.h>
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
    bool connect(int port)
    {
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureStreamSocket secure(context);
        secure.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(10, 0));
        if (client.upgrade(secure, true).rfind("HTTP/1.1 101", 0) != 0)
            return false;
        client.sendHeader();
        client.sendHello("bench-client");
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

// Seconds until ffmpeg's HLS output at offset has its first segment complete (listed in the
// playlist), then ffmpeg is stopped. Key frames every 3 s, so that its segments are 3 s long.
double ffmpegFirstSegment(const std::string& file, double offset, const std::string& folder)
{
    const std::string out = folder + "/ff" + std::to_string(static_cast<int>(offset));
    // A fresh folder each round: the playlist of an earlier round would be found at once.
    if (Poco::File(out).exists())
        Poco::File(out).remove(true);
    Poco::File(out).createDirectories();
    const std::string playlist = out + "/out.m3u8";
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string ss = std::to_string(offset);
        ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-ss", ss.c_str(), "-i", file.c_str(), "-c:v", "libx264", "-preset",
                 "veryfast", "-threads", "4", "-s", "1280x720", "-b:v", "2000k", "-g", "60", "-refs", "1", "-bf", "3",
                 "-rc-lookahead", "10", "-force_key_frames", "expr:gte(t,n_forced*3)", "-c:a", "aac", "-b:a", "128k", "-f",
                 "hls", "-hls_time", "3", "-hls_list_size", "0", playlist.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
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

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 ? argv[1] : MYRTASK_SERVER_UI;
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

    Client client;
    if (!client.connect(port))
        return finish(1);
    Json::Value request(Json::objectValue);
    request["type"] = "GET_SERVER_INFO";
    const std::string salt = client.call(kAuthenticationUrn, request).at(0)["passwordSalt"].asString();
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(storedHash.data(), static_cast<int>(storedHash.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), 10, EVP_sha256(), sizeof key, key);
    request = Json::Value(Json::objectValue);
    request["type"] = "LOGIN";
    request["userName"] = "";
    request["password"] = hexOf(key, sizeof key);
    if (client.call(kAuthenticationUrn, request).at(0)["type"].asString() != "LOGIN_SUCCESS")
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

    // Seconds from INIT_PLAYBACK to the last byte of the segment, asked for first; the
    // segment's URL in url.
    const auto timeToSegment = [&](int index, std::string& url) {
        Json::Value init(Json::objectValue);
        init["type"] = "INIT_PLAYBACK";
        init["request"]["itemId"] = item["itemId"];
        init["request"]["videoStreamName"] = videoStream;
        init["request"]["audioStreamName"] = audioStream;
        init["request"]["videoProfiles"].append("2000");
        init["request"]["mainAudioProfiles"].append("128");
        const Clock::time_point start = Clock::now();
        const Json::Value reply = client.call(kPlaybackUrn, init).at(0);
        const std::string master = reply["response"]["playbackURL"].asString();
        if (master.empty()) {
            std::fprintf(stderr, "%s\n", reply.toStyledString().c_str());
            return -1.0;
        }
        url = origin + std::regex_replace(master.substr(0, master.rfind('/')), std::regex("/playlist/"), "/segment/") +
              "/mx0-pl0/segment" + std::to_string(index) + ".ts";
        const std::string size = output("curl -sk -o /dev/null -w '%{size_download}' '" + url + "'");
        const double elapsed = seconds(start);
        std::printf("  segment %2d: %s bytes\n", index, size.c_str());
        return elapsed;
    };

    std::string url0, url20;
    std::vector<double> ours0, ours20, theirs0, theirs60;
    for (int round = 0; round < 5; ++round) {
        ours0.push_back(timeToSegment(0, url0));
        theirs0.push_back(ffmpegFirstSegment(film, 0, home));
        ours20.push_back(timeToSegment(20, url20));
        theirs60.push_back(ffmpegFirstSegment(film, 60, home));
    }
    const double live0 = median(ours0), live20 = median(ours20), ff0 = median(theirs0), ff60 = median(theirs60);
    std::printf("INIT_PLAYBACK to last byte of segment 0 (median of 5):        %7.3f s   ffmpeg -ss 0 to first HLS segment:  %7.3f s   ratio %.2f\n",
                live0, ff0, live0 / ff0);
    std::printf("INIT_PLAYBACK to last byte of segment 20 first (median of 5): %7.3f s   ffmpeg -ss 60 to first HLS segment: %7.3f s   ratio %.2f\n",
                live20, ff60, live20 / ff60);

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
    return finish(0);
}
