/*
 * Builds a connected pair out of a temporary loopback listener: bind, listen, connect to it,
 * accept, then close the listener. Each step runs only if the ones before succeeded, and failures
 * share one cleanup path. The address is IPv4, so family has to be AF_INET.
 */
#include "Server/Core/Network/SocketPair.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Ombrik::Talveen::Network {

int createSocketPair(int family, int type, int protocol, int descriptors[2])
{
    if (!descriptors) {
        errno = EINVAL;
        return -1;
    }
    // Marks both as unopened, so the cleanup closes just what was created.
    descriptors[0] = descriptors[1] = -1;
    const int listener = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (listener < 0)
        return -1;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then writes it into address for the
    // connect below.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    const int reuse = 1;
    bool ok = ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == 0
        && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::listen(listener, 1) == 0;
    }
    if (ok) {
        descriptors[0] = ::socket(family, type | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake through the listen backlog, so a blocking connect
        // returns before accept4 is called and one thread can do both.
        ok = descriptors[0] >= 0
            && ::connect(descriptors[0], reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    if (ok) {
        descriptors[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ok = descriptors[1] >= 0;
    }
    if (ok) {
        ::close(listener);
        return 0;
    }
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(listener);
    if (descriptors[0] >= 0)
        ::close(descriptors[0]);
    if (descriptors[1] >= 0)
        ::close(descriptors[1]);
    descriptors[0] = descriptors[1] = -1;
    errno = error;
    return -1;
}

} // namespace Ombrik::Talveen::Network
