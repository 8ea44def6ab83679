/*
 * Plays a NAT-PMP gateway on one thread. The constructor binds a loopback address, opens a pipe
 * and starts the serving loop, which records each well-formed request and then builds an answer
 * from the atomics a test may change at any moment. The destructor wakes the loop through the pipe
 * and joins it before closing the descriptors. The request list is the one thing guarded by the
 * mutex.
 */
#include "tests/Networking/PortMapping/NatPmpStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace {

// Network byte order, high byte first: 50001 is stored as 195, 81, and get16 reads it back as 195
// * 256 + 81.
void put16(unsigned char* at, int value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

void put32(unsigned char* at, std::uint32_t value)
{
    put16(at, static_cast<int>(value >> 16));
    put16(at + 2, static_cast<int>(value & 0xffff));
}

int get16(const unsigned char* at)
{
    return (at[0] << 8) | at[1];
}

} // namespace

NatPmpStandIn::NatPmpStandIn()
{
    std::random_device seed;
    std::mt19937 random(seed());
    // The port is fixed, so a bind that fails because the address is taken is retried on another
    // one, up to 20 times. A failed try closes its descriptor and leaves the member at -1, which
    // keeps the loop going.
    for (int attempt = 0; attempt < 20 && socket < 0; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5351);
        const std::string candidate = "127." + std::to_string(1 + random() % 250) + "." +
                                      std::to_string(random() % 250) + "." + std::to_string(1 + random() % 250);
        ::inet_pton(AF_INET, candidate.c_str(), &address.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            socket = fd;
            host = candidate;
        } else {
            ::close(fd);
        }
    }
    if (socket < 0 || ::pipe(stopPipe) != 0)
        return;
    thread = std::thread([this] { serve(); });
}

NatPmpStandIn::~NatPmpStandIn()
{
    // The loop polls without a timeout, so the byte in the pipe is what ends it. Closing the
    // descriptors before the join would pull them from under a running poll.
    if (thread.joinable()) {
        [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], "x", 1);
        thread.join();
    }
    for (int fd : {socket, stopPipe[0], stopPipe[1]})
        if (fd >= 0)
            ::close(fd);
}

std::vector<NatPmpStandIn::Request> NatPmpStandIn::requests()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return seen;
}

void NatPmpStandIn::serve()
{
    unsigned char lastMapping[16] = {};
    std::uint32_t epoch = 1;
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        // The pipe is looked at before the socket, so a stop wins over datagrams still queued.
        if (::poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        unsigned char in[64];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t size = ::recvfrom(socket, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Datagrams without an opcode byte or with a version other than 0 are neither recorded nor
        // answered.
        if (size < 2 || in[0] != 0)
            continue;
        Request request;
        request.opcode = in[1];
        // A shorter request, such as the address query, keeps 0 for the ports and the lifetime.
        if (size >= 12) {
            request.internalPort = get16(in + 4);
            request.externalPort = get16(in + 6);
            request.lifetime = (static_cast<std::uint32_t>(get16(in + 8)) << 16) | static_cast<std::uint32_t>(get16(in + 10));
        }
        {
            // Recorded before any answer is chosen, so a test also sees the requests that are left
            // unanswered.
            Poco::FastMutex::ScopedLock lock(mutex);
            seen.push_back(request);
        }
        unsigned char out[16] = {};
        size_t outSize = 0;
        if (request.opcode == 0) {
            if (!answerPublicAddress)
                continue;
            out[1] = 128;
            put32(out + 4, ++epoch);
            ::inet_pton(AF_INET, "198.51.100.20", out + 8);
            outSize = 12;
        } else if (request.opcode == 1 || request.opcode == 2) {
            if (!answerMappings)
                continue;
            // A positive count is used up one deletion at a time; a negative one is never changed
            // and so applies to all of them.
            if (request.lifetime == 0 && staleDeletionAnswers != 0) {
                if (staleDeletionAnswers > 0)
                    --staleDeletionAnswers;
                ::sendto(socket, lastMapping, sizeof(lastMapping), 0, reinterpret_cast<sockaddr*>(&from), length);
                continue;
            }
            // An answer's opcode is the request's plus 128, so 2 is answered with 130.
            out[1] = static_cast<unsigned char>(128 + request.opcode);
            put16(out + 2, request.lifetime == 0 ? 0 : mappingResult.load());
            put32(out + 4, ++epoch);
            put16(out + 8, request.internalPort);
            // A deletion is answered with external port 0. Otherwise a nonzero grantedPort wins
            // over the port asked for.
            put16(out + 10, request.lifetime == 0 ? 0 : (grantedPort ? grantedPort.load() : request.externalPort));
            put32(out + 12, request.lifetime);
            outSize = 16;
            // Deletion answers are not kept, so a stale copy shows the lifetime and port of a
            // mapping, which is what tells it apart from a real deletion answer.
            if (request.lifetime != 0)
                std::memcpy(lastMapping, out, sizeof(out));
        } else {
            continue;
        }
        ::sendto(socket, out, outSize, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}
