#pragma once

#include <string>

namespace Ombrik {
namespace Platform {

// Facts about the machine that the server reports about itself.
class SystemInfo
{
public:
    // The kernel release from uname, followed by " (", the distribution's PRETTY_NAME
    // and ")" when os-release names one; "?" when uname fails.
    static std::string operatingSystemVersion(const std::string& osReleaseFile = "/etc/os-release");

    // The pretty host name (PRETTY_HOSTNAME of machine-info, what the owner set as the
    // computer's description); empty when none is set.
    static std::string computerDescription(const std::string& machineInfoFile = "/etc/machine-info");

    // The host name from gethostname; false when it cannot be had.
    static bool hostName(std::string& name);

    // Reads KEY=value from a shell-style assignment file (os-release, machine-info): the
    // last assignment of the key, unquoted; empty when absent or unreadable.
    static std::string assignmentValue(const std::string& file, const std::string& key);
};

} // namespace Platform
} // namespace Ombrik
