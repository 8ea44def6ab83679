/*
 * Reaches through the socket's impl to the raw descriptor, so that no overridden Poco shutdown
 * method gets to run.
 */
#include "Server/Core/Network/SocketShutdown.h"

#include <Poco/Net/SocketImpl.h>

#include <sys/socket.h>

namespace Ombrik::Talveen::Network {

void shutdownDescriptor(const Poco::Net::Socket& socket)
{
    const poco_socket_t descriptor = socket.impl()->sockfd();
    if (descriptor != POCO_INVALID_SOCKET)
        ::shutdown(descriptor, SHUT_RDWR);
}

} // namespace Ombrik::Talveen::Network
