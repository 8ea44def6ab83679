/*
 * Wakes a socket wait from another thread by writing to an eventfd whose count is never read back,
 * so later waits end at once too.
 */
#include "Networking/PortMapping/CancelEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace Ombrik::Talveen::Networking::PortMapping {

CancelEvent::CancelEvent() : descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelEvent::~CancelEvent()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

void CancelEvent::set()
{
    // The flag goes first, so a waiter woken by the write already finds it set; it also serves
    // when no descriptor could be made.
    signalled = true;
    const std::uint64_t one = 1;
    if (descriptor >= 0)
        [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof(one));
}

CancelEvent::Result CancelEvent::wait(int socket, long timeoutMs) const
{
    if (signalled)
        return Cancelled;
    pollfd fds[2] = {{descriptor, POLLIN, 0}, {socket, POLLIN, 0}};
    const nfds_t count = socket >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(timeoutMs < 0 ? 0 : timeoutMs));
    if (signalled || (ready > 0 && fds[0].revents))
        return Cancelled;
    if (ready == 0)
        return TimedOut;
    // A signal is no failure: NatPMPPortMapper::poll goes on until its own deadline.
    if (ready < 0)
        return errno == EINTR ? TimedOut : Failed;
    return Readable;
}

} // namespace Ombrik::Talveen::Networking::PortMapping
