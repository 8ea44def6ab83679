#pragma once

#include <string>

namespace Ombrik::TestSupport {

// An avahi-daemon of the test's own: it runs in a network namespace made for it (a veth pair
// whose ends carry 10.254.0.1 and .2, nothing else) and owns its name on a private D-Bus
// system bus, which DBUS_SYSTEM_BUS_ADDRESS names for the rest of the test program, so that
// Avahi's client libraries in this process and avahi-browse reach this daemon only. Stopped
// and removed by the destructor.
class AvahiDaemon
{
public:
    AvahiDaemon();
    ~AvahiDaemon();
    AvahiDaemon(const AvahiDaemon&) = delete;
    AvahiDaemon& operator=(const AvahiDaemon&) = delete;

    // False, with the reason in whyNot, where no namespace or daemon could be made here.
    bool isRunning() const { return running; }
    const std::string& whyNot() const { return reason; }
    const std::string& busAddress() const { return address; }

    // Ends the daemon (the bus stays); start brings it back.
    void stopDaemon();
    bool startDaemon();
    // SIGSTOP or SIGCONT to the daemon: a daemon that accepts requests but never answers.
    void freezeDaemon(bool frozen);

    // avahi-browse -rpt of the type through this bus: its resolved ("=") lines.
    std::string browse(const std::string& type) const;

private:
    std::string folder;
    std::string ns;
    std::string address;
    std::string reason;
    int busPid = 0;
    int daemonPid = 0;
    bool running = false;
};

} // namespace Ombrik::TestSupport
