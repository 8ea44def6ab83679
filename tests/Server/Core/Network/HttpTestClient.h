#pragma once

#include "tests/support/WaitFor.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <string>

namespace Ombrik::Talveen::Network::Testing {

// Raw-socket HTTP client for the server tests: sends bytes as given and reads what comes back.
class RawClient
{
public:
    RawClient(const std::string& host, int port);

    void send(const std::string& bytes);
    // Reads until one whole response (headers plus Content-Length body) has arrived, the peer
    // closed, or the time-out passed. Returns what arrived.
    std::string readResponse(int timeoutMs = 5000);
    // Reads until the peer closes; true when it closed within the time-out.
    bool waitForClose(int timeoutMs = Ombrik::TestSupport::kEventWaitMilliseconds);

    Poco::Net::StreamSocket socket;

private:
    std::string pending;
};

// Status code of a raw response, 0 when none.
int statusOf(const std::string& response);
bool hasHeader(const std::string& response, const std::string& name);

// Runs curl with the given arguments; returns its standard output (exit code in *exitCode).
std::string runCurl(const std::string& arguments, int* exitCode = nullptr);

// Whether ::1 can be bound on this machine.
bool hasIPv6Loopback();

} // namespace Ombrik::Talveen::Network::Testing

#include "Server/Core/Network/HTTPServer.h"

#include <Poco/Net/Context.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <memory>
#include <vector>

namespace Ombrik::Talveen::Network::Testing {

// A self-signed certificate and unencrypted key made by the openssl command in a temporary folder.
struct TestCertificate
{
    TestCertificate();
    // A server context over the certificate and key, with no client verification.
    Poco::Net::Context::Ptr serverContext() const;
    std::string folder;
    std::string certificate;
    std::string key;
    bool made = false;
};

// An HTTPServer on an ephemeral port (dual-stack when ::1 works), plain or over a TLS context.
class TestServer
{
public:
    TestServer(const Poco::SharedPtr<HTTPRequestHandlerFactory>& factory, Poco::Net::Context::Ptr tls = nullptr,
               int poolCapacity = 4);
    ~TestServer();

    std::string url(const std::string& host, const std::string& path) const;
    std::vector<std::string> hosts() const;
    void onError() { ++errors; }

    int port = 0;
    bool ipv6 = false;
    std::atomic<int> errors{0};
    std::unique_ptr<Poco::ThreadPool> pool;
    Poco::Net::ServerSocket listening;
    std::unique_ptr<HTTPServer> server;

private:
    bool secure = false;
};

} // namespace Ombrik::Talveen::Network::Testing

#include "tests/support/Logging/CapturingSink.h"

namespace Ombrik::Talveen::Network::Testing {

using TestSupport::CapturingSink;

} // namespace Ombrik::Talveen::Network::Testing
