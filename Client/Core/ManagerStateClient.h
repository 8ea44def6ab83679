#pragma once

#include "Server/Core/Logging/Logging.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Timespan.h>

#include <json/value.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Ombrik::Talveen::Networking {

class LocalSession;
class ManagerStateChangedHandler;

// Follows the local server's published state on a thread of its own: reads the endless
// chunked, zlib-compressed reply of "/managerState", keeps every member received as one JSON
// object and tells its handlers about connections and changes. A failed attempt or a broken
// connection is followed by another after a delay; it goes to the port of this process's
// running local server, or else walks the ports from the first one given, since a server in
// another process may have moved to a later one.
class ManagerStateClient : public Poco::Runnable
{
public:
    static constexpr int kFirstPort = 45601;
    // The walk covers the first port and the ten after it.
    static constexpr int kWalkedPorts = 10;
    // The most one update may cost: compressed chunk and decompressed text alike.
    static constexpr std::size_t kMaxUpdateBytes = 16 * 1024 * 1024;
    // The most top-level members the accumulated state keeps.
    static constexpr std::size_t kMaxStateMembers = 1024;

    // The waits of the protocol; tests shorten them.
    struct Timings
    {
        long firstDelayMilliseconds = 100;
        long wrappedDelayMilliseconds = 1000;
        long connectedDelayMilliseconds = 5000;
        // Connecting and the reply header together.
        Poco::Timespan connectTimeout{10, 0};
        // The longest silence of a connected server.
        Poco::Timespan receiveTimeout{30, 0};
        Poco::Timespan sendTimeout{10, 0};
    };
    static void setTimings(const Timings& timings);
    static Timings timings();

    ManagerStateClient();
    // Stops the thread and waits for it.
    ~ManagerStateClient() override;
    ManagerStateClient(const ManagerStateClient&) = delete;
    ManagerStateClient& operator=(const ManagerStateClient&) = delete;

    // Under the mutex, so these wait while a notification runs. The client owns no handler.
    void addHandler(ManagerStateChangedHandler* handler);
    // Removes every occurrence.
    void removeHandler(ManagerStateChangedHandler* handler);

    // Stops a running connection and starts the thread anew on host, from port firstPort.
    bool connect(const std::string& host, int firstPort = kFirstPort);
    // Stops the thread; true when a session existed. From a handler (the client's own thread)
    // the stop is deferred: the thread ends once the handler returns, the call returns false
    // at once, and the next connect, disconnect or the destructor joins the thread.
    bool disconnect();

    void run() override;

    OMBRIK_DECLARE_LOGGER();

private:
    bool connectInternal();
    bool handleConnection();
    int readBytes(LocalSession& connection, char* buffer, int count);
    long readChunkSize(LocalSession& connection);
    int readByte(LocalSession& connection);
    void generateNextPort();
    int attemptPort() const;

    std::shared_ptr<LocalSession> session;
    std::vector<ManagerStateChangedHandler*> handlers;
    // Recursive: guards the handlers, the session and the state.
    Poco::Mutex mutex;
    std::thread thread;
    std::string host;
    int port = kFirstPort;
    int firstPort = kFirstPort;
    int retries = 4;
    Poco::Event stopEvent{Poco::Event::EVENT_AUTORESET};
    std::atomic<bool> stopping{false};
    long delay = 100;
    Json::Value state{Json::objectValue};
};

} // namespace Ombrik::Talveen::Networking
