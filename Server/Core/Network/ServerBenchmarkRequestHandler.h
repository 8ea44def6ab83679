#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Network {

// "/benchmark": latency ("type=latency&timeStamp=..&id=..") and throughput
// ("type=throughput&dataLength=..&blockSize=..&id=..") tests. Each request registers its
// connection's socket under the client's id; a later request with the same id closes it.
// The registry forgets a socket once its connection has ended, and past
// kMaxRegisteredConnections it forgets the oldest (without closing it), so ids that never come
// back do not keep their sockets until exit.
class ServerBenchmarkRequestHandler : public SecureHTTPRequestHandler
{
public:
    static constexpr int kMaxDataLength = 104857600;
    static constexpr int kMaxBlockSize = 131072;
    static constexpr std::size_t kMaxRegisteredConnections = 64;

    // Ends the connection of the socket registered under id and forgets it; nothing when there
    // is none.
    static void closeConnection(const Foundation::String& id);
    // The sockets registered now, after those of ended connections are forgotten.
    static std::size_t registeredConnections();
    // Tests lower the bound of the registry.
    static void setMaxRegisteredConnections(std::size_t count);

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;

    OMBRIK_DECLARE_LOGGER();

private:
    static void registerConnection(const Foundation::String& id, Poco::Net::HTTPServerRequest& request);
    static void refuse(Poco::Net::HTTPServerResponse& response, const char* reason);
};

} // namespace Ombrik::Talveen::Network
