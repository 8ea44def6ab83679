/*
 * Gives the server tests both ends of a connection. A raw socket client sends exact bytes and cuts
 * single responses out of the stream, while curl is run through the shell for complete requests,
 * and small helpers pick status and headers out of the raw text. On the server side a throwaway
 * certificate is made by the openssl command, and a server binds a free port with or without TLS
 * and starts in its constructor. URLs are built from the port found there.
 */
#include "HttpTestClient.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace Ombrik::Talveen::Network::Testing {

RawClient::RawClient(const std::string& host, int port)
{
    socket.connect(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)), Poco::Timespan(5, 0));
}

void RawClient::send(const std::string& bytes)
{
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
}

std::string RawClient::readResponse(int timeoutMs)
{
    Poco::Timestamp start;
    // Bytes that arrived behind the previous response come first, so several responses sent
    // together are returned one per call.
    std::string data = pending;
    pending.clear();
    char buffer[4096];
    for (;;)
    {
        const auto headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos)
        {
            std::size_t length = 0;
            const std::string lower = Poco::toLower(data.substr(0, headerEnd));
            const auto pos = lower.find("\r\ncontent-length:");
            // The searched text is 17 characters long, so the number starts there; stoul skips the
            // space before it.
            if (pos != std::string::npos)
                length = std::stoul(lower.substr(pos + 17));
            // A header end at 40 and a length of 5 need 40 + 4 + 5 = 49 bytes. With no
            // Content-Length the length stays 0 and the response ends at its blank line.
            if (data.size() >= headerEnd + 4 + length)
            {
                pending = data.substr(headerEnd + 4 + length);
                return data.substr(0, headerEnd + 4 + length);
            }
        }
        // The limit covers the whole call, not each read: milliseconds become microseconds, less
        // the time already spent.
        const Poco::Timestamp::TimeDiff left = static_cast<Poco::Timestamp::TimeDiff>(timeoutMs) * 1000 - start.elapsed();
        if (left <= 0 || !socket.poll(Poco::Timespan(left), Poco::Net::Socket::SELECT_READ))
            return data;
        int n = 0;
        try
        {
            n = socket.receiveBytes(buffer, sizeof buffer);
        }
        catch (const Poco::Net::NetException&)
        {
            return data;
        }
        if (n <= 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

bool RawClient::waitForClose(int timeoutMs)
{
    Poco::Timestamp start;
    char buffer[4096];
    for (;;)
    {
        const Poco::Timestamp::TimeDiff left = static_cast<Poco::Timestamp::TimeDiff>(timeoutMs) * 1000 - start.elapsed();
        if (left <= 0 || !socket.poll(Poco::Timespan(left), Poco::Net::Socket::SELECT_READ))
            return false;
        try
        {
            if (socket.receiveBytes(buffer, sizeof buffer) <= 0)
                return true;
        }
        catch (const Poco::Net::NetException&)
        {
            return true;
        }
    }
}

int statusOf(const std::string& response)
{
    // A curl error text or an empty response fails this check and gives 0; "HTTP/1.1 200 OK" gives
    // 200.
    if (response.compare(0, 5, "HTTP/") != 0)
        return 0;
    const auto space = response.find(' ');
    return space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1);
}

bool hasHeader(const std::string& response, const std::string& name)
{
    const std::string lower = Poco::toLower(response.substr(0, response.find("\r\n\r\n")));
    // The leading line break and the colon tie the match to a whole header name: "Length" is not
    // found in "Content-Length: 5".
    return lower.find("\r\n" + Poco::toLower(name) + ":") != std::string::npos;
}

std::string runCurl(const std::string& arguments, int* exitCode)
{
    // The shell parses this line, so callers quote their paths and URLs. Error messages of curl
    // join the output through 2>&1.
    const std::string command = "curl --silent --show-error --max-time 10 " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
    {
        if (exitCode)
            *exitCode = -1;
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // Appending by count keeps zero bytes, which compressed bodies can hold.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

bool hasIPv6Loopback()
{
    try
    {
        Poco::Net::ServerSocket probe;
        probe.bind6(Poco::Net::SocketAddress("::1", 0), false, false, true);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace Ombrik::Talveen::Network::Testing

#include <Poco/File.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Path.h>

namespace Ombrik::Talveen::Network::Testing {

TestCertificate::TestCertificate()
{
    folder = Poco::TemporaryFile::tempName();
    Poco::File(folder).createDirectories();
    Poco::TemporaryFile::registerForDeletion(folder);
    certificate = folder + "/cert.pem";
    key = folder + "/key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                                key + "' -out '" + certificate + "' >/dev/null 2>&1";
    made = std::system(command.c_str()) == 0 && Poco::File(certificate).exists();
}

Poco::Net::Context::Ptr TestCertificate::serverContext() const
{
    return new Poco::Net::Context(Poco::Net::Context::SERVER_USE, key, certificate, "", Poco::Net::Context::VERIFY_NONE);
}

TestServer::TestServer(const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory, Poco::Net::Context::Ptr tls,
                       int poolCapacity)
    : ipv6(hasIPv6Loopback()), pool(std::make_unique<Poco::ThreadPool>(1, poolCapacity, 60)), secure(!tls.isNull())
{
    // This comes before the bind, as it replaces the whole socket and would drop a port already
    // bound.
    if (secure)
        listening = Poco::Net::SecureServerSocket(tls);
    // Binding :: with the IPv6-only flag off also takes IPv4 callers. Port 0 lets the system
    // choose, so the real port is read back after the bind.
    if (ipv6)
        listening.bind6(Poco::Net::SocketAddress("::", 0), true, false, false);
    else
        listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    listening.listen(64);
    port = listening.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setTimeout(Poco::Timespan(3, 0));
    params->setKeepAliveTimeout(Poco::Timespan(0, 300000));
    server = std::make_unique<HTTPServer>(
        factory, *pool, listening, params,
        TCPServer::ErrorCallback(this, &TestServer::onError, Foundation::DoNothingOwnershipPolicy<TestServer>(),
                                 Foundation::DoNothingOwnershipPolicy<TestServer>()));
    server->start();
}

TestServer::~TestServer()
{
    // The server works on the pool's threads, so it is stopped and destroyed before the pool is
    // joined.
    server->stopAll(true);
    server.reset();
    pool->joinAll();
}

std::string TestServer::url(const std::string& host, const std::string& path) const
{
    // An IPv6 address needs brackets to keep its colons apart from the port: ::1 becomes [::1].
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(secure ? "https" : "http") + "://" + shown + ":" + std::to_string(port) + path;
}

std::vector<std::string> TestServer::hosts() const
{
    if (ipv6)
        return {"127.0.0.1", "::1"};
    return {"127.0.0.1"};
}

} // namespace Ombrik::Talveen::Network::Testing
