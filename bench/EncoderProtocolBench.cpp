// Data atoms with 1 MiB payloads from this process to the test peer, which copies each out of
// shared memory and acknowledges it, with the protocol's window of six; beside it, the same
// bytes through a plain pipe into a process that reads and drops them, in the same run.

#include "External/Common/Frames.h"
#include "External/Common/OutputDataAtom.h"
#include "External/Common/SharedMemoryManager.h"
#include "External/Common/StreamManager.h"

#include <gst/gst.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Each measurement starts its own Peer, a child process whose standard input and output are pipes
// to this one, and times count payloads until the child has answered. For atoms, Sender writes
// frames into the pipe while a reader thread feeds the replies back to it through handleAtom. For
// the baseline, raw chunks are written, the pipe is closed and a single byte from the child stops
// the clock.
extern char** environ;

using namespace Ombrik::Talveen::External;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t PayloadSize = 1 << 20;

struct Peer
{
    pid_t pid = -1;
    int input = -1;
    int output = -1;

    explicit Peer(const char* mode)
    {
        int toPeer[2];
        int fromPeer[2];
        // Close-on-exec keeps the original descriptors out of the child, and the copies made by
        // dup2 below do not inherit the flag. Otherwise the child would hold the write end of its
        // own input and never see end of file.
        if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0)
            std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
        std::string program = ATOM_PEER;
        char* argv[] = {program.data(), const_cast<char*>(mode), nullptr};
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            std::exit(1);
        posix_spawn_file_actions_destroy(&actions);
        // With the child's ends closed here, a read from output ends when the child exits instead
        // of blocking for good.
        close(toPeer[0]);
        close(fromPeer[1]);
        input = toPeer[1];
        output = fromPeer[0];
    }

    void finish()
    {
        // Closing the input tells the child that no more is coming. It has to precede waitpid,
        // which would otherwise wait for a child that is still reading.
        close(input);
        waitpid(pid, nullptr, 0);
        close(output);
    }
};

// Writes frames straight to the peer; acknowledgements come back through a reader thread.
class Sender : public StreamManager
{
public:
    explicit Sender(int fd)
        : _fd(fd)
    {
    }

protected:
    void transmitAtom(const AtomPtr& atom) override
    {
        AtomPtr sent = atom;
        std::vector<char> frame = Frames::make(*sent);
        Frames::writeFully(_fd, frame.data(), frame.size());
    }

private:
    int _fd;
};

double atomsPerSecond(int count)
{
    Peer peer("ack");
    SharedMemoryManager::instance().setPeerProcessId(peer.pid);
    Sender sender(peer.input);
    // The replies must be read while sending goes on, since the window lets only six atoms be
    // unacknowledged. The thread ends after count replies or at the first failed read.
    std::thread reader([&] {
        std::vector<char> body;
        for (int received = 0; received < count && Frames::readBody(peer.output, body); ++received)
            sender.handleAtom(Frames::parse(body));
    });
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, PayloadSize, nullptr);
    gst_buffer_memset(buffer, 0, 0x5a, PayloadSize);
    const auto start = Clock::now();
    // All atoms share one buffer and each is given its own reference. The reference held by this
    // function is dropped after the clock has stopped.
    for (int i = 0; i < count; ++i)
        sender.sendAtom(new OutputDataAtom("bench", nullptr, nullptr, gst_buffer_ref(buffer)), true, true);
    // Joining before the clock is read makes the time include the last acknowledgement, not just
    // the last write.
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    gst_buffer_unref(buffer);
    peer.finish();
    return count / seconds;
}

double pipeChunksPerSecond(int count)
{
    Peer peer("sink");
    std::vector<char> chunk(PayloadSize, 0x5a);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        Frames::writeFully(peer.input, chunk.data(), chunk.size());
    // End of file is what lets the peer finish and answer. finish() is not used here because it
    // would close this descriptor a second time.
    close(peer.input);
    char done = 0;
    Frames::readFully(peer.output, &done, 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    waitpid(peer.pid, nullptr, 0);
    close(peer.output);
    return count / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(nullptr, nullptr);
    // A missing, non-numeric or non-positive argument gives 2000.
    const int count = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 2000;
    atomsPerSecond(50);  // warm-up: the segments exist and are mapped on both sides
    const double atoms = atomsPerSecond(count);
    const double pipe = pipeChunksPerSecond(count);
    const double mib = static_cast<double>(PayloadSize) / (1 << 20);
    std::printf("encoder protocol, %d data atoms of 1 MiB to a peer process (window 6):\n", count);
    // 1 MiB is 1.048576 MB, so 1000 atoms per second print as 1049 MB/s.
    std::printf("  atoms through shared memory: %9.0f atoms/s %9.0f MB/s\n", atoms, atoms * mib * 1.048576);
    std::printf("  plain pipe, same bytes:      %9.0f MiB/s  %9.0f MB/s (baseline)\n", pipe, pipe * mib * 1.048576);
    std::printf("  ratio atoms/pipe:            %9.2f\n", atoms / pipe);
    return 0;
}
