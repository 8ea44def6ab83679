/*
 * Builds the HTTP session for the configured reachability service and reads a reply body up to a
 * size limit.
 */
#include "Server/Core/Network/ReachabilityService.h"

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/ExternalAddressResolver.h"
#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/URI.h>

OMBRIK_DEFINE_FILE_LOGGER("core.server")

namespace Ombrik::Talveen::Network {

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;
const char kRule[] = "======================================";

} // namespace

std::unique_ptr<Poco::Net::HTTPClientSession> ReachabilityService::openSession()
{
    const std::string host = Core::InfoUtil::instance().reachabilityServiceHost().c_str();
    const int port = ExternalAddressResolver::servicePort();
    OMBRIK_SLOG(Debug, "%s", kRule);
    OMBRIK_SLOG(Debug, "Attempting connection to:\n%s:%d", host.c_str(), port);
    OMBRIK_SLOG(Debug, "%s", kRule);
    Poco::URI uri;
    uri.setScheme("http");
    uri.setHost(host);
    uri.setPort(static_cast<unsigned short>(port));
    // Constructing the session does not connect yet; Poco does that when a request is sent.
    return std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
}

std::string ReachabilityService::readBody(std::istream& stream)
{
    std::string body;
    char chunk[4096];
    // A short last read fails the stream, but gcount still reports its bytes: 5000 bytes arrive as
    // 4096 and 904, and the next read gives 0. A longer body is cut at 64 KiB, which is 16 full
    // chunks.
    while (body.size() < kMaxBody && stream.read(chunk, sizeof(chunk)).gcount() > 0)
        body.append(chunk, static_cast<std::size_t>(stream.gcount()));
    if (body.size() > kMaxBody)
        body.resize(kMaxBody);
    return body;
}

} // namespace Ombrik::Talveen::Network
