/*
 * Reads the thread's capability sets, clears two bits and writes them back, so that permission
 * bits bind a test run as root.
 */
#include "tests/support/Capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace Ombrik::TestSupport {

bool dropFilePermissionOverride()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    {
        // Both numbers are below 32, so their bits lie in data[0].
        const unsigned bit = 1u << capability;
        data[0].effective &= ~bit;
        data[0].permitted &= ~bit;
        data[0].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace Ombrik::TestSupport
