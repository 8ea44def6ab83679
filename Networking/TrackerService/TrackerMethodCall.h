#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

#include <json/value.h>

#include <cstddef>

namespace Ombrik::Talveen::Networking::TrackerService {

// One JSON method call to the first tracker server: a POST of the compact parameters on
// "/method", over HTTPS on port 1113 or HTTP on port 1112. Every outcome is a result code.
class TrackerMethodCall
{
public:
    struct Result
    {
        // 0: success; 100: no tracker address; 101: wrong content type; 102: a library
        // exception (its display text is the message); 103: the reply isn't JSON; other: the
        // tracker's "errorCode".
        Poco::Int32 code = 0;
        Foundation::String message;
    };

    static constexpr int kSecurePort = 1113;
    static constexpr int kPlainPort = 1112;
    static constexpr int kProtocolVersion = 100;
    // Replies come from outside, also over plain HTTP: a larger one fails the call with 102.
    static constexpr std::size_t kMaxReplySize = 1024 * 1024;

    // Sends the parameters with "name" and "version" added and parses the reply (null unless
    // the reply was read).
    Result callMethod(bool secure, const Foundation::String& methodName, const Json::Value& parameters,
                      Json::Value& reply);
    Result sendRequest(bool secure, const Foundation::String& body, Foundation::String& reply);

    // Ends every call in progress, on whatever thread it runs: each fails there with 102. The
    // descriptors are only shut down; each call's own thread frees its connection.
    static void abortAllCalls();

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Networking::TrackerService
