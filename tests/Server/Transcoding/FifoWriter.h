#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace TranscodingTests {

// Feeds a named pipe from a thread of this process, bounded in time: each time the reading
// end is opened it writes the file from its start, and closes at its end so that the reader
// sees it. A reader that closes early (filesrc opens the file once to try pull mode, then
// again to read it) gets the whole file again at its next open.
class FifoWriter
{
public:
    FifoWriter(const std::string& fifo, const std::string& source) : thread([this, fifo, source] { run(fifo, source); })
    {
    }
    ~FifoWriter()
    {
        stopping = true;
        thread.join();
    }

private:
    using Clock = std::chrono::steady_clock;

    void run(const std::string& fifo, const std::string& source)
    {
        // A reader gone leaves EPIPE to this thread's write, not SIGPIPE to the process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (!stopping && Clock::now() < deadline)
        {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
            {
                if (errno != ENXIO)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const bool whole = writeFile(fd, source, deadline);
            ::close(fd);
            if (whole)
                return;
        }
        // A reader still waiting in its open sees the end rather than waiting for ever.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }

    // False when the reader closed before the end.
    bool writeFile(int fd, const std::string& source, Clock::time_point deadline)
    {
        std::ifstream in(source, std::ios::binary);
        char chunk[16384];
        while (in.read(chunk, sizeof chunk).gcount() > 0)
        {
            const auto size = static_cast<std::size_t>(in.gcount());
            for (std::size_t done = 0; done < size;)
            {
                if (stopping || Clock::now() >= deadline)
                    return true;
                pollfd writable{fd, POLLOUT, 0};
                if (::poll(&writable, 1, 100) <= 0)
                    continue;
                const ssize_t written = ::write(fd, chunk + done, size - done);
                if (written < 0 && errno == EPIPE)
                    return false;
                if (written > 0)
                    done += static_cast<std::size_t>(written);
            }
        }
        return true;
    }

    std::atomic<bool> stopping{false};
    std::thread thread;
};

} // namespace TranscodingTests
