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
            if (pos != std::string::npos)
                length = std::stoul(lower.substr(pos + 17));
            if (data.size() >= headerEnd + 4 + length)
            {
                pending = data.substr(headerEnd + 4 + length);
                return data.substr(0, headerEnd + 4 + length);
            }
        }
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
    if (response.compare(0, 5, "HTTP/") != 0)
        return 0;
    const auto space = response.find(' ');
    return space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1);
}

bool hasHeader(const std::string& response, const std::string& name)
{
    const std::string lower = Poco::toLower(response.substr(0, response.find("\r\n\r\n")));
    return lower.find("\r\n" + Poco::toLower(name) + ":") != std::string::npos;
}

std::string runCurl(const std::string& arguments, int* exitCode)
{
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
