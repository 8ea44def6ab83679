/*
 * Gives window tests an X server and a tray of their own, and runs the main context while they
 * wait. ensureDisplay forks the server, reads back its display number, sets the environment,
 * merges the stored resources and then initialises the window kit; ensureTray builds on that. Both
 * keep their first outcome in a static, so a failure is not tried again. pumpUntil is the loop
 * beneath pumpFor and runWhilePumping.
 */
#include "tests/support/WindowShots/VirtualDisplay.h"

#include "Platform/WindowKit/Application.h"

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Ombrik::TestSupport {

namespace {

pid_t xvfb = -1;
pid_t trayer = -1;
std::string resources;

// The X server and the tray end with the test program, after everything it does at exit:
// killing them earlier would make GTK end the program on a lost display.
void endWithParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died between fork and prctl sends no signal any more; the changed parent id
    // reveals that case.
    if (::getppid() != parent)
        ::_exit(0);
}

bool onPath(const char* program)
{
    // The name goes into the shell line unquoted, so pass plain program names.
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string startDisplay()
{
    if (!onPath("Xvfb"))
        return "Xvfb is not installed";
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    const pid_t parent = ::getpid();
    xvfb = ::fork();
    if (xvfb == 0)
    {
        endWithParent(parent);
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // pipe sets no close-on-exec flag, so the write end keeps its number in the server, which
        // reports its display there.
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                 // Resources merged before the first GTK client stay: no reset when a client leaves.
                 "-noreset",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the parent's own write end closed, a server that exits early ends the read at once
    // instead of after the poll's time-out.
    std::string number;
    pollfd waiting{fds[0], POLLIN, 0};
    char c;
    // A server on display 99 sends "99" and a newline, which makes DISPLAY ":99". The 20 seconds
    // apply to each byte, not to the whole number.
    while (::poll(&waiting, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty())
    {
        ::kill(xvfb, SIGKILL);
        ::waitpid(xvfb, nullptr, 0);
        return "Xvfb did not start";
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    // No desktop's accessibility bus or settings daemon here.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!resources.empty())
    {
        if (!onPath("xrdb"))
            return "xrdb is not installed";
        FILE* merge = ::popen("xrdb -nocpp -merge", "w");
        if (!merge)
            return "xrdb could not be started";
        std::fwrite(resources.data(), 1, resources.size(), merge);
        // pclose waits for xrdb to end, so the merge is complete before GTK reads the resources.
        if (::pclose(merge) != 0)
            return "xrdb could not merge the resources";
    }
    if (!Platform::WindowKit::Application::initialize())
        return "GTK could not open the display";
    return {};
}

} // namespace

void setDisplayResources(const std::string& lines)
{
    resources = lines;
}

bool ensureDisplay(std::string* why)
{
    static const std::string failure = startDisplay();
    if (why)
        *why = failure;
    return failure.empty();
}

bool ensureTray(std::string* why)
{
    if (!ensureDisplay(why))
        return false;
    static const std::string failure = [] {
        if (!onPath("trayer"))
            return std::string("trayer is not installed");
        const pid_t parent = ::getpid();
        trayer = ::fork();
        if (trayer == 0)
        {
            endWithParent(parent);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                     "24", "--SetDockType", "true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Returns without waiting for the tray to appear; a test that needs it there waits for
        // that itself.
        return std::string();
    }();
    if (why)
        *why = failure;
    return failure.empty();
}

bool pumpUntil(const std::function<bool()>& condition, long timeoutMilliseconds)
{
    // The monotonic clock counts microseconds and does not jump when the system time is set.
    const gint64 end = g_get_monotonic_time() + timeoutMilliseconds * 1000;
    while (!condition())
    {
        if (g_get_monotonic_time() > end)
            return false;
        // Does not block, so the condition and the deadline are checked even when no event comes;
        // the 2 ms pause keeps an idle loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

void pumpFor(long milliseconds)
{
    const gint64 end = g_get_monotonic_time() + milliseconds * 1000;
    // The clock is the condition; the extra second keeps pumpUntil's own deadline behind it.
    // pumpFor(50) ends after about 50 ms, with a limit of 1050.
    pumpUntil([end] { return g_get_monotonic_time() > end; }, milliseconds + 1000);
}

int runWhilePumping(const std::string& command)
{
    std::atomic<bool> done{false};
    int status = -1;
    std::thread runner([&] {
        status = std::system(command.c_str());
        done = true;
    });
    // After 60 seconds the pumping stops, but join still waits for the command. It also makes
    // status, a plain int, readable here.
    pumpUntil([&] { return done.load(); }, 60000);
    runner.join();
    // This is the wait status from system: 0 for success, while exit code 1 arrives as 256.
    return status;
}

} // namespace Ombrik::TestSupport
