#pragma once

namespace Ombrik::Platform {

// Asks the system's DNS-SD daemon (avahi-daemon, over D-Bus) whether it runs; the
// compatibility library of the DNS-SD API has no call for the daemon's version.
class DnsSdDaemon
{
public:
    // False only when no daemon answers (AVAHI_ERR_NO_DAEMON); any other failure counts as
    // running, as the check it stands in for does.
    static bool isRunning();
};

} // namespace Ombrik::Platform
