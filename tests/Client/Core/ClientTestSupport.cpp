/*
 * Gives the client tests a private home, scripted TCP peers, a real server process and the byte
 * framing of the state feed. A test prepares the home first, then starts a StandIn, whose thread
 * accepts a connection, reads the request and hands the socket to the script, or a ChildServer,
 * which forks the real program into the same home. Scripts build their replies from feedHeader,
 * Deflater and frame and write them with sendAll. The test thread and the serving thread share a
 * stop flag; the waiting loops poll it so that the StandIn destructor can join.
 */
#include "ClientTestSupport.h"

#include "tests/support/ProcessHome.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <zlib.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Ombrik::Talveen::ClientTesting {

void prepareHome()
{
    // The function-local static runs the lambda once per process, so the port written to the
    // preferences stays the same for all tests of one program.
    static const bool prepared = [] {
        const std::string home = TestSupport::processHome();
        const std::string data = home + "/.local/share/MyrtaskServer";
        Poco::File(data).createDirectories();
        // Remote access stays off and every service host is this machine.
        Poco::FileOutputStream(data + "/Application.prefs")
            << "\"UseCustomInitialPort\": true, \"InitialPort\": " << freePortRange(1)
            << ", \"PortMapping\": false, \"ExternalAccess\": false, \"TrackerConfigurationHost\": \"127.0.0.1:1\", "
               "\"ReachabilityServiceHost\": \"127.0.0.1\"";
        ::mkdir((home + "/runtime").c_str(), 0700);
        // With SIGPIPE ignored, writing to a peer that has closed gives an error, which sendAll
        // turns into false, instead of ending the test program.
        std::signal(SIGPIPE, SIG_IGN);
        StateLogSink::instance();
        return true;
    }();
    (void)prepared;
}

std::string logOf(const std::string& category)
{
    std::string text;
    for (const auto& line : StateLogSink::instance().lines())
        if (line.category == category)
            text += line.text + "\n";
    return text;
}

StandIn::StandIn(Script script, int port) : script(std::move(script))
{
    // Port 0 lets the system choose. The bound port is read back before the thread starts, so
    // port() holds once the constructor has returned.
    listener.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), true);
    listener.listen(16);
    listeningPort = listener.address().port();
    thread = std::thread([this] { serve(); });
}

StandIn::~StandIn()
{
    // The flag must be set before the join, or serve() would go on polling. The listener is closed
    // last because the thread uses it until it ends.
    stopRequested = true;
    thread.join();
    listener.close();
}

std::string StandIn::lastRequest() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return request;
}

void StandIn::hold(long milliseconds)
{
    // Poco timestamps count microseconds, hence the factor: hold(100) waits until 100000 have
    // passed.
    for (const Poco::Timestamp start; !stopRequested && start.elapsed() < milliseconds * 1000;)
        Poco::Thread::sleep(5);
}

void StandIn::holdOpen(Poco::Net::StreamSocket& socket)
{
    char buffer[4096];
    try
    {
        while (!stopRequested)
        {
            // Polling in slices of 20 ms lets a silent peer's connection end soon after the stop
            // is requested.
            if (!socket.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ))
                continue;
            if (socket.receiveBytes(buffer, sizeof buffer) <= 0)
                return;
        }
    }
    catch (const Poco::Exception&)
    {
    }
}

bool StandIn::sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes)
{
    try
    {
        std::size_t sent = 0;
        while (sent < bytes.size())
        {
            // sendBytes may take a part of the data, so the offset moves by what it reports. The
            // cap of 65536 also keeps the length within an int.
            const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 65536)));
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void StandIn::serve()
{
    while (!stopRequested)
    {
        if (!listener.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ))
            continue;
        Poco::Net::StreamSocket connection;
        try
        {
            connection = listener.acceptConnection();
        }
        catch (const Poco::Exception&)
        {
            continue;
        }
        // Counted before the request is read: a test that waits for connections() may still see
        // the previous lastRequest().
        ++accepted;
        std::string head;
        try
        {
            connection.setReceiveTimeout(Poco::Timespan(2, 0));
            char byte;
            // Reading byte by byte stops exactly after the empty line, so the body is still in the
            // socket for the loop below. A header without an end stops at 65536 bytes.
            while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos &&
                   connection.receiveBytes(&byte, 1) == 1)
                head.push_back(byte);
            // A body announced by Content-Length follows the header.
            const auto at = head.find("Content-Length: ");
            if (at != std::string::npos)
            {
                std::size_t length = std::stoul(head.substr(at + 16));
                std::string body(length, '\0');
                std::size_t got = 0;
                while (got < length)
                {
                    const int n = connection.receiveBytes(body.data() + got, static_cast<int>(length - got));
                    if (n <= 0)
                        break;
                    got += static_cast<std::size_t>(n);
                }
                head += body.substr(0, got);
            }
        }
        catch (const Poco::Exception&)
        {
        }
        {
            // Stored before the script answers, so a caller that has its reply finds the matching
            // request in lastRequest().
            std::lock_guard<std::mutex> lock(mutex);
            request = head;
        }
        try
        {
            script(*this, connection, head);
        }
        catch (const Poco::Exception&)
        {
        }
        try
        {
            connection.close();
        }
        catch (const Poco::Exception&)
        {
        }
    }
}

ChildServer::ChildServer(int localPort) : localPort(localPort)
{
    const std::string home = TestSupport::processHome();
    outputPath = home + "/child-output-" + std::to_string(localPort) + "-" + std::to_string(Poco::Timestamp().epochMicroseconds()) + ".txt";
    const std::string runtime = home + "/runtime";
    pid = ::fork();
    if (pid == 0)
    {
        // From here to execl this is the child: its output and errors go to the file that output()
        // reads. Exit status 127 marks a program that could not be started.
        const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("MYRTASK_LOCAL_PORT", std::to_string(localPort).c_str(), 1);
        ::execl(MYRTASK_SERVER_UI, MYRTASK_SERVER_UI, static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

ChildServer::~ChildServer()
{
    if (pid > 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

bool ChildServer::stop()
{
    if (pid <= 0)
        return false;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Waits at most 120 s. After a timeout pid is kept, so the destructor still kills and reaps
    // the process.
    for (const Poco::Timestamp start; start.elapsed() < 120000000LL;)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            // The process is reaped now and its number may be used again, so the destructor must
            // not signal it.
            pid = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        Poco::Thread::sleep(20);
    }
    return false;
}

std::string ChildServer::output() const
{
    std::ifstream stream(outputPath);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

int freePortRange(int count)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        // The probe keeps the first port bound while its followers are tried. They are released on
        // return, so another program could still take one before the caller does.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        const int first = probe.address().port();
        // With a count of 11, a first port of 65530 gives 65541 and another attempt.
        if (first + count > 65535)
            continue;
        bool free = true;
        for (int port = first + 1; port < first + count && free; ++port)
        {
            try
            {
                Poco::Net::ServerSocket other(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
            }
            catch (const Poco::Exception&)
            {
                free = false;
            }
        }
        if (free)
            return first;
    }
    return 0;
}

struct Deflater::Stream
{
    z_stream z{};
};

Deflater::Deflater(int level) : stream(new Stream)
{
    // 15 window bits give the zlib wrapper, not the gzip one.
    deflateInit2(&stream->z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
}

Deflater::~Deflater()
{
    deflateEnd(&stream->z);
    delete stream;
}

std::string Deflater::compress(const std::string& text)
{
    std::string out;
    stream->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream->z.avail_in = static_cast<uInt>(text.size());
    char buffer[65536];
    // A full output buffer means more may be pending, so deflate runs again. The stream lives on
    // between calls: later pieces refer back to earlier ones and must be inflated in order.
    do
    {
        stream->z.next_out = reinterpret_cast<Bytef*>(buffer);
        stream->z.avail_out = sizeof buffer;
        deflate(&stream->z, Z_SYNC_FLUSH);
        out.append(buffer, sizeof buffer - stream->z.avail_out);
    } while (stream->z.avail_out == 0);
    return out;
}

std::string frame(const std::string& bytes, const std::string& extension)
{
    char size[32];
    // 26 bytes with the extension ";name=value" begin with "1A;name=value".
    std::snprintf(size, sizeof size, "%zX", bytes.size());
    return size + extension + "\r\n" + bytes + "\r\n";
}

std::string feedHeader(const std::string& encodingLine)
{
    // encodingLine brings its own CR LF; an empty one leaves the header out.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + encodingLine + "Transfer-Encoding: chunked\r\n\r\n";
}

} // namespace Ombrik::Talveen::ClientTesting
