#pragma once

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <memory>

namespace Ombrik::Talveen {
class MediaManager;
}

// Brings the server up on a thread of its own: starts the process-wide run loop, copies the
// command-line arguments for GStreamer, creates the one MediaManager and runs its start on the
// server thread. Deleting the starter stops the server and joins the thread.
class BHTStarter : public Poco::Runnable
{
public:
    // The arguments after the program name are handed to the server.
    BHTStarter(int argc, char** argv);
    ~BHTStarter() override;
    BHTStarter(const BHTStarter&) = delete;
    BHTStarter& operator=(const BHTStarter&) = delete;

    void run() override;

    Ombrik::Talveen::MediaManager& mediaManager() { return *manager; }
    // Waits until the server thread has ended; its start result, 0 after a normal shut-down.
    int waitForServerEnd();

private:
    Poco::Thread thread;
    std::unique_ptr<Ombrik::Talveen::MediaManager> manager;
    char** argv = nullptr;
    int argc = 0;
    std::atomic<int> result{0};
    bool joined = false;
};
