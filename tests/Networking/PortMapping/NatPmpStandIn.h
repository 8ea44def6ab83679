#pragma once

#include <Poco/Mutex.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// A NAT-PMP gateway on a random 127.0.0.0/8 address (the protocol's port 5351 is fixed), with
// answers a test chooses; it records every request.
class NatPmpStandIn
{
public:
    struct Request
    {
        int opcode = 0;
        int internalPort = 0;
        int externalPort = 0;
        std::uint32_t lifetime = 0;
    };

    NatPmpStandIn();
    ~NatPmpStandIn();

    // False when no port 5351 could be bound on loopback.
    bool ok() const { return socket >= 0; }
    const std::string& address() const { return host; }

    std::atomic<bool> answerPublicAddress{true};
    std::atomic<bool> answerMappings{true};
    // NAT-PMP result code of a mapping answer (2: not authorised).
    std::atomic<int> mappingResult{0};
    // External port granted; 0 grants the port asked for.
    std::atomic<int> grantedPort{0};
    // The deletion requests answered first by a late copy of the last mapping answer; -1: all.
    std::atomic<int> staleDeletionAnswers{0};

    std::vector<Request> requests();

private:
    void serve();

    int socket = -1;
    int stopPipe[2] = {-1, -1};
    std::string host;
    Poco::FastMutex mutex;
    std::vector<Request> seen;
    std::thread thread;
};
