/*
 * Runs a callback in a forked child with a network namespace of its own and returns the callback's
 * strings to the caller through a pipe. The fork keeps the calling process in its own namespace.
 * Exit code 2 means the namespace could not be set up and becomes nullopt, while other abnormal
 * ends are reported as a test failure.
 */
#include "NetworkNamespace.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <arpa/inet.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace Ombrik::Talveen::Network::Testing {

std::optional<std::vector<std::string>> inNetworkNamespace(const std::function<std::vector<std::string>()>& work)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a forked child that starts threads.
    return std::nullopt;
#endif
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(fds[0]);
        // lo up, kOtherAddress beside 127.0.0.1, and a global IPv6 address so that the
        // resolver's address-configuration check accepts IPv6 names.
        auto setUp = [] {
            // Needs privileges, so failure is an expected outcome here and not an error of the
            // test.
            if (::unshare(CLONE_NEWNET) != 0)
                return false;
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "lo");
            request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
            bool done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
            ifreq alias{};
            std::strcpy(alias.ifr_name, "lo:1");
            auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
            address->sin_family = AF_INET;
            ::inet_pton(AF_INET, kOtherAddress, &address->sin_addr);
            done = done && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
            // Flags and index share a union in ifreq, so the request can be reused only once the
            // flags are set.
            done = done && ::ioctl(fd, SIOCGIFINDEX, &request) == 0;
            ::close(fd);
            const int fd6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
            in6_ifreq address6{};
            ::inet_pton(AF_INET6, "fd00:253::1", &address6.ifr6_addr);
            address6.ifr6_prefixlen = 128;
            address6.ifr6_ifindex = request.ifr_ifindex;
            done = done && fd6 >= 0 && ::ioctl(fd6, SIOCSIFADDR, &address6) == 0;
            ::close(fd6);
            return done;
        };
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which must
        // not run twice.
        if (!setUp())
            ::_exit(2);
        std::string out;
        try
        {
            // Each string is sent as its length, a newline and its bytes, so it may itself contain
            // newlines: "ab" and "" become "2\nab0\n".
            for (const std::string& text : work())
                out += std::to_string(text.size()) + "\n" + text;
        }
        catch (const Poco::Exception& exc)
        {
            std::fprintf(stderr, "in the network namespace: %s\n", exc.displayText().c_str());
            ::_exit(4);
        }
        catch (const std::exception& exc)
        {
            std::fprintf(stderr, "in the network namespace: %s\n", exc.what());
            ::_exit(4);
        }
        std::size_t written = 0;
        while (written < out.size())
        {
            const ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
            if (n <= 0)
                ::_exit(3);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string data;
    char buffer[4096];
    // The pipe is drained before waitpid, as a child with more output than the pipe holds would
    // block in write and never exit.
    for (;;)
    {
        pollfd ready{fds[0], POLLIN, 0};
        // The 120 s limit applies to each wait, not to the whole run.
        if (::poll(&ready, 1, 120000) <= 0)
        {
            ::kill(child, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        // 0 means the write end is closed everywhere, which is why the parent closed its own copy
        // first.
        if (n <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        return std::nullopt;
    // A child killed after the timeout fails here too, because it did not exit normally.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<std::string> texts;
    std::size_t pos = 0;
    while (pos < data.size())
    {
        // For "2\nab0\n": newline at 1, size 2, text "ab", pos 4; then newline at 5, size 0, an
        // empty text, and pos 6 ends the loop.
        const auto newline = data.find('\n', pos);
        const std::size_t size = std::stoul(data.substr(pos, newline - pos));
        texts.push_back(data.substr(newline + 1, size));
        pos = newline + 1 + size;
    }
    return texts;
}

} // namespace Ombrik::Talveen::Network::Testing
