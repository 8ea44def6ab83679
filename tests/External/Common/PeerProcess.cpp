/*
 * Runs the peer program as a child process and exchanges atoms with it as frames over two pipes,
 * one to its standard input and one from its standard output. Starting a peer also gives its
 * process id to the shared memory manager, before any atom is received. Ending one closes its
 * input first and then waits for it to exit.
 */
#include "PeerProcess.h"

#include "External/Common/Frames.h"
#include "External/Common/SharedMemoryManager.h"

#include <gst/gst.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

// Under LeakSanitizer: GLib's library constructor keeps a block for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\n";
}

namespace Ombrik::Talveen::External::Testing {

PeerProcess::PeerProcess(const std::string& mode)
{
    int toPeer[2];
    int fromPeer[2];
    // Close-on-exec keeps these descriptors out of spawned programs; the copies made by dup2 below
    // lose the flag and survive. A peer that inherited the write end of its own input would never
    // see that input end, and finish() would wait forever.
    if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
    std::string program = ATOM_PEER;
    char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), nullptr};
    if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    // The peer's ends are closed here, or receive() would never see the end of output after the
    // peer exits.
    close(toPeer[0]);
    close(fromPeer[1]);
    _input = toPeer[1];
    _output = fromPeer[0];
    SharedMemoryManager::instance().setPeerProcessId(_pid);
}

PeerProcess::~PeerProcess()
{
    if (_pid > 0)
        finish();
    // Left open by finish(), so output still in the pipe can be read after the peer has ended.
    if (_output >= 0)
        close(_output);
}

void PeerProcess::send(Atom& atom)
{
    std::vector<char> frame = Frames::make(atom);
    if (!Frames::writeFully(_input, frame.data(), frame.size()))
        throw std::runtime_error("peer input closed");
}

AtomPtr PeerProcess::receive()
{
    std::vector<char> body;
    if (!Frames::readBody(_output, body))
        return AtomPtr();
    return Frames::parse(body);
}

int PeerProcess::finish()
{
    if (_input >= 0)
        close(_input);
    _input = -1;
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
    // This is the raw status from waitpid: 0 for a normal exit with code 0, but 256 for code 1 on
    // Linux.
    return status;
}

void PeerProcess::kill()
{
    ::kill(_pid, SIGKILL);
    // Reaps the killed process, which would otherwise remain as a zombie holding its id.
    finish();
}

void ensureGStreamer()
{
    gst_init(nullptr, nullptr);
}

std::vector<std::string> sharedMemoryObjects(const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir("/dev/shm"))
    {
        while (dirent* entry = readdir(dir))
        {
            std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

} // namespace Ombrik::Talveen::External::Testing
