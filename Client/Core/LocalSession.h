#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Ombrik::Talveen::Networking {

// One HTTP connection to a local server: plain, or TLS whose peer must present this process's
// own server certificate (the tray and the server it hosts share the data folder), so that a
// foreign program holding the port completes no handshake and receives nothing. Any thread may
// abort it; a deadline aborts it by itself. The body is read from the connection directly,
// starting with whatever the header parser already buffered.
class LocalSession
{
public:
    LocalSession();
    ~LocalSession();
    LocalSession(const LocalSession&) = delete;
    LocalSession& operator=(const LocalSession&) = delete;

    // Connects (within timeout) and, when secure, completes the handshake. With a deadline the
    // connection is shut down when it passes, whatever step is under way, until clearDeadline.
    // Throws Poco exceptions; an aborted session throws Poco::Net::ConnectionAbortedException.
    void open(const std::string& host, Poco::UInt16 port, bool secure, const Poco::Timespan& timeout,
              std::optional<Poco::Timestamp> deadline = std::nullopt);
    void clearDeadline();

    // Valid after open.
    Poco::Net::HTTPClientSession& http();
    // Up to length bytes of the body; 0 at its end. Throws Poco exceptions.
    int read(char* buffer, int length);
    // The next byte of the body (0 to 255), -1 at its end. Throws Poco exceptions.
    int readByte();

    // Shuts the connection down, so that a blocked read or handshake fails at once. Idempotent.
    void abort();
    // Whether abort ran, by a caller or by the deadline.
    bool aborted() const;

    class Reader;

private:
    void watch(Poco::Timestamp deadline);
    void stopWatching();

    mutable std::mutex mutex;
    std::condition_variable deadlineChanged;
    bool abortRequested = false;
    bool watching = false;
    // A duplicate of the socket's descriptor: shutting it down reaches the connection however
    // the session closes its own descriptor meanwhile.
    int shutdownHandle = -1;
    std::thread watchdog;
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    Reader* reader = nullptr;
};

} // namespace Ombrik::Talveen::Networking
