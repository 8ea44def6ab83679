#pragma once

#include <Poco/Net/HTTPClientSession.h>

#include <istream>
#include <memory>
#include <string>

namespace Ombrik::Talveen::Network {

// What the two clients of the reachability service share: the endpoint and the reading of a
// reply.
class ReachabilityService
{
public:
    // Logs the endpoint and opens a plain HTTP session to it.
    static std::unique_ptr<Poco::Net::HTTPClientSession> openSession();

    // The reply body, at most 64 KiB of it.
    static std::string readBody(std::istream& stream);
};

} // namespace Ombrik::Talveen::Network
