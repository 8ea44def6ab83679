#pragma once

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
    bool waitForClose(int timeoutMs = 5000);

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
