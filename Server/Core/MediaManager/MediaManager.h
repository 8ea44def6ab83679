#pragma once

#include "Server/Core/Logging/Logging.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <glib.h>

namespace Ombrik::Talveen {

// The bootstrap of the server: start builds the whole server on the calling (server) thread in
// a fixed order, runs the GLib main loop on a main context of its own (Foundation's
// ServerMainContext, so that a user interface keeps the default one) until stop quits it (or
// SIGINT/SIGTERM arrive, unless the program takes them itself), and tears the server down
// again. One per process.
class MediaManager
{
public:
    // argc and argv stay valid until start has returned. Poco::IllegalStateException "Media
    // Manager instance already exists!" for a second object in the process.
    MediaManager(int* argc, char*** argv);
    ~MediaManager();
    MediaManager(const MediaManager&) = delete;
    MediaManager& operator=(const MediaManager&) = delete;

    // 0 after a normal shut-down, -1 when an exception ended it.
    int start();

    // Quits the main loop, also when it has not begun to run yet; unless noWait, returns once
    // start has torn the server down (or ended another way).
    void stop(bool noWait);

    // Returns once a stop was asked for (stop, SIGINT or SIGTERM) or start has ended; then
    // the server tears down, which the caller can wait for within a bound of its own.
    void waitUntilStopRequested();

    // With 0: whether "started" is signalled, consuming it. Otherwise waits until it is, until
    // start has ended without it or until timeout milliseconds have passed (logged); true only
    // for a successful start-up. One success per signal.
    bool waitUntilStarted(long timeout);

    // Whether start takes SIGINT and SIGTERM on the server thread (the default); a program whose
    // user interface takes them clears it before the server starts.
    static void setTakesTerminationSignals(bool takes);

    OMBRIK_DECLARE_LOGGER();

private:
    void buildServer();
    void tearDownServer();
    void tearDownAfterFailure();
    void installSignalHandlers();
    void removeSignalHandlers();
    void signalStarted();
    void signalStopped();
    void signalEnded();
    static gboolean quitLoop(gpointer manager);
    static gboolean onTerminationSignal(gpointer manager);

    int* argc;
    char*** argv;
    GMainLoop* loop = nullptr;

    // The "started" and "stopped" signals, each consumed by one successful wait, and whether
    // start has returned; all guarded by mutex.
    Poco::Mutex mutex;
    Poco::Condition changed;
    bool startedSignalled = false;
    bool stoppedSignalled = false;
    bool ended = false;
    bool stopRequested = false;
    guint signalSources[2] = {0, 0};

    struct Run;
    Run* run = nullptr;
};

} // namespace Ombrik::Talveen
