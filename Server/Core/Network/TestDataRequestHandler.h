#pragma once

#include "Server/Core/Network/SecureHTTPRequestHandler.h"

namespace Ombrik::Talveen::Network {

// "/test-data": a fixed download of the 32-bit little-endian integers 0 to 399999 (1600000
// bytes) for transfer tests; reports its timing on standard error.
class TestDataRequestHandler : public SecureHTTPRequestHandler
{
public:
    static constexpr int kIntegerCount = 400000;

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Ombrik::Talveen::Network
