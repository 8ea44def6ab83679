#pragma once

#include "tests/Server/Core/State/StateLogSink.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ombrik::Talveen::ClientTesting {

using StateTesting::StateLogSink;

// Prepares the test program's private home (safe settings for every server started in it) and
// logs into StateLogSink; call first in every test.
void prepareHome();

// The logged lines of a category, for failure messages.
std::string logOf(const std::string& category);

// A plain TCP server on 127.0.0.1 that runs a script for each connection it accepts, one at a
// time, on a thread of its own.
class StandIn
{
public:
    // The script gets the connection and the request header (read up to its empty line).
    using Script = std::function<void(StandIn&, Poco::Net::StreamSocket&, const std::string& request)>;

    explicit StandIn(Script script, int port = 0);
    ~StandIn();

    int port() const { return listeningPort; }
    int connections() const { return accepted; }
    std::string lastRequest() const;
    // True once the stand-in is being stopped; scripts that hold a connection poll it.
    bool stopping() const { return stopRequested; }
    // Waits (polling stopping) for up to milliseconds.
    void hold(long milliseconds = 120000);
    // Keeps the connection until the peer closes it or the stand-in stops; what the peer sends
    // is dropped.
    void holdOpen(Poco::Net::StreamSocket& socket);
    // Sends everything, false once the peer has gone.
    static bool sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes);

private:
    void serve();

    Script script;
    Poco::Net::ServerSocket listener;
    int listeningPort = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> stopRequested{false};
    mutable std::mutex mutex;
    std::string request;
    std::thread thread;
};

// MyrtaskServerUI as a child process in the test program's home, its local server first
// trying localPort.
class ChildServer
{
public:
    explicit ChildServer(int localPort);
    ~ChildServer();

    // Ends the process with SIGTERM and waits; true when it exited normally.
    bool stop();
    std::string output() const;

    const int localPort;
    pid_t pid = -1;

private:
    std::string outputPath;
};

// A port that nothing listens on when asked, with the count after it free as well.
int freePortRange(int count);

// One zlib stream (level 9) whose every piece comes out sync-flushed, as the server writes it.
class Deflater
{
public:
    explicit Deflater(int level = 9);
    ~Deflater();
    std::string compress(const std::string& text);

private:
    struct Stream;
    Stream* stream;
};

// A chunk of the state feed: size in hex, CR LF, the bytes, CR LF.
std::string frame(const std::string& bytes, const std::string& extension = "");

// The reply header of the state feed.
std::string feedHeader(const std::string& encodingLine = "Content-Encoding: gzip\r\n");

} // namespace Ombrik::Talveen::ClientTesting
