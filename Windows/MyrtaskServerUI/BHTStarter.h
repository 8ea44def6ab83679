#pragma once

#include "Server/Core/Logging/Logging.h"

namespace Ombrik::Talveen {
class MediaManager;
}

// Brings the server up on a thread of its own: starts the process-wide run loop, copies the
// command-line arguments for GStreamer, creates the one MediaManager and runs its start on the
// server thread. Deleting the starter stops the server and joins the thread, within a bound.
class BHTStarter
{
public:
    // How long stop waits for the server thread to end.
    static constexpr long kStopTimeout = 30000;

    // The arguments after the program name are handed to the server.
    BHTStarter(int argc, char** argv);
    // Stops the server unless stop succeeded already. When the server thread does not end in
    // time it is left running with everything it uses, which then lives as long as the process.
    ~BHTStarter();
    BHTStarter(const BHTStarter&) = delete;
    BHTStarter& operator=(const BHTStarter&) = delete;

    Ombrik::Talveen::MediaManager& mediaManager();
    // Waits until the server thread has ended; its start result, 0 after a normal shut-down.
    int waitForServerEnd();
    // Quits the server's main loop and waits at most the stop bound for its thread to end.
    // False, and logged, when the bound passed; the thread is then still running, and a later
    // stop waits again.
    bool stop();

    // The bound of later stops (tests shorten it).
    static void setStopTimeout(long milliseconds);

    OMBRIK_DECLARE_LOGGER();

private:
    // What the server thread uses; it outlives the starter when a stop passes its bound.
    struct ServerThread;
    ServerThread* server;
};
