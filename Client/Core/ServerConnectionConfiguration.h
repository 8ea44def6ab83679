#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Timespan.h>
#include <Poco/Types.h>

#include <memory>
#include <string>

namespace Ombrik::Talveen::Networking {

class LocalSession;

// How the tray application reaches the JSON endpoint of the local server: the client identity
// it sends and where the server listens. Each call works on its own copy, with a session of
// its own that goes with the copy.
class ServerConnectionConfiguration
{
public:
    static constexpr Poco::UInt16 kDefaultPort = 45601;
    // A call's total time, from connecting to the last byte of the reply.
    static constexpr long kCallDeadlineMilliseconds = 10000;
    // The largest reply body taken in.
    static constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

    ServerConnectionConfiguration();
    // Copies everything but the session; the copy keeps the port too.
    ServerConnectionConfiguration(const ServerConnectionConfiguration& other);
    ServerConnectionConfiguration& operator=(const ServerConnectionConfiguration&) = delete;
    ~ServerConnectionConfiguration();

    // Posts requestText to "/json-1.0": true when a reply of content type "application/json"
    // came within the deadline, its body then in replyText. Logs and returns false otherwise.
    bool sendRequest(const std::string& requestText, std::string& replyText);

    // The port sendRequest goes to: the one this process's local server listens on while it
    // runs, else port (for a server in another process).
    Poco::UInt16 targetPort() const;

    // Shortens the call deadline for tests; 0 restores it.
    static void setCallDeadlineForTesting(long milliseconds);

    Foundation::String host = "127.0.0.1";
    double version = 0;
    Foundation::String clientId = "UI";
    Foundation::String password;
    Foundation::String verification;
    // The session of the last request sent through this object.
    std::shared_ptr<LocalSession> session;
    Poco::UInt16 port = kDefaultPort;

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Networking
