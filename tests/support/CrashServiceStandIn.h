#pragma once

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Ombrik::TestSupport {

// A crash-report service on a Unix stream socket: keeps what each connection sent, one report
// per connection, until the connection ends.
class CrashServiceStandIn
{
public:
    // Listens at the path; its folder must exist. listening() is false when that failed.
    explicit CrashServiceStandIn(const std::string& socketPath);
    ~CrashServiceStandIn();
    CrashServiceStandIn(const CrashServiceStandIn&) = delete;
    CrashServiceStandIn& operator=(const CrashServiceStandIn&) = delete;

    bool listening() const { return socket >= 0; }
    // Waits until at least count reports have arrived, at most the time given; all so far.
    std::vector<std::string> waitForReports(std::size_t count, long milliseconds);
    std::vector<std::string> reports();

    // The value of a "name: value" line of a report, empty when it has none.
    static std::string entry(const std::string& report, const std::string& name);

private:
    void serve();

    std::string path;
    int socket = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    Poco::Mutex mutex;
    Poco::Condition arrived;
    std::vector<std::string> received;
};

} // namespace Ombrik::TestSupport
