/*
 * Runs the media server on its own thread and bounds the wait for its end. The constructor
 * prepares the run loop, then the arguments and the manager, and only then starts the thread.
 * Stopping and waiting share the joined flag, and the destructor deletes the thread's state only
 * after a successful join.
 */
#include "Windows/MyrtaskServerUI/BHTStarter.h"

#include "Server/Core/MediaManager/MediaManager.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

OMBRIK_DEFINE_LOGGER(BHTStarter, "ui")

namespace {

std::atomic<long> stopTimeout{BHTStarter::kStopTimeout};

} // namespace

struct BHTStarter::ServerThread : public Poco::Runnable
{
    ServerThread(int programArgc, char** programArgv)
    {
        // Skips the program name: three arguments leave argc at 2, none leave it at 0.
        argc = programArgc > 1 ? programArgc - 1 : 0;
        // The zeroed extra slot ends the array with a null. Zeroed entries also let freeArguments
        // run after a copy that failed halfway.
        argv = new char*[static_cast<std::size_t>(argc) + 1]();
        try
        {
            for (int index = 0; index < argc; ++index)
            {
                const std::size_t length = std::strlen(programArgv[index + 1]);
                argv[index] = new char[length + 1];
                std::memcpy(argv[index], programArgv[index + 1], length + 1);
            }
            manager = std::make_unique<Ombrik::Talveen::MediaManager>(&argc, &argv);
        }
        catch (...)
        {
            // The destructor does not run when a constructor throws, so the copies are freed here.
            freeArguments();
            throw;
        }
    }

    ~ServerThread() override { freeArguments(); }

    void run() override
    {
        result = manager->start();
        freeArguments();
    }

    void freeArguments()
    {
        if (!argv)
            return;
        for (int index = 0; index < argc; ++index)
            delete[] argv[index];
        delete[] argv;
        // Cleared because run frees the arguments when start returns and the destructor calls this
        // again.
        argv = nullptr;
        argc = 0;
    }

    Poco::Thread thread;
    std::unique_ptr<Ombrik::Talveen::MediaManager> manager;
    // The MediaManager keeps pointers to both, so they stay in place for the server's life.
    char** argv = nullptr;
    int argc = 0;
    std::atomic<int> result{0};
    bool joined = false;
};

BHTStarter::BHTStarter(int argc, char** argv)
{
    Ombrik::Foundation::RunLoop::initialize();
    auto made = std::make_unique<ServerThread>(argc, argv);
    made->thread.start(*made);
    // Released from the unique_ptr only after the thread has started, so a failed start still
    // frees everything. The raw pointer lets the destructor leave the state to a thread that won't
    // end.
    server = made.release();
}

BHTStarter::~BHTStarter()
{
    if (!stop())
    {
        // The thread still reads the manager and the arguments: they stay with it.
        OMBRIK_LOG(Error, "The server thread is left running");
        return;
    }
    delete server;
}

Ombrik::Talveen::MediaManager& BHTStarter::mediaManager()
{
    return *server->manager;
}

int BHTStarter::waitForServerEnd()
{
    // A thread can be joined only once; later calls just return the stored result.
    if (!server->joined)
    {
        server->thread.join();
        server->joined = true;
    }
    return server->result;
}

bool BHTStarter::stop()
{
    if (server->joined)
        return true;
    server->manager->stop(true);
    // Read once, so the wait and both messages use the same bound even if it is changed meanwhile.
    const long timeout = stopTimeout;
    if (!server->thread.tryJoin(timeout))
    {
        std::fprintf(stderr, "The server did not stop within %ld ms\n", timeout);
        OMBRIK_LOG(Error, "The server did not stop within %ld ms", timeout);
        return false;
    }
    server->joined = true;
    return true;
}

void BHTStarter::setStopTimeout(long milliseconds)
{
    stopTimeout = milliseconds;
}
