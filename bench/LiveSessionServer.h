#pragma once

#include "tests/Server/Core/Korvellink/KorvellinkTestClient.h"

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// What the live-session benchmarks share: the real server process on a home folder of its own,
// logged-in session clients, the whole stream fetched as a player does, and ffmpeg making the
// same HLS stream with the live encoder's settings.
namespace Ombrik::Bench {

using Clock = std::chrono::steady_clock;

inline const std::string kAuthenticationUrn = "urn:korvel-link:com.ombrik.v2.authentication";
inline const std::string kItemLoaderUrn = "urn:korvel-link:com.ombrik.v2.item-loader";
inline const std::string kPlaybackUrn = "urn:korvel-link:com.ombrik.v2.playback-service";

// The standard output of a shell command.
std::string output(const std::string& command);
std::string readFile(const std::string& path);
double seconds(Clock::time_point since);
double median(std::vector<double> values);

// A session-protocol client over TLS.
class Client
{
public:
    bool connect(int port, const std::string& clientId);
    ~Client();

    // The bodies answering the request, up to the first that last accepts.
    std::vector<Json::Value> call(const std::string& urn, const Json::Value& body,
                                  const std::function<bool(const Json::Value&)>& last = [](const Json::Value&) { return true; });

    KorvellinkTestClient client;
    int counter = 0;
    std::mutex sending;
    std::condition_variable stopping;
    bool stopped = false;
    std::thread pinger;
};

// The server program sharing the folder "Videos" of a new home folder as "Bench", with one
// password, on a free port of 127.0.0.1, without port mapping or external access; stopped
// (SIGTERM) and its home removed when destroyed.
class BenchServer
{
public:
    // Makes the home folder, named after prefix; the caller puts files into videos() before start().
    BenchServer(const std::string& program, const std::string& prefix);
    ~BenchServer();

    const std::string& home() const { return homeFolder; }
    std::string videos() const { return homeFolder + "/Videos"; }
    // "https://127.0.0.1:<port>".
    std::string origin() const;
    pid_t processId() const { return server; }

    // Starts the server and waits up to 60 s for it to answer; its output goes to home()/server.txt.
    bool start();
    // Connects a client of its own id (a new playback of a client ends its earlier ones) and logs in.
    bool logIn(Client& client, const std::string& clientId);
    // The file of that name in the share, with its media information.
    Json::Value sharedFile(Client& client, const std::string& name);

private:
    std::string program;
    std::string homeFolder;
    std::string storedHash;
    int port = 0;
    pid_t server = -1;
};

// Runs ffmpeg making the HLS stream of file from offset with the encoder's settings for "2000"
// at 720p and "128", through the video filter when one is given; in a child process, whose
// output goes to /dev/null.
[[noreturn]] void execFfmpegHls(const std::string& file, double offset, const std::string& playlist,
                                const std::string& videoFilter = "");

// A fresh output folder for an ffmpeg run: the playlist of an earlier round would be found at once.
std::string freshFolder(const std::string& folder);

// The URLs (paths) of a playlist's lines that are not tags, and those in URI="..." attributes.
std::vector<std::string> playlistUris(const std::string& text);

// Fetches every segment of every media playlist of the master playlist (one thread per
// playlist, each segment as soon as the server has it, the connection kept); the number of
// segments fetched, -1 when one failed.
int fetchWholeStream(const std::string& origin, const std::string& master);

} // namespace Ombrik::Bench
