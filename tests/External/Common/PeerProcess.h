#pragma once

#include "External/Common/Atom.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace Ombrik::Talveen::External::Testing {

// The test peer program in one of its modes, with its standard input and output on pipes.
// Its shared memory is what this process's manager opens while the peer lives.
class PeerProcess
{
public:
    explicit PeerProcess(const std::string& mode);
    ~PeerProcess();

    pid_t pid() const { return _pid; }
    int input() const { return _input; }
    int output() const { return _output; }

    void send(Atom& atom);
    // The next atom from the peer; null at the end of its output.
    AtomPtr receive();
    // Closes the peer's input and returns its exit status.
    int finish();
    void kill();

private:
    pid_t _pid = -1;
    int _input = -1;
    int _output = -1;
};

// GStreamer initialised once for the test program.
void ensureGStreamer();

// The names of /dev/shm entries that begin with a prefix.
std::vector<std::string> sharedMemoryObjects(const std::string& prefix);

} // namespace Ombrik::Talveen::External::Testing
