/*
 * Sets up a throwaway server process and drives it both through session messages and through curl.
 * A BenchServer is constructed, given files, started and only then logged into: start() picks the
 * port and writes the password hash that origin() and logIn() rely on. Client::connect() leaves a
 * ping thread running beside call(), and the two share the socket under one mutex. The playlist
 * functions work on text that curl returns, while execFfmpegHls() replaces the calling process, so
 * it belongs in a forked child.
 */
#include "bench/LiveSessionServer.h"

#include "tests/support/Encodings.h"
#include "tests/support/ItemRequests.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Thread.h>

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace Ombrik::Bench {

using TestSupport::base64Of;
using TestSupport::hexOf;

// The exit status is dropped and a failed popen gives an empty string, so callers can judge a
// command only by its text, as start() does with the HTTP code.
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

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double median(std::vector<double> values)
{
    // Sorts the by-value copy, so the caller's order survives. An even count gives the upper
    // middle value: for 1, 2, 3, 4 index 2 is taken, which is 3. No values give -1.
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

bool Client::connect(int port, const std::string& clientId)
{
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::SecureStreamSocket secure(context);
    secure.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(10, 0));
    // rfind from position 0 can match only at the start, so this is a prefix test for the
    // switching-protocols status.
    if (client.upgrade(secure, true).rfind("HTTP/1.1 101", 0) != 0)
        return false;
    client.sendHeader();
    client.sendHello(clientId);
    KorvellinkTestClient::Message hello;
    // The first message after the hello is taken here and dropped, before the ping thread starts
    // and before call() looks for replies.
    if (!client.receive(hello, 60000))
        return false;
    // The rounds outlast the server's 30 s of silence before it drops a client.
    pinger = std::thread([this] {
        // wait_for gives the mutex up only while it sleeps, so a ping goes out with the lock held
        // and cannot interleave with a send in call(). A timeout yields false and sends a ping; a
        // true predicate ends the loop, even if stopped was set before the first wait.
        std::unique_lock<std::mutex> lock(sending);
        while (!stopping.wait_for(lock, std::chrono::seconds(5), [this] { return stopped; }))
            client.sendPing();
    });
    return true;
}

Client::~Client()
{
    {
        // Setting the flag under the mutex keeps the ping thread from missing the notification
        // between testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(sending);
        stopped = true;
    }
    stopping.notify_all();
    // The thread exists only after a successful connect(). Once started it must be joined, since
    // destroying a joinable std::thread terminates the program.
    if (pinger.joinable())
        pinger.join();
}

std::vector<Json::Value> Client::call(const std::string& urn, const Json::Value& body,
                                      const std::function<bool(const Json::Value&)>& last)
{
    KorvellinkTestClient::Message m;
    m.id = "bench-" + std::to_string(++counter);
    m.serviceUrn = urn;
    m.bodyText = Json::FastWriter().write(body);
    {
        // Held for the send alone, so pings continue while the replies are awaited below.
        std::lock_guard<std::mutex> lock(sending);
        client.send(m);
    }
    std::vector<Json::Value> found;
    KorvellinkTestClient::Message reply;
    // The limit applies to each message, not to the whole call. When receiving fails, the bodies
    // found so far are returned, possibly none.
    while (client.receive(reply, 120000)) {
        // Messages answering other requests are discarded, not queued, so calls on one client must
        // not overlap.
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

BenchServer::BenchServer(const std::string& program, const std::string& prefix) : program(program)
{
    // mkdtemp needs the six X at the end and overwrites them in place, so the string holds the
    // real folder name afterwards.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("no temporary folder");
    homeFolder = pattern;
    Poco::File(videos()).createDirectories();
}

BenchServer::~BenchServer()
{
    // The id stays -1 until start() forks, and kill(-1) would signal every process this user may
    // signal. Waiting for the exit comes before the folder is removed, so the server is no longer
    // using it.
    if (server > 0) {
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
    }
    Poco::File(homeFolder).remove(true);
}

std::string BenchServer::origin() const
{
    return "https://127.0.0.1:" + std::to_string(port);
}

bool BenchServer::start()
{
    const std::string data = homeFolder + "/.local/share/MyrtaskServer/";
    Poco::File(data).createDirectories();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const std::string password = "bench";
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    storedHash = hexOf(digest, sizeof digest);
    {
        // Binding to port 0 lets the kernel choose an unused port. The block closes the probe so
        // that the server can bind the same number.
        Poco::Net::ServerSocket probe(0);
        port = probe.address().port();
    }
    // Both preference streams are temporaries, closed at the end of their statement, so the files
    // are complete before the fork. The bookmark value is the folder path twice, joined by a
    // semicolon, in base64.
    Poco::FileOutputStream(data + "Sharing.prefs")
        << R"("sharedFolders": [{"id": "bench", "displayName": "Bench", "bookmarkData": )"
        << R"({"__type__": "buffer", "mimeType": "", "value": ")" << base64Of(videos() + "/;" + videos() + "/")
        << R"("}}], "multiUserMode": false, "singleUserPassword": ")" << storedHash << "\"";
    Poco::FileOutputStream(data + "Application.prefs") << "\"UseCustomInitialPort\": true, \"InitialPort\": " << port
                                                       << ", \"ExternalAccess\": false, \"PortMapping\": false, "
                                                          "\"TrackerConfigurationHost\": \"127.0.0.1:1\"";
    server = ::fork();
    // With XDG_DATA_HOME unset, the data folder defaults to .local/share under the new HOME, where
    // the preferences were written. If exec fails, _exit ends the child without running the
    // parent's exit handlers, and the parent notices only through the timeout below.
    if (server == 0) {
        const int log = ::open((homeFolder + "/server.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::setenv("HOME", homeFolder.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", homeFolder.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // curl prints just the status code here, 000 while nothing accepts the connection, so polling
    // goes on until the root page gives 200.
    for (const Clock::time_point start = Clock::now(); output("curl -sk -o /dev/null -w '%{http_code}' " + origin() + "/") != "200";) {
        if (seconds(start) > 60) {
            std::fprintf(stderr, "server did not answer\n%s\n", readFile(homeFolder + "/server.txt").c_str());
            return false;
        }
        Poco::Thread::sleep(100);
    }
    return true;
}

bool BenchServer::logIn(Client& client, const std::string& clientId)
{
    if (!client.connect(port, clientId))
        return false;
    Json::Value request(Json::objectValue);
    request["type"] = "GET_SERVER_INFO";
    // at(0) throws std::out_of_range when no reply came, so a silent server ends in an exception,
    // not in false.
    const std::string salt = client.call(kAuthenticationUrn, request).at(0)["passwordSalt"].asString();
    unsigned char key[32];
    // The PBKDF2 input is the hex text of the stored hash, not the password or the raw digest. The
    // 10 iterations and 32-byte length must agree with the server's own computation.
    PKCS5_PBKDF2_HMAC(storedHash.data(), static_cast<int>(storedHash.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), 10, EVP_sha256(), sizeof key, key);
    request = Json::Value(Json::objectValue);
    request["type"] = "LOGIN";
    request["userName"] = "";
    request["password"] = hexOf(key, sizeof key);
    return client.call(kAuthenticationUrn, request).at(0)["type"].asString() == "LOGIN_SUCCESS";
}

Json::Value BenchServer::sharedFile(Client& client, const std::string& name)
{
    // Children may come in several bodies; the one marked final ends the call. The lookup below
    // goes through all of them, keeps the last entry whose name matches, and returns a null value
    // when there is none.
    const auto isFinal = [](const Json::Value& body) { return body["final"].asBool(); };
    const auto child = [&](const std::string& id, const std::string& childName) {
        Json::Value found;
        for (const Json::Value& body : client.call(kItemLoaderUrn, TestSupport::loadChildrenRequest(id), isFinal))
            for (const Json::Value& entry : body["children"])
                if (entry["properties"]["Name"].asString() == childName)
                    found = entry;
        return found;
    };
    // Two lookups: the inner one finds the share by the display name start() wrote, the outer one
    // searches for the file under that share's itemId.
    return child(child("", "Bench")["itemId"].asString(), name);
}

void execFfmpegHls(const std::string& file, double offset, const std::string& playlist, const std::string& videoFilter)
{
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Four decoding threads, as the server's transcoders have.
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-threads", "4", "-ss", std::to_string(offset), "-i", file};
    if (!videoFilter.empty())
        arguments.insert(arguments.end(), {"-vf", videoFilter});
    // The forced key frames fall at 0, 3, 6 s and so on, which lets the muxer cut at its 3 s
    // segment length. List size 0 keeps every segment in the playlist. The output path must stay
    // last, as the options before it apply to it.
    arguments.insert(arguments.end(),
                     {"-c:v", "libx264", "-preset", "veryfast", "-threads", "4", "-s", "1280x720", "-g", "60", "-refs", "1", "-bf", "3",
                      "-rc-lookahead", "10", "-crf", "12", "-maxrate", "2000k", "-bufsize", "4000k", "-x264-params",
                      "b-pyramid=normal:trellis=0:cabac=1", "-force_key_frames", "expr:gte(t,n_forced*3)", "-c:a", "aac", "-b:a",
                      "128k", "-f", "hls", "-hls_time", "3", "-hls_list_size", "0", playlist});
    // These pointers refer into the strings of arguments, so they are collected only after the
    // last insertion, which could have moved the strings. execvp needs the closing null.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execvp("ffmpeg", argv.data());
    ::_exit(127);
}

std::string freshFolder(const std::string& folder)
{
    // Poco's remove throws for a path that does not exist, hence the check.
    if (Poco::File(folder).exists())
        Poco::File(folder).remove(true);
    Poco::File(folder).createDirectories();
    return folder;
}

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
        // Only this tag's URI counts: #EXT-X-MEDIA:TYPE=AUDIO,URI="a.m3u8" gives a.m3u8, while the
        // colon keeps #EXT-X-MEDIA-SEQUENCE:0 out. URIs in other tags are ignored.
        if (line.rfind("#EXT-X-MEDIA:", 0) == 0 && std::regex_search(line, match, attribute))
            uris.push_back(match[1].str());
        else if (!line.empty() && line[0] != '#')
            uris.push_back(line);
    }
    return uris;
}

int fetchWholeStream(const std::string& origin, const std::string& master)
{
    if (master.empty())
        return -1;
    std::vector<std::vector<std::string>> playlists;
    // The server sends its playlists gzip-encoded.
    for (const std::string& media : playlistUris(output("curl -sk --compressed '" + origin + master + "'")))
        playlists.push_back(playlistUris(output("curl -sk --compressed '" + origin + media + "'")));
    // Sized before the threads start and not resized after, so each thread writes its own element
    // without a lock.
    std::vector<int> counts(playlists.size(), 0);
    std::vector<std::thread> fetchers;
    for (std::size_t i = 0; i < playlists.size(); ++i)
        fetchers.emplace_back([&, i] {
            // One curl process takes all segments of a playlist, which is what lets it reuse the
            // connection. Each URL needs its own -o, and -w prints one code per transfer.
            std::string command = "curl -sk -w '%{http_code}\\n'";
            for (const std::string& segment : playlists[i])
                command += " -o /dev/null '" + origin + segment + "'";
            std::istringstream codes(output(command));
            std::string code;
            // A failure sticks: codes 200, 200, 404, 200 take the count through 1, 2, -1, -1. The
            // comparison after the loop also catches curl reporting fewer codes than there are
            // segments.
            while (codes >> code)
                counts[i] = code == "200" && counts[i] >= 0 ? counts[i] + 1 : -1;
            if (counts[i] != static_cast<int>(playlists[i].size()))
                counts[i] = -1;
        });
    for (std::thread& fetcher : fetchers)
        fetcher.join();
    int total = 0;
    // One failed playlist spoils the sum: counts 12, -1, 12 give 12, -1, -1. A master playlist
    // that yielded no media playlists also returns -1, not 0.
    for (int count : counts)
        total = count < 0 || total < 0 ? -1 : total + count;
    return playlists.empty() ? -1 : total;
}

} // namespace Ombrik::Bench
