/*
 * Runs a private avahi-daemon and D-Bus bus for tests that need mDNS without touching the
 * machine's own. The constructor builds everything in order: temporary folder, network namespace,
 * configuration files, bus, then daemon. The first step that fails leaves its reason and ends
 * construction with running still false. The destructor takes down whatever had been made by then.
 * Both processes write to logs in the folder, and the daemon's log is also how its readiness is
 * recognised.
 */
#include "tests/support/AvahiDaemon.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/WaitFor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Ombrik::TestSupport {

namespace {

// True only for exit code 0. The redirection applies to the last command of an && chain; output of
// the earlier ones is read by commandOutput and dropped.
bool run(const std::string& command)
{
    int code = -1;
    commandOutput(command + " >/dev/null 2>&1", &code);
    return code == 0;
}

// Starts a command without waiting for it. setsid gives the child its own process group, numbered
// like its pid, which freezeDaemon relies on. The exec replaces the shell, so the returned pid is
// the command's own. A failed fork gives -1, which end ignores.
pid_t spawn(const std::string& command, const std::string& log)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Stops and reaps a child, then zeroes the pid so that a second call does nothing. SIGCONT goes
// first because a frozen process would not act on SIGTERM.
void end(int& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    // 300 tries 10 ms apart give the process about 3 s to leave by itself before SIGKILL.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = 0;
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
}

} // namespace

AvahiDaemon::AvahiDaemon()
{
    if (::geteuid() != 0) {
        reason = "network namespaces need root";
        return;
    }
    if (!run("command -v avahi-daemon && command -v avahi-browse && command -v dbus-daemon")) {
        reason = "avahi-daemon, avahi-utils or dbus is not installed";
        return;
    }
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/ombrik-avahi-XXXXXX";
    if (!::mkdtemp(pattern)) {
        reason = "no temporary folder";
        return;
    }
    folder = pattern;
    ::chmod(folder.c_str(), 0755);
    // The pid keeps test programs running side by side apart. The name is stored before the
    // namespace is made, so the destructor also removes one that was only partly set up.
    ns = "ombrik-mdns-" + std::to_string(::getpid());
    const std::string in = "ip -n " + ns + " ";
    if (!run("ip netns add " + ns) || !run(in + "link add veth0 type veth peer name veth1") ||
        !run(in + "link set lo up") || !run(in + "addr add 10.254.0.1/24 dev veth0") ||
        !run(in + "addr add 10.254.0.2/24 dev veth1") || !run(in + "link set veth0 up") ||
        !run(in + "link set veth1 up")) {
        reason = "no network namespace could be made here";
        return;
    }
    std::ofstream(folder + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << folder
        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    // Only the namespace's own interface; no host records that would name this machine.
    std::ofstream(folder + "/avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=veth0\n"
                                             "enable-dbus=yes\nratelimit-burst=1000\n"
                                             "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    busPid = spawn("dbus-daemon --nofork --config-file=" + folder + "/bus.conf", folder + "/bus.log");
    // The socket file shows that the bus is listening; the daemon needs it at startup.
    if (!waitFor([&] { return ::access((folder + "/bus").c_str(), F_OK) == 0; }, 10000)) {
        reason = "dbus-daemon did not start";
        return;
    }
    // Must be in the environment before startDaemon, since the forked daemon inherits it and finds
    // the bus there. A socket with a file path stays reachable from inside the network namespace.
    address = "unix:path=" + folder + "/bus";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    running = startDaemon();
    if (!running)
        reason = "avahi-daemon did not start: " + commandOutput("cat " + folder + "/avahi.log");
}

AvahiDaemon::~AvahiDaemon()
{
    // Daemon before bus, and both before the namespace and folder they use. Empty names mean that
    // construction never got that far.
    end(daemonPid);
    end(busPid);
    if (!ns.empty())
        run("ip netns del " + ns);
    if (!folder.empty())
        run("rm -rf " + folder);
}

bool AvahiDaemon::startDaemon()
{
    // Its pid file lies in a private mount of its runtime folder, so that neither the
    // machine's own daemon nor another test's stands in the way.
    daemonPid = spawn("ip netns exec " + ns +
                          " unshare -m sh -c 'mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs "
                          "/run/avahi-daemon && exec avahi-daemon -f " +
                          folder + "/avahi.conf --no-drop-root --no-chroot --no-rlimits'",
                      folder + "/avahi.log");
    // Reads the whole log again on each try until avahi reports that startup is complete.
    return waitFor(
        [&] {
            std::ifstream log(folder + "/avahi.log");
            std::stringstream text;
            text << log.rdbuf();
            return text.str().find("Server startup complete") != std::string::npos;
        },
        20000);
}

void AvahiDaemon::stopDaemon()
{
    // Ends the process only; the value isRunning returns is set during construction and is not
    // changed here.
    end(daemonPid);
}

void AvahiDaemon::freezeDaemon(bool frozen)
{
    // The daemon is the shell's child once the shell has exec'd it: signal the group.
    if (daemonPid > 0)
        ::kill(-daemonPid, frozen ? SIGSTOP : SIGCONT);
}

std::string AvahiDaemon::browse(const std::string& type) const
{
    // The timeout ends avahi-browse after 10 s if the daemon does not answer, for instance while
    // frozen; lines printed until then are still used.
    const std::string all = commandOutput("DBUS_SYSTEM_BUS_ADDRESS=" + address + " timeout 10 avahi-browse -rpt " +
                                          type + " 2>/dev/null");
    std::istringstream lines(all);
    std::string line;
    std::string resolved;
    while (std::getline(lines, line)) {
        // Matches only at the start of the line, so "+;" lines, which announce a service not yet
        // resolved, are left out.
        if (line.rfind("=;", 0) == 0)
            resolved += line + "\n";
    }
    return resolved;
}

} // namespace Ombrik::TestSupport
