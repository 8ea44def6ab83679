/*
 * Stands in for a crash-report service. One thread serves connections one after another, reads
 * each to its end and adds the text to a list under the mutex, then wakes the waiting tests.
 * Callers get copies of that list, so they can read them while more reports arrive.
 */
#include "tests/support/CrashServiceStandIn.h"

#include <Poco/Timestamp.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace Ombrik::TestSupport {

CrashServiceStandIn::CrashServiceStandIn(const std::string& socketPath) : path(socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero; a longer one leaves listening() false and no
    // thread started.
    if (path.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 16) != 0)
    {
        ::close(socket);
        socket = -1;
        return;
    }
    thread = std::thread([this] { serve(); });
}

CrashServiceStandIn::~CrashServiceStandIn()
{
    // The thread is joined before the socket is closed, because serve still polls it. After a
    // failed construction there is no thread to join.
    stopping = true;
    if (thread.joinable())
        thread.join();
    if (socket >= 0)
    {
        ::close(socket);
        ::unlink(path.c_str());
    }
}

void CrashServiceStandIn::serve()
{
    while (!stopping)
    {
        pollfd waiting{socket, POLLIN, 0};
        // Waking every 50 ms lets the loop notice stopping even when nobody connects.
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int connection = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::string report;
        char buffer[4096];
        // A report ends with its connection; one that stalls for 30 s is kept as it is.
        for (;;)
        {
            pollfd reading{connection, POLLIN, 0};
            if (::poll(&reading, 1, 30000) <= 0)
                break;
            const ssize_t length = ::read(connection, buffer, sizeof buffer);
            if (length <= 0)
                break;
            report.append(buffer, static_cast<std::size_t>(length));
        }
        ::close(connection);
        Poco::Mutex::ScopedLock lock(mutex);
        received.push_back(report);
        arrived.broadcast();
    }
}

std::vector<std::string> CrashServiceStandIn::waitForReports(std::size_t count, long milliseconds)
{
    const Poco::Timestamp start;
    Poco::Mutex::ScopedLock lock(mutex);
    while (received.size() < count)
    {
        // Poco counts in microseconds, hence the division. The remainder is worked out anew on
        // each pass, so wake-ups for earlier reports do not lengthen the total wait.
        const long left = milliseconds - static_cast<long>(start.elapsed() / 1000);
        if (left <= 0 || !arrived.tryWait(mutex, left))
            break;
    }
    return received;
}

std::vector<std::string> CrashServiceStandIn::reports()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return received;
}

std::string CrashServiceStandIn::entry(const std::string& report, const std::string& name)
{
    const std::string key = name + ": ";
    // The name counts only at the start of a line. For "b" in "a: 1\nb: 2" the newline is found at
    // 4, the line starts at 5 and the value at 8. Without a further newline the value runs to the
    // end.
    std::size_t start = report.compare(0, key.size(), key) == 0 ? 0 : report.find("\n" + key);
    if (start == std::string::npos)
        return {};
    if (start != 0)
        ++start;
    start += key.size();
    return report.substr(start, report.find('\n', start) - start);
}

} // namespace Ombrik::TestSupport
