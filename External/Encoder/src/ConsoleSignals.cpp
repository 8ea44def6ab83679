/*
 * Turns termination signals into ordinary control flow: the constructor blocks them and starts a
 * thread that loops in sigwait, and the first one to arrive makes that thread unlink the shared
 * memory and exit the process. The destructor ends the same loop without exiting.
 */
#include "External/Encoder/src/ConsoleSignals.h"

#include "External/Common/SharedMemoryManager.h"

#include <Poco/Logger.h>

#include <signal.h>
#include <unistd.h>

namespace Ombrik {
namespace Talveen {
namespace External {

namespace {

// SIGUSR1 only tells the signal thread to stop.
sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1})
        sigaddset(&set, signal);
    return set;
}

} // namespace

ConsoleSignals::ConsoleSignals()
{
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set = handledSignals();
    // Must come before the thread starts: it inherits this mask, and sigwait needs its signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    _thread = std::thread([this] { run(); });
}

ConsoleSignals::~ConsoleSignals()
{
    // Being blocked, the signal stays pending if the thread has not yet reached sigwait, so the
    // join still ends.
    pthread_kill(_thread.native_handle(), SIGUSR1);
    _thread.join();
}

void ConsoleSignals::run()
{
    sigset_t set = handledSignals();
    for (;;)
    {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        int code = 0;
        switch (signal)
        {
        case SIGINT:
        case SIGQUIT:
        case SIGHUP:
            Poco::Logger::get("rpc.server").information("Console Handler Detected - Quitting");
            break;
        case SIGTERM:
            Poco::Logger::get("rpc.server").information("Shut down or Log Off detected - Quitting");
            code = 42;
            break;
        default:
            return;
        }
        // Nothing is stopped in order: only what would outlive the process goes.
        SharedMemoryManager::instance().unlinkOwnSegments();
        ::_exit(code);
    }
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
